// Raw reads of interpreter structures on the 64-bit layouts that the
// line-table check accepts. Used only after that check has confirmed the
// layout on the running interpreter (or, inside the check, after the code
// type's size matched).
//
// Contract: the caller guarantees that `object` is at least `offset + 8`
// bytes long; needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

namespace vexa::layout {

inline constexpr size_t kFrameLinenoOffset = 40;           // PyFrameObject::f_lineno (int)
inline constexpr size_t kCodeFilenameOffset = 112;         // then co_name, co_qualname, co_linetable
inline constexpr size_t kCodeWeakreflistOffset = 144;      // then four words that must be zero
inline constexpr size_t kCodeMonitoringOffset = 176;       // the code's monitoring data
inline constexpr size_t kMonitoringLinesOffset = 96;       // the monitoring data's line table

inline uint64_t word_at(const void* base, size_t offset) {
  uint64_t word;
  std::memcpy(&word, static_cast<const char*>(base) + offset, sizeof word);
  return word;
}

inline int32_t int_at(const void* base, size_t offset) {
  int32_t value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof value);
  return value;
}

inline uint8_t byte_at(const void* base, size_t offset) {
  return static_cast<const uint8_t*>(base)[offset];
}

}  // namespace vexa::layout
