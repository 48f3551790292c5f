// Writing an address the way a C library's "%p" does: "0x" and hex digits,
// with a chosen digit case and a minimum digit count (platforms differ in
// both, so the caller picks the form that matches its interpreter).
//
// Thread safety: stateless; the output belongs to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexa::text {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

inline constexpr size_t kHexPointerMaxSize = 18;  // "0x" and 16 digits

// Writes "0x" and max(significant digits, min_digits) digits of `address`,
// most significant first, at least one digit, into `out` (room for
// kHexPointerMaxSize bytes); returns the count written.
inline size_t format_hex_pointer(char* out, const char* digits, unsigned min_digits, uint64_t address) {
  const unsigned significant = address == 0 ? 1 : unsigned(67 - __builtin_clzll(address)) / 4;
  unsigned count = significant > min_digits ? significant : min_digits;
  if (count > 16) count = 16;
  out[0] = '0';
  out[1] = 'x';
  for (unsigned i = count; i-- > 0;) {
    out[2 + i] = digits[address & 0xf];
    address >>= 4;
  }
  return 2 + count;
}

// Appends what `format_hex_pointer` writes.
inline void append_hex_pointer(std::string& out, const char* digits, unsigned min_digits,
                               uint64_t address) {
  char text[kHexPointerMaxSize];
  out.append(text, format_hex_pointer(text, digits, min_digits, address));
}

}  // namespace vexa::text
