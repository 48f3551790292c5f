/*
 * Turns a Python thread object into a key string. `native_id` is tried first and `ident` second,
 * and the first attribute that is present and not None wins, with a matching prefix. Without
 * either, a one-off warning naming the thread goes to standard error and the key is
 * "no_thread_id". A non-int id or a non-str name is reported as a TypeError.
 */
#include "records/thread_key.h"

#include "python/args.h"
#include "python/ref.h"
#include "runtime/error_reporting.h"

namespace vexa {
namespace {

// 1 with the number, 0 when the attribute is missing or None, -1 on error.
int read_thread_number(PyObject* thread, const char* name, unsigned long long& out) {
  py::Ref value = py::Ref::steal(PyObject_GetAttrString(thread, name));
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return 0;
    }
    return -1;
  }
  // None counts as missing, so the next attribute is tried.
  if (value.is_none()) return 0;
  if (!PyLong_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "thread %s must be an int, not %.200s", name, Py_TYPE(value.get())->tp_name);
    return -1;
  }
  out = PyLong_AsUnsignedLongLong(value.get());
  // As usual, -1 is ambiguous without the error check; a negative int fails here.
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return -1;
  return 1;
}

}  // namespace

bool get_thread_id(PyObject* thread, std::string& out) {
  unsigned long long number = 0;
  for (const char* name : {"native_id", "ident"}) {
    const int found = read_thread_number(thread, name, number);
    if (found < 0) return false;
    if (found > 0) {
      // The first letter tells the two names apart; for example, a native id of 4242 gives
      // "native_4242".
      out = (name[0] == 'n' ? "native_" : "ident_") + std::to_string(number);
      return true;
    }
  }
  std::string thread_name = "<unknown>";
  py::Ref name = py::Ref::steal(PyObject_GetAttrString(thread, "name"));
  if (!name) {
    // A missing name keeps "<unknown>" in the warning.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
  } else if (!PyUnicode_Check(name.get())) {
    PyErr_Format(PyExc_TypeError, "thread name must be a str, not %.200s", Py_TYPE(name.get())->tp_name);
    return false;
  } else if (!py::str_to_utf8(name.get(), thread_name)) {
    return false;
  }
  error_reporting::write_stderr_line_once("Vexa warning: thread has no id: " + thread_name);
  // Every thread without an id shares this key.
  out = "no_thread_id";
  return true;
}

}  // namespace vexa
