// Argument parsing for fast-call functions and methods (positional or
// keyword), with the interpreter's own wording for mistakes.
//
// All functions need the interpreter lock. On failure they return false with
// TypeError set; the parsed objects are borrowed from the call.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "python/ref.h"

// A fast-call function in a method table (the table's type is PyCFunction).
#define VEXA_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

namespace vexa::py {

// The calling convention of every Python-visible function and method that
// takes arguments: positional or keyword, without an argument tuple.
inline constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

struct ArgSpec {
  const char* function;                     // "register_monitor"
  std::initializer_list<const char*> names;  // parameter names, in order
  size_t required;                          // how many leading names are required
};

// Fills `out` (one slot per name; null where an optional argument is absent).
bool parse_args(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::span<PyObject*> out);

// Conversions naming the argument on failure: "f() argument 'x' must be bool, not int".
bool arg_bool(const ArgSpec& spec, const char* name, PyObject* value, bool& out);
bool arg_str(const ArgSpec& spec, const char* name, PyObject* value, std::string& out);
bool arg_optional_str(const ArgSpec& spec, const char* name, PyObject* value,
                      std::optional<std::string>& out);
bool arg_dict(const ArgSpec& spec, const char* name, PyObject* value);

// UTF-8 text of a str object; false with an exception set (lone surrogates).
bool str_to_utf8(PyObject* value, std::string& out);

// The same as a view into the str's own UTF-8 cache (valid while the str
// lives); false, with the error cleared, when the text has no UTF-8 form.
bool utf8_view(PyObject* value, std::string_view& out);

}  // namespace vexa::py
