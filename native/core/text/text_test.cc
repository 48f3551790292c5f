#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/text/hex_pointer.h"
#include "core/text/utf8.h"

namespace vexa::text {
namespace {

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},          // U+20AC
      {"\xf0\x9f\x98\x80", true},      // U+1F600
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xc3", false},                 // truncated
      {"\x80", false},                 // lone continuation byte
      {"\xc0\xaf", false},             // overlong '/'
      {"\xe0\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},         // encoded surrogate U+D800
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"ok\xe2\x82", false},           // truncated at the end
      {std::string("a\0b", 3), true},  // NUL is a valid code point
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(HexPointer, DigitCaseAndMinimumWidth) {
  struct Case {
    const char* digits;
    unsigned min;
    uint64_t address;
    const char* text;
  } cases[] = {
      {kLowerHexDigits, 1, 0, "0x0"},
      {kLowerHexDigits, 1, 1, "0x1"},
      {kLowerHexDigits, 1, 0xab, "0xab"},
      {kLowerHexDigits, 1, 0x7f12ab34cd50, "0x7f12ab34cd50"},
      {kLowerHexDigits, 16, 0xab, "0x00000000000000ab"},
      {kUpperHexDigits, 16, 0x1234abcd, "0x000000001234ABCD"},
      {kUpperHexDigits, 1, 0xffffffffffffffff, "0xFFFFFFFFFFFFFFFF"},
      {kLowerHexDigits, 16, 0x0fffffffffffffff, "0x0fffffffffffffff"},
      {kLowerHexDigits, 1, 0xf, "0xf"},
      {kLowerHexDigits, 1, 0x10, "0x10"},
      {kUpperHexDigits, 1, 0x8000000000000000, "0x8000000000000000"},
  };
  for (const auto& c : cases) {
    std::string out = "<";
    append_hex_pointer(out, c.digits, c.min, c.address);
    EXPECT_EQ(out, std::string("<") + c.text);
  }
  // Against the C library's own hex formatting, over values of every length.
  uint64_t state = 0x9e3779b97f4a7c15;
  for (int i = 0; i < 4096; ++i) {
    state = state * 6364136223846793005 + 1442695040888963407;
    const uint64_t address = (state ^ (state >> 29)) >> (i % 64);
    char expected[40];
    std::string out;
    snprintf(expected, sizeof expected, "0x%llx", static_cast<unsigned long long>(address));
    append_hex_pointer(out, kLowerHexDigits, 1, address);
    EXPECT_EQ(out, expected);
    out.clear();
    snprintf(expected, sizeof expected, "0x%016llX", static_cast<unsigned long long>(address));
    append_hex_pointer(out, kUpperHexDigits, 16, address);
    EXPECT_EQ(out, expected);
  }
}

// A prefixed pointer written in place is the prefix, the usual text and the
// last character: with prefixes short and long enough for the digits to go
// in as whole words first, at every digit count.
TEST(HexPointer, PrefixedTextWrittenInPlace) {
  uint64_t state = 0x9e3779b97f4a7c15;
  for (const std::string_view prefix : {"", "<", "<a object at ", "<module.Packet object at "}) {
    for (int i = 0; i < 2048; ++i) {
      state = state * 6364136223846793005 + 1442695040888963407;
      const uint64_t address = (state ^ (state >> 29)) >> (i % 64);
      for (const auto& [digits, min] : {std::pair{kLowerHexDigits, 1u}, std::pair{kUpperHexDigits, 16u}}) {
        std::string expected(prefix);
        append_hex_pointer(expected, digits, min, address);
        expected += '>';
        std::string out(prefixed_hex_pointer_size(prefix.size(), min, address), '?');
        format_prefixed_hex_pointer(out.data(), prefix, digits, min, address, '>');
        ASSERT_EQ(out, expected) << "prefix " << prefix.size() << " address " << address;
      }
    }
  }
}

}  // namespace
}  // namespace vexa::text
