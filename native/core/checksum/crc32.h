// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and
// final exclusive-or of all ones): the checksum of container headers and
// payloads.
//
// Thread safety: stateless functions; a `Crc32` value belongs to its user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa {

// Incremental form: feed the bytes in any number of pieces, then `value()`.
class Crc32 {
 public:
  void update(std::span<const uint8_t> bytes);
  uint32_t value() const { return ~state_; }

 private:
  uint32_t state_ = 0xffffffffu;
};

uint32_t crc32(std::span<const uint8_t> bytes);

inline uint32_t crc32(const void* data, size_t size) {
  return crc32(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
}

}  // namespace vexa
