// `register_monitor`: builds a `VexaMonitor` from the host package's
// arguments. Nothing is registered with the interpreter here; the host
// package makes the monitor the callback object of its monitoring tool.
#include <Python.h>

#include "module/functions.h"
#include "monitor/monitor_type.h"
#include "python/args.h"
#include "python/errors.h"

namespace vexa::module_functions {

// Takes the five arguments of `kSpec` and returns a new `VexaMonitor`, or null with the exception
// left by whichever step failed.
PyObject* register_monitor(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{
      "register_monitor", {"db_path", "config", "source", "one_trace_per_test", "name"}, 4};
  return py::entry_point([&]() -> PyObject* {
    PyObject* parsed[5];
    if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
    MonitorArgs monitor_args;
    // `config` is only checked to be a dict here; the other arguments are converted straight into
    // `monitor_args`. The checks stop at the first failure.
    if (!py::arg_str(kSpec, "db_path", parsed[0], monitor_args.db_path) ||
        !py::arg_dict(kSpec, "config", parsed[1]) ||
        !py::arg_str(kSpec, "source", parsed[2], monitor_args.source) ||
        !py::arg_bool(kSpec, "one_trace_per_test", parsed[3], monitor_args.one_trace_per_test) ||
        !py::arg_optional_str(kSpec, "name", parsed[4], monitor_args.name)) {
      return nullptr;
    }
    // The dict itself is kept in `config_dict` rather than converted.
    monitor_args.config_dict = py::Ref::borrow(parsed[1]);
    // The class is looked up on the module at call time, and a non-type attribute is rejected
    // before any monitor is built.
    py::Ref type = py::Ref::steal(PyObject_GetAttrString(module, "VexaMonitor"));
    if (!type) return nullptr;
    if (!PyType_Check(type.get())) {
      PyErr_SetString(PyExc_TypeError, "_vexa.VexaMonitor is not a class");
      return nullptr;
    }
    // A null monitor is returned to Python as a failure.
    std::unique_ptr<Monitor> monitor = Monitor::create(std::move(monitor_args));
    if (!monitor) return nullptr;
    return wrap_monitor(reinterpret_cast<PyTypeObject*>(type.get()), std::move(monitor));
  });
}

}  // namespace vexa::module_functions
