// `CallFrames`: one thread's chain of recorded frames, from which the
// "user_code_call_site" of a frame record is taken.
//
// Contract: needs the interpreter lock. Each tracer keeps one instance per
// thread and uses it only on that thread. Entries of the frame-object route
// hold strong references to their frame objects until popped or abandoned;
// drop the stack with the interpreter lock held. Entries of the
// interpreter-frame route hold only the frame's address: a caller's frame
// is read only once found running below the event's frame, so an entry
// whose frame ended unseen is never read. Failures return false with a Python exception set
// and leave the stack unchanged. The `CodeLines` handed in are borrowed: the
// caller keeps them alive as long as the stack (the tracers' code metadata
// outlives their per-thread state).
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "core/event_kind.h"
#include "core/ids/frame_id.h"
#include "python/ref.h"
#include "records/code_lines.h"
#include "records/event_frame.h"

namespace vexa {

struct UserCodeCallSite {
  FrameId caller;
  std::optional<int32_t> line;
};

class CallFrames {
 public:
  struct Entry {
    py::Ref frame;  // the frame-object route
    const InterpreterFrame* interpreter = nullptr;  // the interpreter-frame route
    FrameId id;
    CodeLines* lines = nullptr;
    // The call site computed when this entry was pushed, and where its
    // caller stood then (instruction offset and stored line): the exit of
    // the entry reuses the line while the caller has not moved.
    bool has_caller = false;
    int caller_lasti = 0;
    int32_t caller_lineno_field = 0;
    std::optional<int32_t> caller_line;
  };

  // The call site of the frame `id` (its caller: the nearest entry below
  // it with another id), then the stack update: an exit pops the frame's
  // entry and everything above it, any other event pushes (frame, id,
  // lines). Nothing changes when the call site cannot be computed.
  bool get_user_code_call_site(const EventFrame& frame, EventKind kind, const FrameId& id, CodeLines* lines,
                               std::optional<UserCodeCallSite>& out);

  // Removes the entry with this id (searched from the top) and everything
  // above it; nothing when it is not on the stack.
  void abandon(const FrameId& id);

  // A new list, bottom to top, of (frame, frame id str) pairs (None for an
  // interpreter frame no longer running); null with an exception set on
  // failure.
  py::Ref get_bound() const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  // Index of the topmost entry with this id, or nothing.
  std::optional<size_t> find_from_top(const FrameId& id) const;
  // Removes the topmost entry with this id and everything above it.
  void pop_through(const FrameId& id);

  std::vector<Entry> entries_;
};

}  // namespace vexa
