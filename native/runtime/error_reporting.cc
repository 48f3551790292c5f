/*
 * Routes the tracers' own failures to the "vexa" logger, falling back to a one-time standard-error
 * line or the unraisable hook, and decides which exceptions pass into the traced program.
 * log_error and log_profiler_error build an argument tuple and hand it to log_warning, which saves
 * the current exception, tries call_warning and restores the saved exception whatever happens.
 * write_stderr_line_once remembers written lines in a process-wide set under a mutex.
 */
#include "runtime/error_reporting.h"

#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "python/errors.h"
#include "python/ref.h"

namespace vexa::error_reporting {

// Flipped with exchange, so only the first caller that hits a RecursionError writes
// kRecursionLine.
std::atomic<bool> RECURSION_REPORTED{false};

namespace {

// Text of `object` when it is a str; empty otherwise (errors dropped).
std::string text_if_str(PyObject* object) {
  if (object == nullptr || !PyUnicode_Check(object)) return {};
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, size_t(size));
}

bool call_warning(PyObject* args, PyObject* error) {
  py::Ref kwargs;
  if (error != nullptr) {
    // exc_info is passed only when an error is given; a null error logs the message alone.
    kwargs = py::Ref::steal(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "exc_info", error) < 0) return false;
  }
  const py::Ref logging = py::Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) return false;
  const py::Ref logger =
      py::Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "vexa"));
  if (!logger) return false;
  const py::Ref warning = py::Ref::steal(PyObject_GetAttrString(logger.get(), "warning"));
  if (!warning) return false;
  const py::Ref result = py::Ref::steal(PyObject_Call(warning.get(), args, kwargs.get()));
  // False with the failing step's exception left set, which log_warning inspects.
  return bool(result);
}

}  // namespace

bool reaches_program(PyObject* error) {
  // For example, KeyboardInterrupt or SystemExit reaches the program; a ValueError does not.
  if (PyErr_GivenExceptionMatches(error, PyExc_Exception)) return false;
  PyObject* internal = py::internal_error_type();
  // When the internal-error type cannot be had, the exception is passed on to the program.
  if (internal == nullptr) {
    PyErr_Clear();
    return true;
  }
  return !PyErr_GivenExceptionMatches(error, internal);
}

void write_stderr_line_once(std::string_view line) {
  {
    // Bounded: past this many distinct lines, further ones are dropped.
    constexpr size_t kMaxRemembered = 64;
    static std::mutex mutex;
    static std::unordered_set<std::string> written;
    std::lock_guard lock(mutex);
    // A repeated line fails emplace; once 64 lines are held, every new line is dropped too.
    if (written.size() >= kMaxRemembered || !written.emplace(line).second) return;
  }
  // Held aside so the write runs with no exception set; restored afterwards.
  py::Ref saved = py::fetch_exception();
  std::string text(line);
  text += '\n';
  PyObject* err = PySys_GetObject("stderr");  // borrowed
  if (err == nullptr || err == Py_None || PyFile_WriteString(text.c_str(), err) != 0) {
    PyErr_Clear();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  py::restore_exception(std::move(saved));
}

std::string unraisable_label(std::string_view message) {
  // With no newline, find gives npos and the whole message is kept; "boom\r\nmore" becomes "Vexa:
  // boom".
  std::string_view first = message.substr(0, message.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string label = "Vexa: ";
  label += first;
  return label;
}

void log_warning(PyObject* args, PyObject* error) {
  py::Ref saved = py::fetch_exception();
  // Read before the call, so the label is available when logging fails.
  const std::string remembered =
      PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0 ? text_if_str(PyTuple_GET_ITEM(args, 0))
                                                        : std::string();
  if (!call_warning(args, error)) {
    if (PyErr_ExceptionMatches(PyExc_RecursionError)) {
      PyErr_Clear();
      if (!RECURSION_REPORTED.exchange(true, std::memory_order_acq_rel)) {
        std::fwrite(kRecursionLine.data(), 1, kRecursionLine.size(), stderr);
        std::fflush(stderr);
      }
    } else {
      const std::string label = unraisable_label(remembered);
      py::Ref object = py::Ref::steal(
          PyUnicode_DecodeUTF8(label.data(), Py_ssize_t(label.size()), "replace"));
      // A failed decode passes null instead of the label object.
      PyErr_WriteUnraisable(object ? object.get() : nullptr);
      PyErr_Clear();
    }
  }
  py::restore_exception(std::move(saved));
}

void log_error(PyObject* error) {
  const py::Ref args = py::Ref::steal(Py_BuildValue("(s)", kNativeErrorMessage));
  if (!args) {
    PyErr_Clear();
    return;
  }
  log_warning(args.get(), error);
}

void log_profiler_error(PyObject* error, PyObject* frame, std::string_view event,
                        PyObject* co_filename, PyObject* co_name) {
  py::Ref saved = py::fetch_exception();
  py::Ref locals;
  {
    py::Ref frame_locals = py::Ref::steal(PyObject_GetAttrString(frame, "f_locals"));
    if (frame_locals) {
      // dict(f_locals) copies the locals; any failure here is shown in their place.
      locals = py::Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                                  frame_locals.get()));
    }
    if (!locals) {
      const py::Ref failure = py::fetch_exception();
      py::Ref text = py::Ref::steal(failure ? PyObject_Str(failure.get()) : nullptr);
      if (!text) {
        PyErr_Clear();
        text = py::Ref::steal(PyUnicode_FromString(""));
      }
      locals = py::Ref::steal(PyUnicode_FromFormat("<unavailable: %U>", text.get()));
    }
  }
  const py::Ref args = py::Ref::steal(
      locals ? Py_BuildValue("(sOOs#O)", kProfilerErrorFormat, co_filename, co_name, event.data(),
                             Py_ssize_t(event.size()), locals.get())
             : nullptr);
  if (args) {
    log_warning(args.get(), error);
  } else {
    PyErr_Clear();
  }
  py::restore_exception(std::move(saved));
}

void report_panic(std::optional<std::string_view> payload) {
  py::Ref object = py::Ref::steal(PyUnicode_FromString(kPanicObject));
  // Drops any exception left by the label allocation, so the internal error is the only one set
  // when reported.
  PyErr_Clear();
  py::raise_internal_error(payload.value_or("unknown panic"));
  // The interpreter prints the ignored internal error with its traceback.
  PyErr_WriteUnraisable(object.get());
  PyErr_Clear();
}

}  // namespace vexa::error_reporting
