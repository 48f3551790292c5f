/*
 * Matches a fast call's positional arguments and trailing keyword names against an ArgSpec's
 * ordered parameter names, leaving the borrowed objects in one output slot per name. Per-argument
 * converters then check a slot's type and copy its value, raising TypeError that names the
 * function and the parameter. Call parse_args first; arg_optional_str treats a null slot (absent
 * argument) like None.
 */
#include "python/args.h"

#include <cstring>

namespace vexa::py {
namespace {

// Returns false so that callers can write `return raise_type_error(...)`.
bool raise_type_error(const ArgSpec& spec, const char* name, const char* expected, PyObject* value) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", spec.function, name,
               expected, Py_TYPE(value)->tp_name);
  return false;
}

}  // namespace

bool parse_args(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<PyObject*> out) {
  const size_t count = spec.names.size();
  // Clearing every slot first lets a null slot mean "not given", which the duplicate and missing
  // checks below rely on.
  for (auto& slot : out) slot = nullptr;
  if (size_t(nargs) > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zd given)",
                 spec.function, count, count == 1 ? "" : "s", nargs);
    return false;
  }
  // The positional objects fill the first nargs slots in parameter order.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[size_t(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* key_text = PyUnicode_AsUTF8(key);
      if (key_text == nullptr) return false;
      size_t index = 0;
      for (const char* name : spec.names) {
        if (std::strcmp(name, key_text) == 0) break;
        ++index;
      }
      // An index equal to count means no name matched.
      if (index == count) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'",
                     spec.function, key_text);
        return false;
      }
      if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", spec.function,
                     key_text);
        return false;
      }
      // Keyword values follow the positional ones in args. For names (a, b, c) called as f(1,
      // c=3): nargs is 1, kwnames is ('c',), and c's slot 2 gets args[1].
      out[index] = args[nargs + k];
    }
  }
  size_t index = 0;
  for (const char* name : spec.names) {
    // Only the first `required` names are checked, so with required 1 and names (x, y), y may stay
    // null.
    if (index < spec.required && out[index] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", spec.function,
                   name, index + 1);
      return false;
    }
    ++index;
  }
  return true;
}

bool arg_bool(const ArgSpec& spec, const char* name, PyObject* value, bool& out) {
  if (!PyBool_Check(value)) return raise_type_error(spec, name, "bool", value);
  out = value == Py_True;
  return true;
}

bool str_to_utf8(PyObject* value, std::string& out) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  // The conversion's exception stays set here, unlike utf8_view, which clears it.
  if (text == nullptr) return false;
  out.assign(text, size_t(size));
  return true;
}

bool utf8_view(PyObject* value, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(text, size_t(size));
  return true;
}

bool arg_str(const ArgSpec& spec, const char* name, PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) return raise_type_error(spec, name, "str", value);
  return str_to_utf8(value, out);
}

bool arg_optional_str(const ArgSpec& spec, const char* name, PyObject* value,
                      std::optional<std::string>& out) {
  // An absent argument and an explicit None both leave the optional empty.
  if (value == nullptr || value == Py_None) {
    out.reset();
    return true;
  }
  std::string text;
  if (!arg_str(spec, name, value, text)) return false;
  out = std::move(text);
  return true;
}

bool arg_dict(const ArgSpec& spec, const char* name, PyObject* value) {
  if (!PyDict_Check(value)) return raise_type_error(spec, name, "dict", value);
  return true;
}

}  // namespace vexa::py
