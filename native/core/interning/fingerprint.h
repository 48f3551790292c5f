// `ValueFingerprint`: what value interning remembers of a large str or bytes
// payload between two sightings of the same object, without holding it: its
// length, its first and last 8 bytes and its kind. Comparing fingerprints
// costs no hashing of the payload; a value mutated in place (a bytearray
// cannot reach here, but a str built by C code can) almost always changes
// one of them.
//
// Thread safety: an ordinary value.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace vexa::interning {

enum class ValueKind : uint8_t { kStr, kBytes };

struct ValueFingerprint {
  uint64_t length = 0;
  std::array<uint8_t, 8> first{};  // zero-filled when the payload is shorter
  std::array<uint8_t, 8> last{};
  ValueKind kind = ValueKind::kStr;

  static ValueFingerprint of(ValueKind kind, std::span<const uint8_t> payload) {
    ValueFingerprint print;
    print.kind = kind;
    print.length = payload.size();
    const size_t edge = std::min<size_t>(8, payload.size());
    std::copy_n(payload.begin(), edge, print.first.begin());
    std::copy_n(payload.end() - ptrdiff_t(edge), edge, print.last.begin());
    return print;
  }

  friend bool operator==(const ValueFingerprint&, const ValueFingerprint&) = default;
};

// The payload sizes that are interned (inclusive); everything else is
// always written inline.
inline constexpr uint64_t kMinInternedPayload = 4096;
inline constexpr uint64_t kMaxInternedPayload = 16777216;

inline bool internable_size(uint64_t size) { return size >= kMinInternedPayload && size <= kMaxInternedPayload; }

}  // namespace vexa::interning
