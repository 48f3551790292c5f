// Sessions on an armed tool: between two recordings the host package keeps
// Vexa's monitoring tool claimed and its events on, with the cheap callbacks
// of an `IdleMonitor`, so that the next session need not switch the tool's
// events on again (which makes every code object re-check its
// instrumentation).
#include <Python.h>

#include "core/container/writer_circuit.h"
#include "monitor/idle_type.h"
#include "monitor/monitor.h"
#include "python/errors.h"

namespace vexa {
namespace {

// All events off, callbacks cleared, the identifier freed (when every
// callback could be cleared), events restarted. Errors are dropped; the
// caller's pending exception is kept.
void tear_down_tool(int tool_id) {
  const py::Ref saved = py::fetch_exception();
  py::Ref sys = py::Ref::steal(PyImport_ImportModule("sys"));
  py::Ref monitoring = sys ? py::Ref::steal(PyObject_GetAttrString(sys.get(), "monitoring")) : py::Ref();
  if (monitoring) {
    py::Ref ignored = py::Ref::steal(PyObject_CallMethod(monitoring.get(), "set_events", "ii", tool_id, 0));
    PyErr_Clear();
    py::Ref events = py::Ref::steal(PyObject_GetAttrString(monitoring.get(), "events"));
    bool cleared = bool(events);
    for (const char* name : {"PY_START", "PY_RETURN", "PY_UNWIND", "PY_RESUME", "PY_YIELD", "PY_THROW"}) {
      if (!cleared) break;
      py::Ref event = py::Ref::steal(PyObject_GetAttrString(events.get(), name));
      ignored = event ? py::Ref::steal(PyObject_CallMethod(monitoring.get(), "register_callback", "iOO", tool_id,
                                                          event.get(), Py_None))
                      : py::Ref();
      cleared = bool(ignored);
    }
    PyErr_Clear();
    if (cleared) {
      ignored = py::Ref::steal(PyObject_CallMethod(monitoring.get(), "free_tool_id", "i", tool_id));
      PyErr_Clear();
    }
    ignored = py::Ref::steal(PyObject_CallMethod(monitoring.get(), "restart_events", nullptr));
  }
  PyErr_Clear();
  py::restore_exception(saved);
}

bool restart_events() {
  py::Ref sys = py::Ref::steal(PyImport_ImportModule("sys"));
  py::Ref monitoring = sys ? py::Ref::steal(PyObject_GetAttrString(sys.get(), "monitoring")) : py::Ref();
  if (!monitoring) return false;
  return bool(py::Ref::steal(PyObject_CallMethod(monitoring.get(), "restart_events", nullptr)));
}

}  // namespace

[[gnu::noinline]] PyObject* Monitor::idle_result(PyObject* code, EventKind kind) {
  if (kind == EventKind::kUnwind || kind == EventKind::kThrow) Py_RETURN_NONE;
  return idle_filter_->idle_event(code);
}

bool Monitor::callbacks_in_flight() {
  std::lock_guard lock(thread_states_mutex_);
  for (const auto& [number, state] : thread_states_) {
    if (state->callbacks_in_flight != 0) return true;
  }
  return false;
}

bool Monitor::end_session(int tool_id) {
  if (line_events_ || !trace_point_targets_.empty() || panicked()) return false;
  // The single step at which the session ends: callbacks entering from here
  // on answer as idle callbacks.
  idle_mode_.store(true, std::memory_order_seq_cst);
  assignment_owner_.set_live(false);
  // A callback still inside (its thread let go of the interpreter lock) may
  // record after the switch; locations switched off for reasons the idle
  // filter cannot see would stay off; a broken writer must stop everything.
  if (callbacks_in_flight() || disabled_for_session_.load(std::memory_order_acquire) || writer_circuit_open()) {
    return false;
  }
  py::Ref idle = py::Ref::steal(new_idle_monitor(idle_filter_));
  if (!idle || !register_callbacks(idle.get(), tool_id)) {
    PyErr_Clear();
    return false;
  }
  set_idle_monitor(idle.release());
  return true;
}

bool Monitor::begin_session(PyObject* self, int tool_id) {
  py::Ref idle = py::Ref::steal(take_idle_monitor());
  if (!idle) {
    PyErr_SetString(PyExc_RuntimeError, "Vexa's monitoring tool is not idle");
    return false;
  }
  idle_mode_.store(true, std::memory_order_seq_cst);
  if (!register_callbacks(self, tool_id)) {
    tear_down_tool(tool_id);
    return false;
  }
  // Locations the idle callbacks switched off stay off in this session too,
  // unless one of them is code this session would record, or the two
  // sessions select code differently.
  const bool idle_disabled = idle_monitor_filter(idle.get())->take_disabled_recordable();
  const bool own_disabled = idle_filter_->take_disabled_recordable();
  if (idle_disabled || own_disabled || !idle_filter_->same_patterns(*idle_monitor_filter(idle.get()))) {
    if (!restart_events()) {
      tear_down_tool(tool_id);
      return false;
    }
  }
  assignment_owner_.set_live(true);
  idle_mode_.store(false, std::memory_order_release);
  return true;
}

}  // namespace vexa
