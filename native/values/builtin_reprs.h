// The interpreter's four default reprs (objects, classes, Python functions,
// built-in functions and methods), reproduced without creating Python
// objects: the encoder writes them straight into its repr scratch text.
//
// `BuiltinReprs` is built once with the serializer state and read-only
// afterwards. Every function needs the interpreter lock.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "python/ref.h"

namespace vexa {

class ClassNameCache;

// How this interpreter's "%p" prints an address.
struct PointerFormat {
  const char* digits;   // lowercase or uppercase hex digit table
  unsigned min_digits;  // 1 or 16

  // Appends "0x" and the digits of `address`.
  void push(std::string& out, const void* address) const;
  // Writes the same into `out` (room for text::kHexPointerMaxSize bytes);
  // returns the count written.
  size_t format(char* out, const void* address) const;
};

struct BuiltinReprs {
  reprfunc object_repr = nullptr;
  reprfunc function_repr = nullptr;
  reprfunc cfunction_repr = nullptr;
  reprfunc type_repr = nullptr;
  // Absent when no candidate reproduces the interpreter's "%p" output; the
  // default reprs are then computed by the interpreter itself.
  std::optional<PointerFormat> pointer;

  // Remembers the repr slots and probes the pointer format. Never fails.
  static BuiltinReprs create();
};

enum class BuiltinReprOutcome {
  kNotBuiltin,  // the value's type has its own repr: ask the interpreter
  kWritten,     // appended to the text
  kFormatted,   // a name is not valid UTF-8: the text is a new str object
  kError,       // a Python exception is set
};

// Writes the default repr of `value` when its type's repr slot is one of the
// four remembered ones (and the pointer format is known). Runs no Python code.
// Class names are looked up in, and added to, `names`.
BuiltinReprOutcome write_builtin_repr(const BuiltinReprs& reprs, PyObject* value, std::string& out,
                                      py::Ref& formatted, ClassNameCache& names);

// Appends the default repr of `value` given its text up to the address
// ("<module.qualname object at ", as `ClassNameCache` keeps it).
void append_object_repr(const PointerFormat& pointer, PyObject* value, std::string_view prefix, std::string& out);

}  // namespace vexa
