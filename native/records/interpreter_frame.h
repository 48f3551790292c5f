// Running frames read straight from the interpreter's own frame records
// (`_PyInterpreterFrame`), so that an event needs no frame object: asking
// the interpreter for one (`PyEval_GetFrame`) makes a `PyFrameObject` for
// every Python call, and frees it when the call ends.
//
// The record's layout is private to the interpreter. It is declared here for
// 3.12 and 3.13 (64-bit) and read only after a once-per-process check has
// compared every field used with the public API (`PyEval_GetFrame`,
// `PyFrame_GetBack`, `PyFrame_GetCode`, `PyFrame_GetLasti`,
// `PyFrame_GetGlobals`, `PyUnstable_InterpreterFrame_GetCode/GetLasti/
// GetLine`) on a probe stack that holds a generator and a call made from C.
// When the check fails, and on other versions, tracers take the frame-object
// route instead (`EventFrame::of_object`).
//
// An interpreter frame lives on the thread's data stack for a plain call and
// inside the generator or coroutine object for those: its address is stable
// while the frame runs or is suspended, and is reused by later frames.
//
// Contract: needs the interpreter lock; the frames read must be running or
// suspended frames of this thread's stack (or a live generator's).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "records/interpreter_layout.h"

namespace vexa {

// An interpreter frame: opaque, read only through the functions below.
struct InterpreterFrame;

namespace interpreter_frames {

#if SIZEOF_VOID_P == 8 && PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
#define VEXA_INTERPRETER_FRAMES 1

// Whether the layout was confirmed on this interpreter. The check runs on
// the first call (it runs a probe script); later calls only read its verdict.
bool supported();

// Bytes of one instruction unit (`_Py_CODEUNIT`).
inline constexpr int64_t kCodeUnit = 2;

inline PyObject* code(const InterpreterFrame* frame) {
  return reinterpret_cast<PyObject*>(layout::word_at(frame, layout::kInterpreterCode));
}
inline const InterpreterFrame* previous(const InterpreterFrame* frame) {
  return reinterpret_cast<const InterpreterFrame*>(layout::word_at(frame, layout::kInterpreterPrevious));
}
// Borrowed; the frame keeps them.
inline PyObject* globals(const InterpreterFrame* frame) {
  return reinterpret_cast<PyObject*>(layout::word_at(frame, layout::kInterpreterGlobals));
}
inline PyObject* frame_object(const InterpreterFrame* frame) {
  return reinterpret_cast<PyObject*>(layout::word_at(frame, layout::kInterpreterFrameObject));
}
inline uint8_t owner(const InterpreterFrame* frame) { return layout::byte_at(frame, layout::kInterpreterOwner); }

// The frame's instruction offset in bytes, -1 before its first instruction
// (as `PyFrame_GetLasti` answers).
inline int lasti(const InterpreterFrame* frame) {
  auto* typed = reinterpret_cast<PyCodeObject*>(code(frame));
  const auto instruction = layout::word_at(frame, layout::kInterpreterInstruction);
  const auto first = reinterpret_cast<uintptr_t>(typed->co_code_adaptive);
  const auto units = int64_t(instruction - first) / int64_t(kCodeUnit);
  return units < 0 ? -1 : int(units * int64_t(kCodeUnit));
}

// A shim of the C stack, or a frame not yet past its prefix (copying free
// variables, making cells): `PyEval_GetFrame` passes over these.
inline bool incomplete(const InterpreterFrame* frame) {
  const uint8_t owned_by = owner(frame);
#if PY_VERSION_HEX >= 0x030D0000
  if (owned_by == layout::kOwnedByCStack) return true;
#endif
  if (owned_by == layout::kOwnedByGenerator) return false;
  auto* typed = reinterpret_cast<PyCodeObject*>(code(frame));
  const auto first_traceable =
      reinterpret_cast<uintptr_t>(typed->co_code_adaptive) + uintptr_t(typed->_co_firsttraceable) * uintptr_t(kCodeUnit);
  return layout::word_at(frame, layout::kInterpreterInstruction) < first_traceable;
}

inline const InterpreterFrame* first_complete(const InterpreterFrame* frame) {
  while (frame != nullptr && incomplete(frame)) frame = previous(frame);
  return frame;
}

// This thread's running frame, the one `PyEval_GetFrame` would answer, or
// null; no frame object is made.
inline const InterpreterFrame* current() {
#if PY_VERSION_HEX >= 0x030D0000
  const void* top = PyThreadState_GetUnchecked()->current_frame;
#else
  const void* top = _PyThreadState_UncheckedGet()->cframe->current_frame;
#endif
  return first_complete(static_cast<const InterpreterFrame*>(top));
}

// The interpreter frame a live frame object stands for.
inline const InterpreterFrame* of_object(PyObject* frame) {
  return reinterpret_cast<const InterpreterFrame*>(layout::word_at(frame, layout::kFrameInterpreterFrame));
}

// The frame object of `frame` (borrowed: the frame keeps it), made when it
// has none yet; null without an exception when `frame` is not running on
// this thread's stack (it may have ended: its address is only compared),
// null with one when making it failed.
PyObject* materialise(const InterpreterFrame* frame);

#else
#define VEXA_INTERPRETER_FRAMES 0
inline bool supported() { return false; }
#endif

}  // namespace interpreter_frames
}  // namespace vexa
