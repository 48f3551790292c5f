// Writing an address the way a C library's "%p" does: "0x" and hex digits,
// with a chosen digit case and a minimum digit count (platforms differ in
// both, so the caller picks the form that matches its interpreter).
//
// Thread safety: stateless; the output belongs to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vexa::text {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

inline constexpr size_t kHexPointerMaxSize = 18;  // "0x" and 16 digits

// The 16 hex digits of `value`, most significant first, as they lie in
// memory: each nibble spread into its own byte, then turned into its digit
// eight bytes at a time (`letter_offset`: what a digit from 10 up adds on
// top of '0' + value, 39 for lowercase and 7 for uppercase).
inline void hex_digits16(char* out, uint64_t value, uint64_t letter_offset) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  const auto eight = [letter_offset](uint64_t half) {
    half = (half | (half << 16)) & 0x0000ffff0000ffff;
    half = (half | (half << 8)) & 0x00ff00ff00ff00ff;
    half = (half | (half << 4)) & 0x0f0f0f0f0f0f0f0f;  // byte i: nibble i
    const uint64_t letters = ((half + 0x76 * kOnes) >> 7) & kOnes;  // 1 where the nibble is 10 or more
    // Byte-wise sums never carry: each byte stays below 0x80.
    return __builtin_bswap64(half + '0' * kOnes + letters * letter_offset);
  };
  const uint64_t high = eight(value >> 32);
  const uint64_t low = eight(value & 0xffffffff);
  std::memcpy(out, &high, 8);
  std::memcpy(out + 8, &low, 8);
}

// Writes "0x" and max(significant digits, min_digits) digits of `address`,
// most significant first, at least one digit, into `out` (room for
// kHexPointerMaxSize bytes); returns the count written. `digits` is one of
// the two tables above.
inline size_t format_hex_pointer(char* out, const char* digits, unsigned min_digits, uint64_t address) {
  const unsigned significant = address == 0 ? 1 : unsigned(67 - __builtin_clzll(address)) / 4;
  unsigned count = significant > min_digits ? significant : min_digits;
  if (count > 16) count = 16;
  char all[16];
  hex_digits16(all, address, uint64_t(digits[10] - '0' - 10));
  out[0] = '0';
  out[1] = 'x';
  std::memcpy(out + 2, all + 16 - count, count);
  return 2 + count;
}

// Appends what `format_hex_pointer` writes.
inline void append_hex_pointer(std::string& out, const char* digits, unsigned min_digits,
                               uint64_t address) {
  char text[kHexPointerMaxSize];
  out.append(text, format_hex_pointer(text, digits, min_digits, address));
}

}  // namespace vexa::text
