// The six frame events, in the order of the monitoring callbacks, and the
// names records give them.
//
// Pure values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexa {

enum class EventKind : uint8_t {
  kCall = 0,    // PY_START
  kReturn = 1,  // PY_RETURN
  kUnwind = 2,  // PY_UNWIND
  kResume = 3,  // PY_RESUME
  kYield = 4,   // PY_YIELD
  kThrow = 5,   // PY_THROW
};
inline constexpr size_t kEventKindCount = 6;

inline constexpr uint8_t kEntryKindsMask = 0x29;    // call, resume, throw
inline constexpr uint8_t kExitKindsMask = 0x16;     // return, unwind, yield
inline constexpr uint8_t kDisableableMask = 0x1b;   // kinds that may answer DISABLE

// A kind above 5 is neither an entry nor an exit.
constexpr bool is_entry(EventKind kind) {
  const auto n = uint8_t(kind);
  return n <= 5 && ((kEntryKindsMask >> n) & 1) != 0;
}
constexpr bool is_exit(EventKind kind) {
  const auto n = uint8_t(kind);
  return n <= 5 && ((kExitKindsMask >> n) & 1) != 0;
}

constexpr std::string_view event_name(EventKind kind) {
  switch (kind) {
    case EventKind::kCall: return "call";
    case EventKind::kReturn: return "return";
    case EventKind::kUnwind: return "unwind";
    case EventKind::kResume: return "resume";
    case EventKind::kYield: return "yield";
    case EventKind::kThrow: return "throw";
  }
  return "unknown";
}

}  // namespace vexa
