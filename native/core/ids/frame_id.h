// Frame identifiers: "frm_" followed by a fresh ULID's 26 characters, held
// by value in exactly 30 bytes (no terminator, no heap).
//
// Thread safety: `FrameId::generate` may be called from any thread; a
// `FrameId` is an ordinary value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/ids/ulid.h"

namespace vexa {

struct FrameId {
  static constexpr std::size_t kLength = 30;
  static constexpr std::string_view kPrefix = "frm_";

  std::array<char, kLength> bytes;

  static FrameId generate() {
    FrameId id;
    std::memcpy(id.bytes.data(), kPrefix.data(), kPrefix.size());
    Ulid::generate().write_text(id.bytes.data() + kPrefix.size());
    return id;
  }

  std::string_view view() const { return {bytes.data(), kLength}; }

  // Byte equality of the 30 bytes, compared as four overlapping words (the
  // generic comparison calls memcmp, and stacks compare ids on every event).
  bool operator==(const FrameId& other) const {
    const auto word = [](const FrameId& id, size_t at) {
      uint64_t value;
      std::memcpy(&value, id.bytes.data() + at, sizeof value);
      return value;
    };
    return ((word(*this, 0) ^ word(other, 0)) | (word(*this, 8) ^ word(other, 8)) |
            (word(*this, 16) ^ word(other, 16)) | (word(*this, kLength - 8) ^ word(other, kLength - 8))) == 0;
  }
};

static_assert(sizeof(FrameId) == FrameId::kLength);

}  // namespace vexa
