// The Python class `IdleMonitor`: the cheap callbacks that keep Vexa's
// monitoring tool armed between sessions.
//
// Needs the interpreter lock.
#pragma once

#include <Python.h>

namespace vexa {

// Creates the class for `module` (a heap type); null with an exception set.
PyObject* create_idle_monitor_type(PyObject* module);

}  // namespace vexa
