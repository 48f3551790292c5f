// Frame identifiers: "frm_" followed by a fresh ULID's 26 characters, held
// by value in exactly 30 bytes (no terminator, no heap).
//
// Thread safety: `FrameId::generate` may be called from any thread; a
// `FrameId` is an ordinary value.
#pragma once

#include <array>
#include <cstddef>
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
  bool operator==(const FrameId&) const = default;
};

static_assert(sizeof(FrameId) == FrameId::kLength);

}  // namespace vexa
