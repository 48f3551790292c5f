// The Python class `VexaMonitor`, a thin shell around `Monitor`.
//
// Needs the interpreter lock.
#pragma once

#include <Python.h>

#include <memory>

#include "monitor/monitor.h"

namespace vexa {

struct VexaMonitorObject {
  PyObject_HEAD
  Monitor* monitor;  // owned; never null once the object is handed out
};

// Creates the class for `module` (a heap type); null with an exception set.
PyObject* create_vexa_monitor_type(PyObject* module);
// The same under another "module.name" (the test-only module builds its
// own copy of the class).
PyObject* create_vexa_monitor_type_as(PyObject* module, const char* qualified_name);

// Wraps `monitor` in a new `VexaMonitor` object of the class stored in
// `type`; null with an exception set.
PyObject* wrap_monitor(PyTypeObject* type, std::unique_ptr<Monitor> monitor);

}  // namespace vexa
