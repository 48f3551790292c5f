// Writing an address the way a C library's "%p" does: "0x" and hex digits,
// with a chosen digit case and a minimum digit count (platforms differ in
// both, so the caller picks the form that matches its interpreter).
//
// Thread safety: stateless; the output belongs to the caller.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::text {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Appends "0x" and max(significant digits, min_digits) digits of `address`,
// most significant first; at least one digit.
inline void append_hex_pointer(std::string& out, const char* digits, unsigned min_digits,
                               uint64_t address) {
  unsigned significant = 1;
  for (uint64_t rest = address >> 4; rest != 0; rest >>= 4) ++significant;
  unsigned count = significant > min_digits ? significant : min_digits;
  if (count > 16) count = 16;
  out += "0x";
  for (unsigned i = count; i-- > 0;) out += digits[(address >> (4 * i)) & 0xf];
}

}  // namespace vexa::text
