// Test access to configuration parsing and the serializer state.
#include <Python.h>

#include "flush/threshold.h"
#include "python/args.h"
#include "python/ref.h"
#include "runtime/config.h"
#include "testing/registry.h"
#include "values/serializer_state.h"

namespace vexa::testing {
namespace {

// Lets Python tests call the native config resolvers, the Config conversions and the shared
// serializer state directly. Each config function rejects a non-dict with TypeError, runs the
// native call and turns its C++ result into Python objects. When the native call reports failure,
// the function returns NULL and leaves that call's exception in place. optional_bytes is the
// common converter, giving None for an empty optional and an int otherwise.
PyObject* optional_bytes(const std::optional<uint64_t>& value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*value);
}

// resolve_max_value_bytes(config) -> int | None
PyObject* max_value_bytes(PyObject*, PyObject* config) {
  if (!PyDict_Check(config)) return PyErr_Format(PyExc_TypeError, "config must be a dict");
  std::optional<uint64_t> bytes;
  // A false return is a resolver failure, while success with an empty optional still yields None.
  if (!resolve_max_value_bytes(config, bytes)) return nullptr;
  return optional_bytes(bytes);
}

// resolve_max_value_items(config) -> int | None
PyObject* max_value_items(PyObject*, PyObject* config) {
  if (!PyDict_Check(config)) return PyErr_Format(PyExc_TypeError, "config must be a dict");
  std::optional<uint64_t> items;
  if (!resolve_max_value_items(config, items)) return nullptr;
  return optional_bytes(items);
}

// flush_subtree_bytes(config) -> (int | None, arming threshold)
PyObject* flush_subtree_bytes(PyObject*, PyObject* config) {
  if (!PyDict_Check(config)) return PyErr_Format(PyExc_TypeError, "config must be a dict");
  std::optional<uint64_t> bytes;
  if (!resolve_flush_subtree_bytes(config, bytes)) return nullptr;
  py::Ref threshold = py::Ref::steal(optional_bytes(bytes));
  if (!threshold) return nullptr;
  // The pair is the resolved value and flush_arming_threshold of the same optional, so (None, t)
  // comes back when nothing resolves; K converts the unsigned result to an int.
  return Py_BuildValue("(OK)", threshold.get(), (unsigned long long)flush_arming_threshold(bytes));
}

// config_to_dict(config) -> list of (key, value) in metadata order
PyObject* config_to_dict(PyObject*, PyObject* dict) {
  if (!PyDict_Check(dict)) return PyErr_Format(PyExc_TypeError, "config must be a dict");
  auto config = Config::from_dict(dict);
  if (!config) return nullptr;
  py::Ref result = py::Ref::steal(PyList_New(0));
  if (!result) return nullptr;
  // Pairs are appended in the order to_dict yields them, so tests can compare that order directly.
  for (const auto& [key, scalar] : config->to_dict()) {
    py::Ref value;
    // monostate becomes None, string becomes str, bool becomes bool and int64_t becomes int; the
    // remaining alternative is read as double.
    if (std::holds_alternative<std::monostate>(scalar)) {
      value = py::Ref::none();
    } else if (const auto* text = std::get_if<std::string>(&scalar)) {
      value = py::Ref::steal(PyUnicode_FromStringAndSize(text->data(), Py_ssize_t(text->size())));
    } else if (const auto* flag = std::get_if<bool>(&scalar)) {
      value = py::Ref::boolean(*flag);
    } else if (const auto* integer = std::get_if<int64_t>(&scalar)) {
      value = py::Ref::steal(PyLong_FromLongLong(*integer));
    } else {
      value = py::Ref::steal(PyFloat_FromDouble(std::get<double>(scalar)));
    }
    if (!value) return nullptr;
    // s# takes the key's length, so a key holding NUL bytes is not cut short.
    py::Ref pair = py::Ref::steal(Py_BuildValue("(s#O)", key.data(), Py_ssize_t(key.size()), value.get()));
    if (!pair || PyList_Append(result.get(), pair.get()) < 0) return nullptr;
  }
  return result.release();
}

// config_host_dict(config) -> the dict handed back to the host package
PyObject* config_host_dict(PyObject*, PyObject* dict) {
  if (!PyDict_Check(dict)) return PyErr_Format(PyExc_TypeError, "config must be a dict");
  auto config = Config::from_dict(dict);
  if (!config) return nullptr;
  // to_host_dict hands back a Ref whose reference is released to the caller.
  return config->to_host_dict().release();
}

// serializer_max_depth() -> the container depth limit of the shared state
PyObject* serializer_max_depth(PyObject*, PyObject*) {
  auto state = SerializerState::get();
  // An empty state means get failed, and returning NULL passes that failure on.
  if (!state) return nullptr;
  return PyLong_FromUnsignedLong(state->max_depth);
}

// The all-null entry terminates the table, as PyMethodDef arrays require.
PyMethodDef kMethods[] = {
    {"max_value_bytes", max_value_bytes, METH_O, nullptr},
    {"max_value_items", max_value_items, METH_O, nullptr},
    {"flush_subtree_bytes", flush_subtree_bytes, METH_O, nullptr},
    {"config_to_dict", config_to_dict, METH_O, nullptr},
    {"config_host_dict", config_host_dict, METH_O, nullptr},
    {"serializer_max_depth", serializer_max_depth, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TestingFunctions registration(kMethods);

}  // namespace
}  // namespace vexa::testing
