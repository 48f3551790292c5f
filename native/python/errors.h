// The boundary between C++ errors and Python exceptions.
//
// Every function the interpreter calls wraps its body in `entry_point`, so no
// C++ exception crosses into the interpreter: a failed invariant surfaces as
// the internal-error exception, an allocation failure as MemoryError.
// Monitoring callbacks use their tracer's own boundary instead, which reports
// the failure once and stops tracing.
//
// All functions need the interpreter lock.
#pragma once

#include <Python.h>

#include <new>
#include <string_view>

#include "core/invariant.h"
#include "core/io_error.h"
#include "python/ref.h"

namespace vexa::py {

// The exception type of failed internal invariants: a BaseException subclass,
// so that the traced program's `except Exception` never catches it. Created
// once per process; null with an exception set if that fails.
PyObject* internal_error_type();

// Sets the internal-error exception with `message` as the current exception.
void raise_internal_error(std::string_view message);

// Sets BrokenPipeError, TimeoutError or OSError for an I/O error.
void raise_io_error(const IoError& error);

// Sets the exception matching a C++ exception caught at an entry point.
void raise_from_cpp_exception(const std::exception& error);

// Runs `body` (returning a new reference, or null with an exception set) and
// turns any C++ exception into a Python exception.
template <typename Body>
PyObject* entry_point(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& error) {
    raise_from_cpp_exception(error);
    return nullptr;
  }
}

// Same for setters and other functions returning an int status.
template <typename Body>
int entry_point_status(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& error) {
    raise_from_cpp_exception(error);
    return -1;
  }
}

// The current exception, taken out of the thread state (null when none).
Ref fetch_exception();
// Makes `exception` the current exception again.
void restore_exception(Ref exception);

}  // namespace vexa::py
