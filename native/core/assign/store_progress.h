// Whether a pending variable store has run, judged at the thread's next
// monitoring callback.
//
// An instruction event arrives before its instruction runs, so the value of
// a store is read at the next callback of the same thread. By then the
// store has normally completed; it has not when that callback happens in
// the storing frame while the frame still stands at the store's offset.
// Which of the two it is depends on the kind of callback:
//   - another frame, or another offset in the storing frame: completed;
//   - the same frame and offset, seen by the instruction event of that very
//     store: the store ran and the code came around to it again (a loop);
//   - the same frame and offset at an unwind: the store raised, or its
//     instruction event did, so it never ran and nothing may be written;
//   - the same frame and offset at any other callback: still running.
//
// Pure logic, no state; safe from any thread.
#pragma once

#include <cstdint>

namespace vexa::assign {

enum class CallbackKind : uint8_t {
  kInstruction,  // an instruction event
  kUnwind,       // PY_UNWIND: the frame is left by an exception
  kOther,        // any other frame event
};

enum class StoreProgress : uint8_t {
  kCompleted,  // write the assignment now
  kRunning,    // keep it waiting for a later callback
  kAbandoned,  // the store never ran: forget it
};

struct CallbackPoint {
  CallbackKind kind = CallbackKind::kOther;
  uintptr_t frame = 0;  // the frame the callback runs in (0: none)
  int64_t lasti = -1;   // that frame's last instruction offset
};

StoreProgress store_progress(uintptr_t store_frame, int64_t store_offset, const CallbackPoint& at);

}  // namespace vexa::assign
