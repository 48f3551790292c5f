// Strict UTF-8 validation, as the interpreter's own decoder judges text:
// overlong forms, surrogate code points (U+D800..U+DFFF) and values above
// U+10FFFF are invalid.
//
// Thread safety: stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexa::text {

inline bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t extra;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;  // a continuation byte, 0xc0/0xc1 (always overlong) or above 0xf4
    }
    if (size_t(end - p) <= extra) return false;
    for (size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff))) return false;
    if (cp >= 0xd800 && cp <= 0xdfff) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace vexa::text
