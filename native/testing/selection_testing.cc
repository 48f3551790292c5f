// Test access to the frame filters.
#include <Python.h>

#include "core/selection/finders.h"
#include "python/args.h"
#include "python/errors.h"
#include "selection/filters.h"
#include "testing/registry.h"

namespace vexa::testing {
namespace {

// load_filters returns an optional. An empty result means failure and is reported as false, and on
// success the finders are moved into `out`.
bool to_finders(PyObject* filters, const char* key, Finders& out) {
  auto finders = load_filters(filters, key);
  if (!finders) return false;
  out = std::move(*finders);
  return true;
}

// load_filters(filters, key) -> number of patterns
PyObject* load_filters_count(PyObject*, PyObject* args) {
  PyObject* filters;
  const char* key;
  if (!PyArg_ParseTuple(args, "Os", &filters, &key)) return nullptr;
  Finders finders;
  // None is passed on as a null filters object. The result is the number of patterns loaded under
  // `key`, so 0 means none.
  if (!to_finders(filters == Py_None ? nullptr : filters, key, finders)) return nullptr;
  return PyLong_FromSize_t(finders.size());
}

// include_frame(name, filters) -> bool, as the monitor decides
PyObject* include_frame_py(PyObject*, PyObject* args) {
  return py::entry_point([&]() -> PyObject* {
    PyObject* name;
    PyObject* filters;
    // "U" requires the name to be a str. The filters object is checked only by load_filters.
    if (!PyArg_ParseTuple(args, "UO", &name, &filters)) return nullptr;
    Finders include, ignore;
    // Both pattern lists are read from the same filters object, one under include_frames and one
    // under ignore_frames.
    if (!to_finders(filters, "include_frames", include) || !to_finders(filters, "ignore_frames", ignore)) {
      return nullptr;
    }
    std::string text;
    if (!py::str_to_utf8(name, text)) return nullptr;
    // include_frame returns a negative value on error and otherwise 0 or 1, which becomes the
    // bool.
    const int verdict = include_frame(text, include, ignore);
    if (verdict < 0) return nullptr;
    return PyBool_FromLong(verdict);
  });
}

// attrs_filter(name, frame) -> bool, as the profiler decides
PyObject* attrs_filter_py(PyObject*, PyObject* args) {
  return py::entry_point([&]() -> PyObject* {
    const char* name;
    PyObject* frame;
    if (!PyArg_ParseTuple(args, "sO", &name, &frame)) return nullptr;
    return PyBool_FromLong(attrs_filter(name, frame));
  });
}

// host_package_files() -> the list compiled into the filters
PyObject* host_package_files_py(PyObject*, PyObject*) {
  const auto& files = host_package_files();
  py::Ref result = py::Ref::steal(PyList_New(0));
  if (!result) return nullptr;
  // Each entry is copied by explicit size into a new str. A failed conversion or append abandons
  // the whole list.
  for (auto file : files) {
    py::Ref text = py::Ref::steal(PyUnicode_FromStringAndSize(file.data(), Py_ssize_t(file.size())));
    if (!text || PyList_Append(result.get(), text.get()) < 0) return nullptr;
  }
  return result.release();
}

PyMethodDef kMethods[] = {
    {"load_filters_count", load_filters_count, METH_VARARGS, nullptr},
    {"include_frame", include_frame_py, METH_VARARGS, nullptr},
    {"attrs_filter", attrs_filter_py, METH_VARARGS, nullptr},
    {"host_package_files", host_package_files_py, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Registered during static initialisation like the other testing tables.
TestingFunctions registration(kMethods);

}  // namespace
}  // namespace vexa::testing
