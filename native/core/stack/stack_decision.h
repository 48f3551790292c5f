// The stack guard's decision rules, separated from how the remaining stack
// and the frame keys are obtained, so that they can be checked at the exact
// byte boundaries.
//
// A tracer adds work to every Python call; a thread close to the end of its
// stack records without values, or nothing, instead of overflowing. Entries
// pushed for frames in the near zone remember how much stack was left when
// they began; an exit is matched against them so that a frame whose entry
// was skipped also has its exit skipped.
//
// Thread safety: none; one `StackDecider` belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace vexa::stack {

enum class StackSide : uint8_t {
  kEntry,    // PY_START, PY_RESUME, PY_THROW
  kExit,     // PY_RETURN, PY_YIELD, PY_UNWIND
  kNeutral,  // instruction events
};

enum class StackDecision : uint8_t { kRecord, kRecordWithoutValues, kSkip };

// Remaining-stack thresholds, in bytes.
inline constexpr size_t kNearZone = 17 * 32768 - 1;      // 557055: at or below, decisions start
inline constexpr size_t kKeyedFrom = 131072;             // frame keys from here up to kNearZone
inline constexpr size_t kExitSkipBelow = 131072;         // exits below: skip
inline constexpr size_t kExitValuesFrom = 196608;        // exits from here: record with values
inline constexpr size_t kEntrySkipBelow = 262144;        // entries below: skip
inline constexpr size_t kEntryPushBelow = 524288;        // entries below: record and remember
inline constexpr size_t kStaleSlack = 32768;             // an entry this much deeper has returned
inline constexpr size_t kFlushRoomUnits = 2;             // room_to_flush: (remaining >> 16) > 2

struct StackCheck {
  StackDecision decision = StackDecision::kRecord;
  bool previous_omitting = false;  // for `StackDecider::restore_omitting`
  uintptr_t key = 0;               // the key pushed or looked up (0 when none was needed)
};

// Whether there is stack enough to cut out and save a sub-tree.
constexpr bool room_to_flush(std::optional<size_t> remaining) {
  return !remaining || (*remaining >> 16) > kFlushRoomUnits;
}

class StackDecider {
 public:
  struct Entry {
    uintptr_t key;
    size_t remaining;
  };

  // One decision. `remaining` is the stack left, or nothing when unknown.
  // `key_of(in_keyed_zone)` gives the event's key (called at most once, on
  // the entry and exit sides only); `unwind_before_first_resume()` is
  // called only for an exit in the keyed zone and answers whether the
  // event is an unwind of a frame that never started (always false for
  // other events).
  template <typename KeyOf, typename UnwindBeforeFirstResume>
  StackCheck decide(StackSide side, std::optional<size_t> remaining, KeyOf&& key_of,
                    UnwindBeforeFirstResume&& unwind_before_first_resume) {
    const size_t left = remaining.value_or(std::numeric_limits<size_t>::max());
    if (left > kNearZone && !omitting_ && entries_.empty()) return {StackDecision::kRecord, false, 0};
    const bool keyed_zone = left >= kKeyedFrom && left <= kNearZone;
    StackCheck check;
    if (side != StackSide::kNeutral) check.key = key_of(keyed_zone);
    pop_stale(left);
    switch (side) {
      case StackSide::kEntry: check.decision = decide_entry(check.key, left); break;
      case StackSide::kExit:
        check.decision = keyed_zone && unwind_before_first_resume()
                             ? StackDecision::kSkip
                             : decide_exit(check.key, left);
        break;
      case StackSide::kNeutral: check.decision = decide_neutral(left); break;
    }
    check.previous_omitting = apply_omitting(check.decision);
    return check;
  }

  // Drops the top entry if it is `key`'s and was recorded (used when the
  // event turned out not to be recorded after all).
  void forget_entry(uintptr_t key);

  // Nothing remembered and values on: far from the end of the stack, every
  // event is then recorded (the first test of `decide`).
  bool quiet() const { return !omitting_ && entries_.empty(); }
  bool omitting_values() const { return omitting_; }
  void restore_omitting(bool previous) { omitting_ = previous; }

  const std::vector<Entry>& entries() const { return entries_; }
  size_t watermark() const { return watermark_; }

 private:
  void pop_stale(size_t left);
  StackDecision decide_entry(uintptr_t key, size_t left);
  StackDecision decide_exit(uintptr_t key, size_t left);
  StackDecision decide_neutral(size_t left) const;
  bool apply_omitting(StackDecision decision);

  std::vector<Entry> entries_;
  size_t watermark_ = 0;  // entries below it were recorded, the rest skipped
  bool omitting_ = false;
};

}  // namespace vexa::stack
