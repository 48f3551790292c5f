#include "core/ids/ulid.h"

#include <pthread.h>
#include <time.h>

#include <mutex>
#include <random>

#include "core/hot_tls.h"

namespace vexa {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// xoshiro256** per thread: small enough for the hot thread-local reserve,
// seeded from the operating system on first use and again in a forked
// child, so a child never repeats its parent's identifiers.
struct Generator {
  uint64_t state[4];
  bool seeded;
};

VEXA_HOT_TLS thread_local Generator t_generator;

void reseed_after_fork() { t_generator.seeded = false; }

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t next_random() {
  Generator& g = t_generator;
  if (!g.seeded) [[unlikely]] {
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, reseed_after_fork); });
    std::random_device device;
    do {
      for (auto& word : g.state) word = (uint64_t(device()) << 32) ^ device();
    } while ((g.state[0] | g.state[1] | g.state[2] | g.state[3]) == 0);
    g.seeded = true;
  }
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
  Ulid ulid;
  ulid.time_ms = static_cast<uint64_t>(ms < 0 ? 0 : ms) & ((uint64_t{1} << 48) - 1);
  ulid.random_hi = static_cast<uint16_t>(next_random());
  ulid.random_lo = next_random();
  return ulid;
}

void Ulid::write_text(char* out) const {
  // The 130-bit big-endian text value is two leading zero bits, the 48-bit
  // time and the 80 random bits: the first 10 characters carry the time
  // (2 + 48 bits), the last 16 the random bits, so each part is encoded on
  // its own, 5 bits per character from the right.
  uint64_t time = time_ms;
  for (int i = 9; i >= 0; --i) {
    out[i] = kAlphabet[time & 31];
    time >>= 5;
  }
  // Characters 25 down to 14: random_lo's low 60 bits; character 13: its
  // top 4 bits under random_hi's lowest bit; 12 to 10: random_hi's other 15.
  uint64_t low = random_lo;
  for (int i = 25; i >= 14; --i) {
    out[i] = kAlphabet[low & 31];
    low >>= 5;
  }
  out[13] = kAlphabet[low | ((uint64_t(random_hi) & 1) << 4)];
  const uint32_t high = uint32_t(random_hi) >> 1;
  out[12] = kAlphabet[high & 31];
  out[11] = kAlphabet[(high >> 5) & 31];
  out[10] = kAlphabet[(high >> 10) & 31];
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
