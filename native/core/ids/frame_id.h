// Frame identifiers: "frm_" followed by a fresh ULID's 26 characters, held
// by value in 30 bytes and two zero bytes of padding (no terminator, no
// heap).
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

// Two whole 16-byte words: ids are copied on every event (into call sites,
// stack entries, the id table), and a copy of 30 bytes is two overlapping
// 16-byte moves, after which reading either word back cannot be served from
// the pending writes and stalls.
struct alignas(16) FrameId {
  static constexpr std::size_t kLength = 30;
  static constexpr std::string_view kPrefix = "frm_";

  std::array<char, kLength> bytes;
  std::array<char, 2> padding{};  // always zero

  static FrameId generate() {
    FrameId id;
    std::memcpy(id.bytes.data(), kPrefix.data(), kPrefix.size());
    Ulid::generate().write_text(id.bytes.data() + kPrefix.size());
    return id;
  }

  std::string_view view() const { return {bytes.data(), kLength}; }

  // Byte equality of the 30 bytes, compared as four words with the zero
  // padding (the generic comparison calls memcmp, and stacks compare ids on
  // every event).
  bool operator==(const FrameId& other) const {
    const auto word = [](const FrameId& id, size_t at) {
      uint64_t value;
      std::memcpy(&value, reinterpret_cast<const char*>(&id) + at, sizeof value);
      return value;
    };
    return ((word(*this, 0) ^ word(other, 0)) | (word(*this, 8) ^ word(other, 8)) |
            (word(*this, 16) ^ word(other, 16)) | (word(*this, 24) ^ word(other, 24))) == 0;
  }
};

static_assert(sizeof(FrameId) == 32 && offsetof(FrameId, padding) == FrameId::kLength);

}  // namespace vexa
