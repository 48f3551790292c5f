// EncodeError: why a value could not be encoded.
//
// Three kinds: a Python exception (held as an owned reference), a message
// error (an owned text, surfacing as OSError), or "over budget" (the value
// passed the byte cap; the encoder itself turns that into a truncation
// marker, so callers see it only from internal steps).
//
// Needs the interpreter lock to create, convert or drop a Python exception.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

#include "python/ref.h"

namespace vexa {

class EncodeError {
 public:
  enum class Kind : uint8_t { kPython, kMessage, kOverBudget };

  static EncodeError python(py::Ref exception) {
    return EncodeError(Kind::kPython, std::move(exception), {});
  }
  static EncodeError message(std::string text) {
    return EncodeError(Kind::kMessage, py::Ref(), std::move(text));
  }
  static EncodeError over_budget() { return EncodeError(Kind::kOverBudget, py::Ref(), {}); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  PyObject* exception() const { return exception_.get(); }

  // Makes this error the current Python exception: a Python exception as it
  // is, a message error as OSError, over budget as
  // ValueError("value exceeds max_value_mb").
  void into_pyerr() && {
    switch (kind_) {
      case Kind::kPython: PyErr_SetRaisedException(exception_.release()); break;
      case Kind::kMessage: PyErr_SetString(PyExc_OSError, text_.c_str()); break;
      case Kind::kOverBudget:
        PyErr_SetString(PyExc_ValueError, "value exceeds max_value_mb");
        break;
    }
  }

 private:
  EncodeError(Kind kind, py::Ref exception, std::string text)
      : kind_(kind), exception_(std::move(exception)), text_(std::move(text)) {}

  Kind kind_;
  py::Ref exception_;
  std::string text_;
};

}  // namespace vexa
