// The per-thread stack guard: decides, before any recording, whether an
// event is recorded, recorded without values, or skipped because the thread
// is close to the end of its stack (rules in core/stack/stack_decision.h).
//
// Contract: needs the interpreter lock (it reads the current frame and the
// code's bytecode). Each thread has its own guard, created on first use and
// destroyed with the thread; nothing is shared between threads. The stack
// floor is the thread's lowest usable stack address, read once from its
// pthread attributes; when it cannot be read the remaining stack is unknown
// and the guard never stands in the way.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/hot_tls.h"
#include "core/stack/stack_decision.h"

namespace vexa {

using stack::StackCheck;
using stack::StackDecision;
using stack::StackSide;

// Bytes between the current stack pointer and the thread's stack floor (0
// below it), or nothing when the floor is unknown.
std::optional<size_t> remaining_stack();

namespace stack_guard_internal {

// One thread's guard. The hot path reaches it through a plain pointer of the
// initial-exec model; the guard itself is owned by a default-model
// thread-local, touched once per thread (see stack_guard.cc).
struct ThreadGuard {
  stack::StackDecider decider;
  bool borrowed = false;  // guards against re-entry on the same thread
  bool floor_read = false;
  uintptr_t floor = 0;
};

extern VEXA_HOT_TLS constinit thread_local ThreadGuard* t_guard_pointer;

[[gnu::noinline]] ThreadGuard& create_guard();

inline ThreadGuard& this_thread_guard() {
  ThreadGuard* guard = t_guard_pointer;
  if (guard == nullptr) [[unlikely]] return create_guard();
  return *guard;
}

StackCheck check_stack_out_of_line(StackSide side, PyObject* code, std::optional<int> unwind_offset);

}  // namespace stack_guard_internal

// The decision for one event of `code`. `unwind_offset` is given only for
// PY_UNWIND: an unwind before the code's first RESUME is skipped (the frame
// never started). Keep `check.key` for `forget_entry`, and put the
// omitting-values flag back with `OmittingValues::restore` after the event.
// Inline for the common case: far from the end of the stack, with nothing
// remembered, every event is recorded.
//
// The offset is a plain int, -1 for none: an optional built for the call was
// written as a value and a flag and read back as one word, which stalls.
inline StackCheck check_stack_with(StackSide side, PyObject* code, int unwind_offset = -1) {
  const stack_guard_internal::ThreadGuard* guard = stack_guard_internal::t_guard_pointer;
  if (guard != nullptr && guard->floor_read && !guard->borrowed && guard->decider.quiet()) [[likely]] {
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (guard->floor == 0 || (here > guard->floor && here - guard->floor > stack::kNearZone)) {
      return {StackDecision::kRecord, false, 0};
    }
  }
  return stack_guard_internal::check_stack_out_of_line(
      side, code, unwind_offset < 0 ? std::nullopt : std::optional<int>(unwind_offset));
}

// Same with a given remaining stack (tests drive the guard at chosen depths).
StackCheck check_stack_with_remaining(StackSide side, PyObject* code,
                                      std::optional<int> unwind_offset,
                                      std::optional<size_t> remaining);

// Whether recorded events of this thread currently carry no values.
inline bool omitting_values() { return stack_guard_internal::this_thread_guard().decider.omitting_values(); }

struct OmittingValues {
  static void restore(bool previous) { stack_guard_internal::this_thread_guard().decider.restore_omitting(previous); }
};

// Drops the top entry if it is `key`'s and was recorded (the event was not
// recorded after all, e.g. its code turned out excluded).
void forget_entry(uintptr_t key);

// True when the remaining stack is unknown or at least 3 * 65536 bytes.
bool room_to_flush();

// Whether `offset` lies before `code`'s first RESUME (false when the opcode
// numbers or the bytecode cannot be read; no exception is left set).
bool before_first_resume(PyObject* code, int offset);

// The calling thread's entry stack depth and watermark (for tests).
size_t stack_guard_depth();
size_t stack_guard_watermark();

}  // namespace vexa
