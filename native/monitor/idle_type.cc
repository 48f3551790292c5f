/*
 * Defines the IdleMonitor heap type, whose four methods forward idle frame events to a shared
 * IdleFilter, and a process-wide slot holding at most one armed monitor. create_idle_monitor_type
 * must succeed before new_idle_monitor can make objects. Each object owns a heap-allocated
 * shared_ptr to the filter, freed in dealloc. register_callbacks installs an object's methods for
 * the six frame events of a sys.monitoring tool, with None where it has no method.
 * set_idle_monitor and take_idle_monitor move references into and out of the slot under
 * g_slot_mutex.
 */
#include "monitor/idle_type.h"

#include <mutex>

#include "core/invariant.h"
#include "module/functions.h"
#include "python/args.h"
#include "python/compat.h"
#include "python/errors.h"
#include "runtime/error_reporting.h"

namespace vexa {
namespace {

// PyObject_New runs no C++ constructors, so the filter is held through a pointer made with new and
// deleted in dealloc, not as a member.
struct IdleMonitorObject {
  PyObject_HEAD
  std::shared_ptr<IdleFilter>* filter;
};

// Set by the first successful create_idle_monitor_type; later calls leave it unchanged.
PyTypeObject* g_idle_monitor_type = nullptr;  // a strong reference, kept for the process

// IDLE_MONITOR. A plain pointer, not a `py::Ref`: a monitor still armed when
// the process ends is left to the interpreter, never released by a static
// destructor after finalisation.
std::mutex g_slot_mutex;
// Owned reference; null when no monitor is armed.
PyObject* g_idle_monitor = nullptr;

// Shared body of the four callbacks. parsed has room for three arguments, the most any spec lists.
// An exact positional call is copied straight in; anything else goes through parse_args. _retval
// is accepted but never read.
template <const py::ArgSpec& Spec>
PyObject* idle_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* parsed[3] = {nullptr, nullptr, nullptr};
  if (kwnames == nullptr && size_t(nargs) == Spec.names.size()) [[likely]] {
    for (Py_ssize_t i = 0; i < nargs; ++i) parsed[i] = args[i];
  } else if (!py::parse_args(Spec, args, nargs, kwnames, std::span(parsed, Spec.names.size()))) {
    return nullptr;
  }
  if (!PyCode_Check(parsed[0])) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'code' must be code, not %.200s", Spec.function,
                 Py_TYPE(parsed[0])->tp_name);
    return nullptr;
  }
  // PyLong_AsLong reports overflow as -1 with an error, which this test treats as negative; the
  // error is cleared so only the TypeError remains.
  if (!PyLong_Check(parsed[1]) || PyLong_AsLong(parsed[1]) < 0) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '_instruction_offset' must be a non-negative int",
                 Spec.function);
    return nullptr;
  }
  return py::entry_point([&] { return idle_monitor_filter(self)->idle_event(parsed[0]); });
}

constexpr py::ArgSpec kPyStart{"monitor_pystart", {"code", "_instruction_offset"}, 2};
constexpr py::ArgSpec kPyResume{"monitor_pyresume", {"code", "_instruction_offset"}, 2};
constexpr py::ArgSpec kPyReturn{"monitor_pyreturn", {"code", "_instruction_offset", "_retval"}, 3};
constexpr py::ArgSpec kPyYield{"monitor_pyyield", {"code", "_instruction_offset", "_retval"}, 3};

