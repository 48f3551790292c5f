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
#include <string_view>

namespace vexa::text {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

inline constexpr size_t kHexPointerMaxSize = 18;  // "0x" and 16 digits

// The 8 hex digits of a 32-bit `half`, most significant first, as a word
// that lies in memory in that order: each nibble spread into its own byte,
// then turned into its digit eight bytes at a time (`letter_offset`: what a
// digit from 10 up adds on top of '0' + value, 39 for lowercase and 7 for
// uppercase).
inline uint64_t hex_digits8(uint64_t half, uint64_t letter_offset) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  half = (half | (half << 16)) & 0x0000ffff0000ffff;
  half = (half | (half << 8)) & 0x00ff00ff00ff00ff;
  half = (half | (half << 4)) & 0x0f0f0f0f0f0f0f0f;  // byte i: nibble i
  const uint64_t letters = ((half + 0x76 * kOnes) >> 7) & kOnes;  // 1 where the nibble is 10 or more
  // Byte-wise sums never carry: each byte stays below 0x80.
  return __builtin_bswap64(half + '0' * kOnes + letters * letter_offset);
}

// The 16 hex digits of `value`, most significant first, into `out`.
inline void hex_digits16(char* out, uint64_t value, uint64_t letter_offset) {
  const uint64_t high = hex_digits8(value >> 32, letter_offset);
  const uint64_t low = hex_digits8(value & 0xffffffff, letter_offset);
  std::memcpy(out, &high, 8);
  std::memcpy(out + 8, &low, 8);
}

// What a digit from 10 up adds on top of '0' + value in the table `digits`.
inline uint64_t letter_offset_of(const char* digits) { return uint64_t(digits[10] - '0' - 10); }

// The digit count of `address` as `format_hex_pointer` writes it.
inline unsigned hex_pointer_digit_count(unsigned min_digits, uint64_t address) {
  const unsigned significant = address == 0 ? 1 : unsigned(67 - __builtin_clzll(address)) / 4;
  const unsigned count = significant > min_digits ? significant : min_digits;
  return count > 16 ? 16 : count;
}

// Writes "0x" and max(significant digits, min_digits) digits of `address`,
// most significant first, at least one digit, into `out` (room for
// kHexPointerMaxSize bytes); returns the count written. `digits` is one of
// the two tables above.
inline size_t format_hex_pointer(char* out, const char* digits, unsigned min_digits, uint64_t address) {
  const unsigned count = hex_pointer_digit_count(min_digits, address);
  char all[16];
  hex_digits16(all, address, letter_offset_of(digits));
  out[0] = '0';
  out[1] = 'x';
  std::memcpy(out + 2, all + 16 - count, count);
  return 2 + count;
}

// The size of `prefix`, "0x" and the digits of `address`, then `last`.
inline size_t prefixed_hex_pointer_size(size_t prefix_size, unsigned min_digits, uint64_t address) {
  return prefix_size + 2 + hex_pointer_digit_count(min_digits, address) + 1;
}

// Writes `prefix`, what `format_hex_pointer` writes, and `last` into `out`
// (room for exactly `prefixed_hex_pointer_size` bytes). When the prefix is
// long enough, the digits are stored first as two whole words straight from
// registers, ending where they belong, and the prefix then covers their
// leading part: nothing written is read back, where a text built in a small
// buffer and copied out made each read wait for the writes it spanned.
inline void format_prefixed_hex_pointer(char* out, std::string_view prefix, const char* digits,
                                        unsigned min_digits, uint64_t address, char last) {
  const size_t digits_end = prefix.size() + 2 + hex_pointer_digit_count(min_digits, address);
  if (digits_end >= 16) {
    const uint64_t letter_offset = letter_offset_of(digits);
    const uint64_t high = hex_digits8(address >> 32, letter_offset);
    const uint64_t low = hex_digits8(address & 0xffffffff, letter_offset);
    std::memcpy(out + digits_end - 16, &high, 8);
    std::memcpy(out + digits_end - 8, &low, 8);
    std::memcpy(out, prefix.data(), prefix.size());
    out[prefix.size()] = '0';
    out[prefix.size() + 1] = 'x';
  } else {
    std::memcpy(out, prefix.data(), prefix.size());
    format_hex_pointer(out + prefix.size(), digits, min_digits, address);
  }
  out[digits_end] = last;
}

// Appends what `format_hex_pointer` writes.
inline void append_hex_pointer(std::string& out, const char* digits, unsigned min_digits,
                               uint64_t address) {
  char text[kHexPointerMaxSize];
  out.append(text, format_hex_pointer(text, digits, min_digits, address));
}

}  // namespace vexa::text
