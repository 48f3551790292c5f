// Entry points of the profile-hook tracer.
#include <Python.h>

#include "module/functions.h"
#include "python/args.h"

namespace vexa {
namespace {

// A profile hook that does nothing: the cost of the hook mechanism alone.
int noop_profile(PyObject*, PyFrameObject*, int, PyObject*) { return 0; }

}  // namespace

namespace module_functions {

PyObject* register_noop_profiler(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"register_noop_profiler", {}, 0};
  if (!py::parse_args(kSpec, args, nargs, kwnames, {})) return nullptr;
  PyEval_SetProfile(noop_profile, nullptr);
  Py_RETURN_NONE;
}

PyObject* register_profiler(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"register_profiler", {"profiler"}, 1};
  PyObject* parsed[1];
  if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
  if (!PyCallable_Check(parsed[0])) {
    PyErr_SetString(PyExc_TypeError, "profiler object is not callable");
    return nullptr;
  }
  PyErr_SetString(PyExc_NotImplementedError,
                  "the native profile-hook tracer is not available yet; use the monitoring tracer");
  return nullptr;
}

}  // namespace module_functions
}  // namespace vexa
