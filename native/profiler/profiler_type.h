// The Python class `VexaProfiler`, a thin shell around `Profiler`, and the C
// profile function installed with `PyEval_SetProfile`.
//
// The class is not a module attribute: it is created the first time
// `register_profiler` builds a profiler. Needs the interpreter lock.
#pragma once

#include <Python.h>

#include <memory>

#include "profiler/profiler.h"

namespace vexa {

struct VexaProfilerObject {
  PyObject_HEAD
  Profiler* profiler;
};

// The class, created on first use with `module` as its module; a borrowed
// reference kept for the process, or null with an exception set.
PyTypeObject* vexa_profiler_type(PyObject* module);

// A new `VexaProfiler` owning `profiler`; null with an exception set.
PyObject* wrap_profiler(PyTypeObject* type, std::unique_ptr<Profiler> profiler);

// The profile function: `object` is the `VexaProfiler` the hook was
// installed with.
int profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);

}  // namespace vexa
