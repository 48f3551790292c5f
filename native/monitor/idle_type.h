// The Python class `IdleMonitor`: the cheap callbacks that keep Vexa's
// monitoring tool armed between sessions, and the process-wide slot that
// holds the armed one (`IDLE_MONITOR`).
//
// An `IdleMonitor` shares the ended session's `IdleFilter`; it has no
// PY_UNWIND or PY_THROW callback (those events cannot be disabled, and
// without a callback CPython skips the call).
//
// Contract: needs the interpreter lock. The slot is behind its own lock,
// never held while Python code runs; it holds at most one monitor.
#pragma once

#include <Python.h>

#include <memory>

#include "monitor/idle_filter.h"

namespace vexa {

// Creates the class for `module` (a heap type) and remembers it as the class
// of the idle monitors `new_idle_monitor` makes; null with an exception set.
PyObject* create_idle_monitor_type(PyObject* module);

// A new `IdleMonitor` sharing `filter`; null with an exception set (also
// when this copy of the module never created the class).
PyObject* new_idle_monitor(std::shared_ptr<IdleFilter> filter);
// The filter of an `IdleMonitor` object.
const std::shared_ptr<IdleFilter>& idle_monitor_filter(PyObject* idle_monitor);

// The slot: takes ownership of `monitor` (a new reference), releasing the one
// stored before.
void set_idle_monitor(PyObject* monitor);
// Empties the slot; the stored monitor (a new reference) or null.
PyObject* take_idle_monitor();

// Registers `object`'s monitor_py* methods as the callbacks of `tool_id`'s
// six frame events (None for a method it lacks); false with an exception set.
bool register_callbacks(PyObject* object, int tool_id);

}  // namespace vexa
