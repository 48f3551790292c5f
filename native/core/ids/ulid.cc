#include "core/ids/ulid.h"

#include <pthread.h>
#include <time.h>

#include <array>
#include <cstring>
#include <mutex>
#include <random>

#include "core/hot_tls.h"

namespace vexa {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Two characters per 10-bit group: the 26 characters are 13 table reads
// instead of 26 shift-and-mask steps.
constexpr auto kPairs = [] {
  std::array<char, 2 * 1024> pairs{};
  for (size_t i = 0; i < 1024; ++i) {
    pairs[2 * i] = kAlphabet[i >> 5];
    pairs[2 * i + 1] = kAlphabet[i & 31];
  }
  return pairs;
}();

inline void put_pair(char* out, uint64_t group) { std::memcpy(out, &kPairs[2 * (group & 1023)], 2); }

// xoshiro256** per thread: small enough for the hot thread-local reserve,
// seeded from the operating system on first use and again in a forked
// child, so a child never repeats its parent's identifiers. The 16 high
// random bits of a ULID are taken four at a time from one draw (`spare`).
struct Generator {
  uint64_t state[4];
  uint64_t spare;
  uint8_t spare_left;
  bool seeded;
};

VEXA_HOT_TLS thread_local Generator t_generator;

void reseed_after_fork() {
  t_generator.seeded = false;
  t_generator.spare_left = 0;
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

[[gnu::noinline]] void seed(Generator& g) {
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, reseed_after_fork); });
  std::random_device device;
  do {
    for (auto& word : g.state) word = (uint64_t(device()) << 32) ^ device();
  } while ((g.state[0] | g.state[1] | g.state[2] | g.state[3]) == 0);
  g.spare_left = 0;
  g.seeded = true;
}

inline uint64_t next_random(Generator& g) {
  uint64_t* s = g.state;
  const uint64_t result = rotl(s[1] * 5, 7) * 9;
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

int decode_char(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int i = 0; i < 32; ++i) {
    if (kAlphabet[i] == c) return i;
  }
  return -1;
}

}  // namespace

Ulid Ulid::generate() {
  // The coarse wall clock (a few milliseconds of resolution, read without
  // touching the hardware timer) is plenty for the millisecond field, which
  // only orders identifiers roughly; the 80 random bits make them unique.
  timespec now{};
  int64_t ms = 0;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0) ms = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  Generator& g = t_generator;
  if (!g.seeded) [[unlikely]] seed(g);
  if (g.spare_left == 0) {
    g.spare = next_random(g);
    g.spare_left = 4;
  }
  Ulid ulid;
  ulid.time_ms = static_cast<uint64_t>(ms < 0 ? 0 : ms) & ((uint64_t{1} << 48) - 1);
  ulid.random_hi = static_cast<uint16_t>(g.spare);
  g.spare >>= 16;
  --g.spare_left;
  ulid.random_lo = next_random(g);
  return ulid;
}

void Ulid::write_text(char* out) const {
  // The 130-bit big-endian text value is two leading zero bits, the 48-bit
  // time and the 80 random bits: the first 10 characters carry the time
  // (2 + 48 bits), the last 16 the random bits, each part in 10-bit groups
  // from the left.
  const uint64_t time = time_ms & ((uint64_t{1} << 48) - 1);
  put_pair(out, time >> 40);
  put_pair(out + 2, time >> 30);
  put_pair(out + 4, time >> 20);
  put_pair(out + 6, time >> 10);
  put_pair(out + 8, time);
  // Random bits 79..70 and 69..60 straddle random_hi and random_lo.
  put_pair(out + 10, uint64_t(random_hi) >> 6);
  put_pair(out + 12, (uint64_t(random_hi) << 4) | (random_lo >> 60));
  put_pair(out + 14, random_lo >> 50);
  put_pair(out + 16, random_lo >> 40);
  put_pair(out + 18, random_lo >> 30);
  put_pair(out + 20, random_lo >> 20);
  put_pair(out + 22, random_lo >> 10);
  put_pair(out + 24, random_lo);
}

bool Ulid::parse(std::string_view text, Ulid& out) {
  if (text.size() != kTextLength) return false;
  uint64_t hi = 0, lo = 0;
  for (std::size_t i = 0; i < kTextLength; ++i) {
    const int digit = decode_char(text[i]);
    if (digit < 0 || (i == 0 && digit > 7)) return false;
    hi = (hi << 5) | (lo >> 59);
    lo = (lo << 5) | static_cast<uint64_t>(digit);
  }
  out.time_ms = hi >> 16;
  out.random_hi = static_cast<uint16_t>(hi);
  out.random_lo = lo;
  return true;
}

}  // namespace vexa
