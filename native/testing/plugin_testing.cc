// Test access to the monitor's plugin processors.
//
// This module carries its own copy of the native code, so a monitor of
// `vexa._vexa` must never be handed to it. Tests build the monitor here
// instead (`register_monitor`, the same constructor under this module's own
// `VexaMonitor` class), install processors into it, and drive its bound
// callbacks from a `sys.monitoring` tool as the host package does.
#include <Python.h>

#include "module/functions.h"
#include "monitor/monitor_type.h"
#include "python/args.h"
#include "python/compat.h"
#include "python/errors.h"
#include "selection/plugin_processor.h"
#include "testing/registry.h"
#include "values/serializer_state.h"

namespace vexa::testing {
namespace {

// This module's `VexaMonitor` class, created on first use; null with an
// exception set on failure.
PyObject* monitor_type(PyObject* module) {
  PyObject* found = nullptr;
  if (py::compat::get_optional_attr_string(module, "VexaMonitor", &found) < 0) return nullptr;
  if (found != nullptr) return found;
  py::Ref type = py::Ref::steal(create_vexa_monitor_type_as(module, "vexa._vexa_testing.VexaMonitor"));
  if (!type || PyModule_AddObjectRef(module, "VexaMonitor", type.get()) < 0) return nullptr;
  return type.release();
}

PyObject* register_monitor(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry_point([&]() -> PyObject* {
    py::Ref type = py::Ref::steal(monitor_type(module));
    if (!type) return nullptr;
    return module_functions::register_monitor(module, args, nargs, kwnames);
  });
}

bool text_item(PyObject* tuple, Py_ssize_t index, const char* what, std::string& out) {
  PyObject* item = PyTuple_GET_ITEM(tuple, index);
  if (!PyUnicode_Check(item)) {
    PyErr_Format(PyExc_TypeError, "%s must be a str, not %.200s", what, Py_TYPE(item)->tp_name);
    return false;
  }
  return py::str_to_utf8(item, out);
}

py::Ref optional_callable(PyObject* tuple, Py_ssize_t index) {
  PyObject* item = PyTuple_GET_ITEM(tuple, index);
  return item == Py_None ? py::Ref() : py::Ref::borrow(item);
}

// install_test_processors(monitor, [(co_name, path_fragment, call, process, label), ...])
PyObject* install_test_processors(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return py::entry_point([&]() -> PyObject* {
    if (nargs != 2) {
      PyErr_SetString(PyExc_TypeError, "install_test_processors() takes a monitor and a list of processors");
      return nullptr;
    }
    py::Ref type = py::Ref::steal(monitor_type(module));
    if (!type) return nullptr;
    if (!PyObject_TypeCheck(args[0], reinterpret_cast<PyTypeObject*>(type.get()))) {
      PyErr_SetString(PyExc_TypeError, "the monitor must come from vexa._vexa_testing.register_monitor");
      return nullptr;
    }
    py::Ref entries = py::Ref::steal(PySequence_Fast(args[1], "processors must be a sequence"));
    if (!entries) return nullptr;
    auto serializer = SerializerState::get();
    if (!serializer) return nullptr;
    PluginTable additions;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(entries.get()); ++i) {
      PyObject* entry = PySequence_Fast_GET_ITEM(entries.get(), i);
      if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 5) {
        PyErr_SetString(PyExc_TypeError,
                        "a processor is a tuple (co_name, path_fragment, call, process, label)");
        return nullptr;
      }
      std::string co_name, label;
      PluginProcessor::Options options;
      if (!text_item(entry, 0, "co_name", co_name) || !text_item(entry, 1, "path_fragment", options.path_fragment) ||
          !text_item(entry, 4, "label", label)) {
        return nullptr;
      }
      options.record_types.fill(label);
      options.matches = optional_callable(entry, 2);
      options.process = optional_callable(entry, 3);
      options.context = py::Ref::steal(PyDict_New());
      if (!options.context) return nullptr;
      options.serializer = serializer;
      additions[co_name].push_back(std::make_shared<PluginProcessor>(std::move(options)));
    }
    reinterpret_cast<VexaMonitorObject*>(args[0])->monitor->install_plugin_processors(additions);
    Py_RETURN_NONE;
  });
}

// disable_value_interning(monitor): every value of the monitor is written
// inline from now on, as after a full value table (benchmarks compare the two).
PyObject* disable_value_interning(PyObject* module, PyObject* monitor) {
  return py::entry_point([&]() -> PyObject* {
    py::Ref type = py::Ref::steal(monitor_type(module));
    if (!type) return nullptr;
    if (!PyObject_TypeCheck(monitor, reinterpret_cast<PyTypeObject*>(type.get()))) {
      PyErr_SetString(PyExc_TypeError, "the monitor must come from vexa._vexa_testing.register_monitor");
      return nullptr;
    }
    reinterpret_cast<VexaMonitorObject*>(monitor)->monitor->disable_value_interning();
    Py_RETURN_NONE;
  });
}

#define VEXA_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef kFunctions[] = {
    {"register_monitor", VEXA_FASTCALL(register_monitor), METH_FASTCALL | METH_KEYWORDS,
     "register_monitor(db_path, config, source, one_trace_per_test, name=None)\n--\n\n"
     "A monitor of this module, for tests that install processors into it."},
    {"install_test_processors", VEXA_FASTCALL(install_test_processors), METH_FASTCALL,
     "install_test_processors(monitor, processors)\n--\n\n"
     "Adds plugin processors, given as (co_name, path_fragment, call, process,\n"
     "label) tuples, to a monitor of this module. Install before recording."},
    {"disable_value_interning", disable_value_interning, METH_O,
     "disable_value_interning(monitor)\n--\n\n"
     "Writes every value of a monitor of this module inline from now on."},
    {nullptr, nullptr, 0, nullptr},
};

const TestingFunctions kRegistered(kFunctions);

}  // namespace
}  // namespace vexa::testing
