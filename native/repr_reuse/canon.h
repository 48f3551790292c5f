// `Canon`: the interpreter facts that repr reuse compares against, gathered
// once per process (`preload`), and the checks of the running context.
//
// - The repr slot of classes with a Python-level `__repr__` (from a probe
//   class compiled from a fixed source), the default reprs of object, type
//   and functions, object's str slot, `__format__` and `__class__`
//   descriptor, the plain function call slot, the cell type.
// - The builtins a certified `__repr__` may call, `_thread` and its
//   `get_ident`, the field getter of named tuples, enum's property type and
//   its `__get__`, and the host package's audit module with its `classify`.
// - The trusted frame evaluator: only while the interpreter's default one
//   runs does following the bytecode say what a `__repr__` does.
//
// Contract: built and read with the interpreter lock held; read-only once
// built and never freed. `canon()` is null until a successful `preload`.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "python/ref.h"

namespace vexa::repr_reuse {

struct Canon {
  reprfunc python_repr_slot = nullptr;
  reprfunc python_str_slot = nullptr;
  reprfunc object_repr = nullptr;
  reprfunc type_repr = nullptr;
  reprfunc function_repr = nullptr;
  reprfunc object_str = nullptr;
  vectorcallfunc function_vectorcall = nullptr;
  PyTypeObject* cell_type = nullptr;
  PyObject* class_descriptor = nullptr;   // object.__dict__["__class__"]
  PyObject* format_descriptor = nullptr;  // object.__dict__["__format__"]
  PyObject* type_name_descriptor = nullptr;  // type.__dict__["__name__"]
  PyTypeObject* tuple_getter_type = nullptr;  // _collections._tuplegetter
  PyTypeObject* enum_property_type = nullptr;  // enum.property
  PyObject* enum_property_get = nullptr;       // enum.property.__get__

  py::Ref builtin_id, builtin_repr, builtin_str, builtin_type, builtin_ascii, builtin_len, builtin_isinstance,
      builtin_getattr;
  py::Ref thread_module, get_ident;
  py::Ref classify;

  // Interned names.
  py::Ref name_repr, name_class, name_format, name_id, name_get_ident, name_thread, name_py_repr, name_fget, name_str,
      name_name, name_value_repr, name_member_name, name_member_value, name_get, name_repr_builtin;
  // An exact str standing for text a property getter assembles (only its type matters).
  py::Ref some_text;

  // The builtin a certified code may call under `name`, or null.
  PyObject* builtin_named(std::string_view name) const;
};

// Reads the settings and, when reuse is on, builds the canonical state.
// False with an exception set only when the audit module raised while being
// loaded (that fails the import); a probe that does not match the
// interpreter just leaves reuse off.
[[nodiscard]] bool preload();

// The canonical state, or null before `preload` made it or when this
// interpreter cannot use it.
const Canon* canon();

// Whether the frame evaluator now installed is the interpreter's own.
[[nodiscard]] bool trusted_eval_frame();

// Whether a kept text needing `depth` nested reprs may stand in for a real
// repr here: enough recursion headroom, and no repr of a container in
// progress on this thread (a real repr could then print "[...]").
[[nodiscard]] bool context_ok(uint32_t depth);

}  // namespace vexa::repr_reuse