// No monitor_pyunwind or monitor_pythrow method exists, so register_callbacks installs None for
// those two events.
PyMethodDef kMethods[] = {
    {"monitor_pystart", VEXA_FASTCALL(idle_callback<kPyStart>), py::kFastKw,
     "monitor_pystart($self, code, _instruction_offset)\n--\n\n"},
    {"monitor_pyresume", VEXA_FASTCALL(idle_callback<kPyResume>), py::kFastKw,
     "monitor_pyresume($self, code, _instruction_offset)\n--\n\n"},
    {"monitor_pyreturn", VEXA_FASTCALL(idle_callback<kPyReturn>), py::kFastKw,
     "monitor_pyreturn($self, code, _instruction_offset, _retval)\n--\n\n"},
    {"monitor_pyyield", VEXA_FASTCALL(idle_callback<kPyYield>), py::kFastKw,
     "monitor_pyyield($self, code, _instruction_offset, _retval)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Deleting the pointer may destroy the filter if this was its last owner. Instances of a heap type
// hold a reference to their type, dropped after the memory is freed.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<IdleMonitorObject*>(self);
  delete object->filter;
  object->filter = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char kDoc[] =
    "The callbacks registered between sessions, sharing the ended session's\n`IdleFilter` so the monitor "
    "itself can be dropped. PY_UNWIND and PY_THROW\ncannot be disabled, so they get no callback: CPython "
    "then skips the call,\nand unwinding stays almost free without changing the tool's events (which\nwould "
    "make every code object re-check its instrumentation).";

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION keeps Python code from calling the class; objects come only from
// new_idle_monitor.
PyType_Spec kSpec = {
    "vexa._vexa.IdleMonitor", sizeof(IdleMonitorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, kSlots,
};

// (event attribute of sys.monitoring.events, callback method), in registration order.
constexpr std::pair<const char*, const char*> kFrameCallbacks[] = {
    {"PY_START", "monitor_pystart"},   {"PY_RETURN", "monitor_pyreturn"}, {"PY_UNWIND", "monitor_pyunwind"},
    {"PY_RESUME", "monitor_pyresume"}, {"PY_YIELD", "monitor_pyyield"},   {"PY_THROW", "monitor_pythrow"},
};

}  // namespace

// The returned type is the caller's reference; the global keeps its own extra one.
PyObject* create_idle_monitor_type(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &kSpec, nullptr);
  if (type != nullptr && g_idle_monitor_type == nullptr) {
    g_idle_monitor_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
  }
  return type;
}

PyObject* new_idle_monitor(std::shared_ptr<IdleFilter> filter) {
  if (g_idle_monitor_type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "IdleMonitor is not available in this module");
    return nullptr;
  }
  // On allocation failure the moved-in filter is released when the parameter goes out of scope.
  auto* object = PyObject_New(IdleMonitorObject, g_idle_monitor_type);
  if (object == nullptr) return nullptr;
  object->filter = new std::shared_ptr<IdleFilter>(std::move(filter));
  return reinterpret_cast<PyObject*>(object);
}

const std::shared_ptr<IdleFilter>& idle_monitor_filter(PyObject* idle_monitor) {
  return *reinterpret_cast<IdleMonitorObject*>(idle_monitor)->filter;
}

// The old monitor is released after the lock is dropped, so its deallocation never runs while the
// slot lock is held.
void set_idle_monitor(PyObject* monitor) {
  PyObject* previous;
  {
    std::lock_guard lock(g_slot_mutex);
    previous = std::exchange(g_idle_monitor, monitor);
  }
  Py_XDECREF(previous);
}

PyObject* take_idle_monitor() {
  std::lock_guard lock(g_slot_mutex);
  return std::exchange(g_idle_monitor, nullptr);
}

// Each lookup runs only if the one before succeeded, so the first failure leaves its exception set
// and register_callback null.
bool register_callbacks(PyObject* object, int tool_id) {
  py::Ref sys = py::Ref::steal(PyImport_ImportModule("sys"));
  py::Ref monitoring = sys ? py::Ref::steal(PyObject_GetAttrString(sys.get(), "monitoring")) : py::Ref();
  py::Ref events = monitoring ? py::Ref::steal(PyObject_GetAttrString(monitoring.get(), "events")) : py::Ref();
  py::Ref register_callback =
      events ? py::Ref::steal(PyObject_GetAttrString(monitoring.get(), "register_callback")) : py::Ref();
  if (!register_callback) return false;
  py::Ref tool = py::Ref::steal(PyLong_FromLong(tool_id));
  if (!tool) return false;
  for (const auto& [event_name, method] : kFrameCallbacks) {
    py::Ref event = py::Ref::steal(PyObject_GetAttrString(events.get(), event_name));
    if (!event) return false;
    PyObject* found = nullptr;
    // A missing method yields null with no error, which becomes None below.
    if (py::compat::get_optional_attr_string(object, method, &found) < 0) return false;
    py::Ref callback = found != nullptr ? py::Ref::steal(found) : py::Ref::none();
    // register_callback returns the callback it replaced; it is only checked for failure, then
    // released.
    py::Ref previous = py::Ref::steal(
        PyObject_CallFunctionObjArgs(register_callback.get(), tool.get(), event.get(), callback.get(), nullptr));
    if (!previous) return false;
  }
  return true;
}

namespace module_functions {

PyObject* vexa_tool_is_idle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"vexa_tool_is_idle", {}, 0};
  if (!py::parse_args(kSpec, args, nargs, kwnames, {})) return nullptr;
  std::lock_guard lock(g_slot_mutex);
  return PyBool_FromLong(g_idle_monitor != nullptr);
}

// Hands the slot's reference to the caller and empties the slot; None when nothing was armed.
PyObject* take_idle_monitor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"take_idle_monitor", {}, 0};
  if (!py::parse_args(kSpec, args, nargs, kwnames, {})) return nullptr;
  PyObject* monitor = vexa::take_idle_monitor();
  if (monitor == nullptr) Py_RETURN_NONE;
  return monitor;
}

}  // namespace module_functions
}  // namespace vexa
