// Line numbers of frames: the interpreter's answer (`frame_line_number`)
// and a faster per-code table from instruction offset to line
// (`CodeLines`), used only while the process-wide line-table check (see
// line_table_check.h) has confirmed the interpreter layout it relies on.
//
// Contract: every function needs the interpreter lock, except that a
// `CodeLines` may be shared by reference between holders on any thread
// (its table is built once and then immutable; concurrent first callers
// wait for the builder with the interpreter lock released). Failures
// return false with a Python exception set; "no line" is an empty optional.
// A `CodeLines` holds a strong reference to its code object and must be
// released with the interpreter lock held.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "python/ref.h"
#include "records/event_frame.h"
#include "records/interpreter_frame.h"
#include "records/interpreter_layout.h"
#include "records/line_table_check.h"

namespace vexa {

class CodeLines {
 public:
  // Reads `co_firstlineno` (a signed 32-bit number); null with an
  // exception set on failure.
  static std::shared_ptr<CodeLines> create(PyObject* code);

  PyObject* code() const { return code_.get(); }
  int32_t first_line() const { return first_line_; }

  // The table: one slot per 2-byte instruction unit, -1 for no line. Built
  // from `co_lines()` on the first call; null with an exception set when
  // that fails (the next call tries again).
  const std::vector<int32_t>* lines() {
    if (built_.load(std::memory_order_acquire)) [[likely]] return &table_;
    return build_once();
  }

  // The fast lookup: the frame's current line from the table, or an empty
  // answer when the caller must ask the interpreter (the table is not
  // trusted, the frame has its own line set, it runs other code, or the
  // code carries line instrumentation). Inline for the common case of a
  // confirmed layout; every other state takes `frame_line_checking`.
  bool frame_line(PyFrameObject* frame, std::optional<int32_t>& out) {
#if SIZEOF_VOID_P == 8
    // A supported verdict is final, so it needs no second look below.
    if (co_monitoring::check_state().load() != lines::LineTableCheckState::kSupported) [[unlikely]] {
      return frame_line_checking(frame, out);
    }
    out.reset();
    if (layout::int_at(frame, layout::kFrameLinenoOffset) != 0) return true;  // set by a tracer
    PyCodeObject* frame_code = PyFrame_GetCode(frame);
    const bool same_code = reinterpret_cast<PyObject*>(frame_code) == code_.get();
    Py_DECREF(frame_code);
    if (!same_code) return true;
    return line_at(PyFrame_GetLasti(frame), out);
#else
    return frame_line_checking(frame, out);
#endif
  }

#if VEXA_INTERPRETER_FRAMES
  // `frame_line` for a running interpreter frame: the same answers, read
  // without a frame object (one the frame already has may carry a line set
  // by a tracer).
  bool interpreter_line(const InterpreterFrame* frame, std::optional<int32_t>& out) {
    if (co_monitoring::check_state().load() != lines::LineTableCheckState::kSupported) [[unlikely]] {
      return interpreter_line_checking(frame, out);
    }
    out.reset();
    const PyObject* object = interpreter_frames::frame_object(frame);
    if (object != nullptr && layout::int_at(object, layout::kFrameLinenoOffset) != 0) return true;
    if (interpreter_frames::code(frame) != code_.get()) return true;
    return line_at(interpreter_frames::lasti(frame), out);
  }
#endif

  // `frame_line` or `interpreter_line`, as the event's frame is given.
  bool event_line(const EventFrame& frame, std::optional<int32_t>& out) {
#if VEXA_INTERPRETER_FRAMES
    if (const InterpreterFrame* running = frame.interpreter()) [[likely]] return interpreter_line(running, out);
#endif
    auto* object = reinterpret_cast<PyFrameObject*>(frame.object());
    if (object == nullptr) return false;
    return frame_line(object, out);
  }

 private:
  CodeLines(py::Ref code, int32_t first_line) : code_(std::move(code)), first_line_(first_line) {}
  bool build();
  const std::vector<int32_t>* build_once();
  // `frame_line` while the check has not (yet) confirmed the layout.
  bool frame_line_checking(PyFrameObject* frame, std::optional<int32_t>& out);
#if VEXA_INTERPRETER_FRAMES
  bool interpreter_line_checking(const InterpreterFrame* frame, std::optional<int32_t>& out);
#endif

  // The table's line at instruction offset `lasti` of this code, the check
  // having confirmed the layout.
  bool line_at(int lasti, std::optional<int32_t>& out) {
    if (lasti < 0) {
      if (first_line_ >= 0) out = first_line_;
      return true;
    }
    const uint64_t monitoring = layout::word_at(code_.get(), layout::kCode.monitoring);
    if (monitoring != 0 &&
        layout::word_at(reinterpret_cast<const void*>(monitoring), layout::kCode.monitoring_lines) != 0) {
      return true;  // line instrumentation rewrites what the table describes
    }
    const std::vector<int32_t>* table = lines();
    if (table == nullptr) return false;
    const size_t slot = size_t(lasti) / 2;
    if (slot < table->size() && (*table)[slot] >= 0) out = (*table)[slot];
    return true;
  }

  py::Ref code_;
  int32_t first_line_;
  std::atomic<bool> built_{false};
  std::mutex build_mutex_;
  std::vector<int32_t> table_;
};

// The line number stored in the frame object itself (set by a tracer that
// moved the frame; 0 when none).
inline int32_t stored_frame_lineno(PyFrameObject* frame) {
#if SIZEOF_VOID_P == 8
  return layout::int_at(frame, layout::kFrameLinenoOffset);
#else
  (void)frame;
  return 0;
#endif
}

// The interpreter's line for the frame; `f_lineno` when it gives none
// (None there means no line).
bool frame_line_number(PyFrameObject* frame, std::optional<uint64_t>& out);
// The same for the event's frame, without making a frame object.
bool frame_line_number(const EventFrame& frame, std::optional<uint64_t>& out);

// The table's line when `lines` is given and answers, else the
// interpreter's (converted to a signed 32-bit number).
bool frame_line_number_i32_with(PyFrameObject* frame, CodeLines* lines,
                                std::optional<int32_t>& out);
bool frame_line_number_i32_with(const EventFrame& frame, CodeLines* lines, std::optional<int32_t>& out);

// The line stored in the event frame's object (0 when it has none).
int32_t stored_frame_lineno(const EventFrame& frame);

}  // namespace vexa
