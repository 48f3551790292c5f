#include "core/ids/ulid.h"

#include <chrono>
#include <random>

namespace vexa {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator;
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
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  auto& generator = thread_generator();
  Ulid ulid;
  ulid.time_ms = static_cast<uint64_t>(ms < 0 ? 0 : ms) & ((uint64_t{1} << 48) - 1);
  ulid.random_hi = static_cast<uint16_t>(generator());
  ulid.random_lo = generator();
  return ulid;
}

void Ulid::write_text(char* out) const {
  // 128 bits as two halves: hi = time (48) + random_hi (16), lo = random_lo.
  const uint64_t hi = (time_ms << 16) | random_hi;
  const uint64_t lo = random_lo;
  // Character i encodes bits [127 - 5i - 4 .. 127 - 5i] of the 130-bit
  // big-endian value padded with two leading zero bits.
  for (int i = 0; i < 26; ++i) {
    const int shift = 125 - 5 * i;  // bit position of the character's lowest bit
    uint64_t value;
    if (shift >= 64) {
      value = hi >> (shift - 64);
    } else if (shift + 5 <= 64) {
      value = lo >> shift;
    } else {
      value = (lo >> shift) | (hi << (64 - shift));
    }
    out[i] = kAlphabet[value & 31];
  }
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
