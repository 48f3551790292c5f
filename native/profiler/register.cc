// Entry points of the profile-hook tracer.
#include <Python.h>

#include "module/functions.h"
#include "profiler/profiler_type.h"
#include "python/args.h"
#include "python/errors.h"

namespace vexa {
namespace {

// A profile hook that does nothing: the cost of the hook mechanism alone.
int noop_profile(PyObject*, PyFrameObject*, int, PyObject*) { return 0; }

// The configuration's "threading" item: whether threads started later get
// the hook too. A missing or non-bool item means no.
bool threading_enabled(PyObject* config) {
  py::Ref key = py::Ref::steal(PyUnicode_FromString("threading"));
  if (!key) return false;
  py::Ref value = py::Ref::steal(PyObject_GetItem(config, key.get()));
  if (!value) {
    PyErr_Clear();
    return false;
  }
  return value.get() == Py_True;
}

}  // namespace

namespace module_functions {

PyObject* register_noop_profiler(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"register_noop_profiler", {}, 0};
  if (!py::parse_args(kSpec, args, nargs, kwnames, {})) return nullptr;
  PyEval_SetProfile(noop_profile, nullptr);
  Py_RETURN_NONE;
}

PyObject* register_profiler(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"register_profiler", {"profiler"}, 1};
  return py::entry_point([&]() -> PyObject* {
    PyObject* parsed[1];
    if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
    PyObject* host = parsed[0];
    if (!PyCallable_Check(host)) {
      PyErr_SetString(PyExc_TypeError, "profiler object is not callable");
      return nullptr;
    }
    PyTypeObject* type = vexa_profiler_type(module);
    if (type == nullptr) return nullptr;
    std::unique_ptr<Profiler> profiler = Profiler::create(host);
    if (!profiler) return nullptr;
    const py::Ref object = py::Ref::steal(wrap_profiler(type, std::move(profiler)));
    if (!object) return nullptr;
    if (PyObject_SetAttrString(host, "native_profiler", object.get()) < 0) return nullptr;
    // Every thread running now, this one included: a thread started before
    // the profiler is recorded from its next event on.
    PyEval_SetProfileAllThreads(profile_callback, object.get());
    if (PyErr_Occurred()) return nullptr;
    const py::Ref config = py::Ref::steal(PyObject_GetAttrString(host, "config"));
    if (!config) return nullptr;
    if (!threading_enabled(config.get())) Py_RETURN_NONE;
    const py::Ref threading = py::Ref::steal(PyImport_ImportModule("threading"));
    if (!threading) return nullptr;
    const py::Ref hook = py::Ref::steal(PyObject_GetAttrString(object.get(), "register_threading_profiler"));
    if (!hook) return nullptr;
    const py::Ref done = py::Ref::steal(PyObject_CallMethod(threading.get(), "setprofile", "O", hook.get()));
    if (!done) return nullptr;
    Py_RETURN_NONE;
  });
}

}  // namespace module_functions
}  // namespace vexa
