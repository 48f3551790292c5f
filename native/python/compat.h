// Small stand-ins for interpreter interfaces newer than the oldest supported
// interpreter (3.12). Each is used only through this header so that 3.14,
// which has the real functions, compiles against them directly.
//
// All functions need the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vexa::py::compat {

// Whether the interpreter is shutting down.
inline bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// The exact dict's version tag, which every change of the dict replaces
// with one never used before (so a new dict at a freed one's address does
// not match either); 0 where the interpreter no longer keeps one (3.14 on).
// Deprecated for programs since 3.12, still maintained through 3.13.
inline uint64_t dict_version(PyObject* dict) {
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
#else
  (void)dict;
  return 0;
#endif
}

// Looks `key` up in `dict`: 1 with a new reference in *result, 0 when absent
// (*result null), -1 with an exception set.
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyDict_GetItemRef(dict, key, result);
#else
  PyObject* item = PyDict_GetItemWithError(dict, key);
  if (item != nullptr) {
    Py_INCREF(item);
    *result = item;
    return 1;
  }
  *result = nullptr;
  return PyErr_Occurred() ? -1 : 0;
#endif
}

inline int dict_get_item_string_ref(PyObject* dict, const char* key, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyDict_GetItemStringRef(dict, key, result);
#else
  PyObject* key_object = PyUnicode_FromString(key);
  if (key_object == nullptr) {
    *result = nullptr;
    return -1;
  }
  const int found = dict_get_item_ref(dict, key_object, result);
  Py_DECREF(key_object);
  return found;
#endif
}

// Reads an attribute: 1 with a new reference, 0 when missing (no exception),
// -1 with an exception set.
inline int get_optional_attr_string(PyObject* object, const char* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttrString(object, name, result);
#else
  *result = PyObject_GetAttrString(object, name);
  if (*result != nullptr) return 1;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
#endif
}

// Same with a str name.
inline int get_optional_attr(PyObject* object, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(object, name, result);
#else
  *result = PyObject_GetAttr(object, name);
  if (*result != nullptr) return 1;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
#endif
}

// Looks `name` up along the type's MRO without calling any descriptor:
// a borrowed reference, or null when absent (no exception set).
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
  return _PyType_Lookup(type, name);
}

}  // namespace vexa::py::compat
