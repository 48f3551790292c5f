// `EventFrame`: the frame an event belongs to, as tracers hand it to frame
// ids, the call stack and the record writer. On the interpreter-frame route
// (sys.monitoring events, layout verified) it is the running interpreter
// frame, and a frame object is made only on the rare paths that need one
// (`object()`); on the frame-object route (the profile hook, or an
// interpreter without a verified layout) it is a frame object.
//
// Frame ids and call stacks are keyed by `key()`: the interpreter frame's
// address, or the frame object's. One tracer uses one route for all its
// events, so the keys of its entries and exits always agree.
//
// Contract: needs the interpreter lock. Borrows the frame: valid only during
// the event (the frame runs it). A plain value, copied freely.
#pragma once

#include <Python.h>

#include <cstdint>

#include "records/interpreter_frame.h"

namespace vexa {

class EventFrame {
 public:
  EventFrame() = default;

  static EventFrame of_object(PyObject* frame) {
    EventFrame event;
    event.object_ = frame;
    return event;
  }

  static EventFrame of_interpreter(const InterpreterFrame* frame) {
    EventFrame event;
    event.interpreter_ = frame;
    return event;
  }

  // The running frame of this thread: its interpreter frame when
  // `interpreter_route`, else its frame object (made now); empty when no
  // Python frame runs.
  static EventFrame current(bool interpreter_route) {
#if VEXA_INTERPRETER_FRAMES
    if (interpreter_route) [[likely]] {
      EventFrame event;
      event.interpreter_ = interpreter_frames::current();
      return event;
    }
#else
    (void)interpreter_route;
#endif
    return of_object(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  }

  explicit operator bool() const { return interpreter_ != nullptr || object_ != nullptr; }

  uintptr_t key() const {
    return interpreter_ != nullptr ? reinterpret_cast<uintptr_t>(interpreter_) : reinterpret_cast<uintptr_t>(object_);
  }

  // The running interpreter frame, or null on the frame-object route.
  const InterpreterFrame* interpreter() const { return interpreter_; }

  // The frame object (borrowed), made on first use on the interpreter-frame
  // route; null with an exception set when it cannot be had.
  PyObject* object() const {
    if (object_ == nullptr) [[unlikely]] return materialise();
    return object_;
  }

 private:
  PyObject* materialise() const;

  const InterpreterFrame* interpreter_ = nullptr;
  mutable PyObject* object_ = nullptr;
};

}  // namespace vexa
