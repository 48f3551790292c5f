/*
 * Makes the event's frame object on demand and caches it in object_, so later object() calls reuse
 * it; failure returns null with a RuntimeError unless one is already set.
 */
#include "records/event_frame.h"

namespace vexa {

PyObject* EventFrame::materialise() const {
#if VEXA_INTERPRETER_FRAMES
  if (interpreter_ != nullptr) {
    object_ = interpreter_frames::materialise(interpreter_);
    if (object_ == nullptr && !PyErr_Occurred()) {
      PyErr_SetString(PyExc_RuntimeError, "the event's frame is not on the running thread's stack");
    }
    return object_;
  }
#endif
  PyErr_SetString(PyExc_RuntimeError, "a monitoring event arrived without a running frame");
  return nullptr;
}

}  // namespace vexa
