// How the tracers report trouble without breaking the traced program.
//
// - `reaches_program`: only exceptions that belong to the program (an
//   interrupt, a system exit, a generator exit) are raised into it; every
//   `Exception` and the internal-error type are the tracer's own.
// - `log_warning` and the `log_error` variants: the tracer's own errors go
//   to the "vexa" logger as warnings; if logging itself fails, a one-time
//   line on standard error (stack exhausted) or an unraisable report.
// - `report_panic` and `panic_boundary`: a failed internal invariant stops
//   tracing and is reported once through the unraisable hook.
//
// Contract: every function needs the interpreter lock, none raises and none
// lets a C++ exception escape. The exception current on entry (if any) is
// kept as it was by the logging functions.
#pragma once

#include <Python.h>

#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/invariant.h"

namespace vexa::error_reporting {

// Whether the stack-exhausted line of `log_warning` has been written.
extern std::atomic<bool> RECURSION_REPORTED;

inline constexpr std::string_view kRecursionLine =
    "Vexa: an internal error could not be logged because the stack is nearly exhausted; "
    "further such errors are not reported.\n";
inline constexpr const char* kPanicObject = "Vexa stopped tracing after an internal error";
inline constexpr const char* kNativeErrorMessage = "Unexpected exception in native code.";
inline constexpr const char* kProfilerErrorFormat =
    "Unexpected exception in native code.\n    co_filename: %s\n    co_name: %s\n"
    "    event: %s\n    frame locals: %s\n";

// True for exceptions that must be raised into the traced program: neither
// an `Exception` nor the internal-error type.
bool reaches_program(PyObject* error);

// `logging.getLogger("vexa").warning(*args, exc_info=error)`; `args` is a
// tuple, `error` an exception object or null.
void log_warning(PyObject* args, PyObject* error);

// The monitor's error log: ("Unexpected exception in native code.",).
void log_error(PyObject* error);

// The profiler's error log: the code's file and name, the event and a copy
// of the frame's locals (or "<unavailable: ...>" when they cannot be read).
void log_profiler_error(PyObject* error, PyObject* frame, std::string_view event,
                        PyObject* co_filename, PyObject* co_name);

// Reports a failed invariant: the internal-error exception with `payload`
// (or "unknown panic") goes to the unraisable hook with the object
// "Vexa stopped tracing after an internal error".
void report_panic(std::optional<std::string_view> payload);

// Writes `line` and a line break to sys.stderr (to the process's standard
// error when sys.stderr is unusable), the first time this process is asked
// to write that exact line: a condition met on every save or every event is
// told once, and never on the program's standard output. Keeps the exception
// current on entry.
void write_stderr_line_once(std::string_view line);

// "Vexa: " and the first line of `message` (without a trailing CR).
std::string unraisable_label(std::string_view message);

// Runs a callback body. A C++ exception escaping it (a failed invariant,
// an allocation failure) is a panic: any Python exception left half-set is
// dropped, `panicked` is set, and only the first panic calls
// `disable_events()` and reports. The callback then answers `fallback()`.
template <typename Body, typename DisableEvents, typename Fallback>
auto panic_boundary(std::atomic<bool>& panicked, DisableEvents&& disable_events,
                    Fallback&& fallback, Body&& body) noexcept -> decltype(body()) {
  std::optional<std::string> payload;
  try {
    return body();
  } catch (const InvariantError& error) {
    payload = error.message();
  } catch (const std::bad_alloc&) {
    payload = "memory allocation failed";
  } catch (const std::exception& error) {
    payload = error.what();
  } catch (...) {
  }
  PyErr_Clear();
  if (!panicked.exchange(true, std::memory_order_acq_rel)) {
    try {
      disable_events();
      report_panic(payload);
    } catch (...) {
      PyErr_Clear();
    }
  }
  return fallback();
}

}  // namespace vexa::error_reporting
