// Qualified names of frames: the module name (from the frame's globals)
// and the code's `co_qualname`, with a search through the frame's
// surroundings for interpreters whose code objects have no `co_qualname`.
//
// Contract: needs the interpreter lock. Functions returning bool fail with
// a Python exception set; an absent answer is an empty `out` with no
// exception. Results are new references.
#pragma once

#include <Python.h>

#include "python/ref.h"

namespace vexa {

// "module.qualname" (each part through str()), or absent.
bool get_qualname(PyObject* frame, py::Ref& out);

// The search used when `co_qualname` is missing: the module code, the
// caller's locals, `self` and `cls`, a class body's `__qualname__`, the
// globals. Errors after the name is read make the answer absent.
bool get_qualname_inner(PyObject* frame, PyObject* code, py::Ref& out);

// `module_name_from_globals(frame.f_globals)`; null with an exception set
// when the globals cannot be read.
py::Ref get_qualname_module(PyObject* frame);

// `globals["__name__"]`, or the string "<unknown>" when there is none or
// the lookup fails; never fails itself (null only when out of memory).
py::Ref module_name_from_globals(PyObject* globals);

}  // namespace vexa
