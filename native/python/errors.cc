/*
 * Maps native failures to Python exceptions. Internal invariants use a lazily created
 * BaseException subclass, I/O errors use OSError or one of its subclasses, and bad_alloc becomes
 * MemoryError. The file can also take the current exception out of the thread state as an owned
 * Ref and put it back.
 */
#include "python/errors.h"

#include <mutex>
#include <string>

namespace vexa::py {

PyObject* internal_error_type() {
  // Created once and kept for the life of the process (never freed), so
  // every module instance and every thread reports the same type.
  static PyObject* type = nullptr;
  // A failed creation leaves type null, so a later call tries again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "vexa._vexa.VexaInternalError",
        "A failed internal invariant of Vexa's native core. Derived from "
        "BaseException so that the traced program never catches it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal_error(std::string_view message) {
  PyObject* type = internal_error_type();
  // Nothing else is set here, so that exception is the one the caller sees.
  if (type == nullptr) return;  // the creation's exception is set
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), Py_ssize_t(message.size())));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

void raise_io_error(const IoError& error) {
  PyObject* type = PyExc_OSError;
  switch (error.kind) {
    case IoErrorKind::kBrokenPipe: type = PyExc_BrokenPipeError; break;
    case IoErrorKind::kTimedOut: type = PyExc_TimeoutError; break;
    default: break;
  }
  PyErr_SetString(type, error.message.c_str());
}

void raise_from_cpp_exception(const std::exception& error) {
  // Checked first so that no message string is built when memory has run out.
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
    PyErr_NoMemory();
  } else if (const auto* invariant = dynamic_cast<const InvariantError*>(&error)) {
    // An InvariantError reports message() rather than what().
    raise_internal_error(invariant->message());
  } else {
    raise_internal_error(error.what());
  }
}

Ref fetch_exception() {
  return Ref::steal(PyErr_GetRaisedException());
}

void restore_exception(Ref exception) {
  // release() hands the reference over, since the thread state takes ownership.
  PyErr_SetRaisedException(exception.release());
}

}  // namespace vexa::py
