// Module functions of the value encoder.
#include <Python.h>

#include "module/functions.h"
#include "python/args.h"
#include "values/native_encodes.h"

namespace vexa::module_functions {

PyObject* native_encode_in_progress(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"_native_encode_in_progress", {}, 0};
  if (!py::parse_args(kSpec, args, nargs, kwnames, {})) return nullptr;
  return PyBool_FromLong(NATIVE_ENCODES != 0);
}

PyObject* native_dump_msgpack(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"_native_dump_msgpack", {"value", "lightweight_repr"}, 1};
  PyObject* parsed[2];
  if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
  PyErr_SetString(PyExc_NotImplementedError, "the native value encoder is not available yet");
  return nullptr;
}

PyObject* count_plain_containers(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"_count_plain_containers", {"value", "limit"}, 2};
  PyObject* parsed[2];
  if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
  PyErr_SetString(PyExc_NotImplementedError, "the native value encoder is not available yet");
  return nullptr;
}

}  // namespace vexa::module_functions
