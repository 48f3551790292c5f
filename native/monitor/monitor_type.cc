/*
 * Exposes a C++ `Monitor` to Python as the heap type `VexaMonitor`, each instance holding one
 * owned `Monitor` pointer. Read-only getters report monitor state. Methods parse vectorcall
 * arguments and forward to the monitor. The monitoring callbacks first check the code object and
 * offset, then run the monitor's event path inside a panic boundary whose recovery disables
 * events. Python code cannot instantiate the class: objects come from `wrap_monitor`, and
 * `dealloc` deletes the monitor.
 */
#include "monitor/monitor_type.h"

#include "python/args.h"
#include "runtime/error_reporting.h"
#include "python/errors.h"
#include "core/container/writer_circuit.h"

namespace vexa {
namespace {

// Casts without a type check. Every caller is a slot or method of this class, so `self` is a
// `VexaMonitorObject` whose `monitor` was set by `wrap_monitor`.
Monitor& monitor_of(PyObject* self) { return *reinterpret_cast<VexaMonitorObject*>(self)->monitor; }

PyObject* new_str(const std::string& text) {
  // Passes the explicit length, so embedded NUL bytes are kept. Returns null with an exception set
  // when the bytes are not valid UTF-8.
  return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
}

// --- properties --------------------------------------------------------------

PyObject* get_tool_id(PyObject*, void*) { return PyLong_FromLong(Monitor::kToolId); }
PyObject* get_line_events(PyObject* self, void*) { return PyBool_FromLong(monitor_of(self).line_events()); }
// An empty optional means size-triggered flushing is off and maps to None; otherwise the byte
// limit is returned as an unsigned int.
PyObject* get_flush_subtree_bytes(PyObject* self, void*) {
  const auto bytes = monitor_of(self).flush_subtree_bytes();
  if (!bytes) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*bytes);
}
PyObject* get_trace_id(PyObject* self, void*) {
  return py::entry_point([&] { return new_str(monitor_of(self).trace_id()); });
}
PyObject* get_root_trace_id(PyObject* self, void*) {
  return py::entry_point([&] { return new_str(monitor_of(self).root_trace_id()); });
}
PyObject* get_panicked(PyObject* self, void*) { return PyBool_FromLong(monitor_of(self).panicked()); }
PyObject* get_active(PyObject* self, void*) { return PyBool_FromLong(monitor_of(self).active()); }
// Reads the process-wide writer circuit rather than anything in this monitor, so `self` is unused.
PyObject* get_writer_circuit_open(PyObject*, void*) { return PyBool_FromLong(writer_circuit_open()); }
PyObject* get_has_trace_points(PyObject* self, void*) {
  return PyBool_FromLong(monitor_of(self).has_trace_points());
}
PyObject* get_code_metadata_cache_size(PyObject* self, void*) {
  return py::entry_point([&] { return PyLong_FromSize_t(monitor_of(self).code_metadata().size()); });
}
PyObject* get_full_code_metadata_cache_size(PyObject* self, void*) {
  return py::entry_point([&] { return PyLong_FromSize_t(monitor_of(self).code_metadata().full_size()); });
}
PyObject* get_python_serializer_code_paths(PyObject* self, void*) {
  return py::entry_point([&]() -> PyObject* {
    // The list starts empty and grows by appending. If any step fails, the partial list is dropped
    // by its `Ref` and null is returned with the exception set.
    py::Ref list = py::Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& path : monitor_of(self).code_metadata().python_serializer_code_paths()) {
      py::Ref text = py::Ref::steal(new_str(path));
      // `PyList_Append` takes its own reference, so the temporary string is released by `text` at
      // the end of each iteration.
      if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
    }
    // Hands the list's reference to the caller instead of letting `Ref` drop it.
    return list.release();
  });
}

// Every attribute is read-only (no setter). The all-null entry is the sentinel CPython needs to
// find the table's end.
PyGetSetDef kGetSet[] = {
    {"tool_id", get_tool_id, nullptr, nullptr, nullptr},
    {"line_events", get_line_events, nullptr, nullptr, nullptr},
    {"flush_subtree_bytes", get_flush_subtree_bytes, nullptr,
     "Maximum buffered bytes before flushing a subtree. None means disabled.", nullptr},
    {"trace_id", get_trace_id, nullptr, nullptr, nullptr},
    {"root_trace_id", get_root_trace_id, nullptr, nullptr, nullptr},
    {"panicked", get_panicked, nullptr,
     "Whether a callback panicked and tracing stopped without a trace.", nullptr},
    {"active", get_active, nullptr, nullptr, nullptr},
    {"writer_circuit_open", get_writer_circuit_open, nullptr, nullptr, nullptr},
    {"has_trace_points", get_has_trace_points, nullptr,
     "Whether at least one ``trace_points.on_return`` target is\nconfigured. Used by "
     "``activate_monitoring`` to decide whether to\nspawn the daemon save worker \xe2\x80\x94 "
     "there's no point spinning the\nworker if no trace point can ever fire.",
     nullptr},
    {"code_metadata_cache_size", get_code_metadata_cache_size, nullptr,
     "Number of strongly-held code objects in the session metadata cache.\nUseful for "
     "validating that repeated events hit the same cache entry.",
     nullptr},
    {"full_code_metadata_cache_size", get_full_code_metadata_cache_size, nullptr,
     "Number of entries that need full frame metadata rather than only an\nexcluded-code "
     "identity marker.",
     nullptr},
    {"_python_serializer_code_paths", get_python_serializer_code_paths, nullptr,
     "Paths for code objects whose values needed msgpack's default hook,\nwhich used to route "
     "their frames through the Python serializer. This\nscans cached metadata only when "
     "requested; the event path records it.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- methods -----------------------------------------------------------------

constexpr py::ArgSpec kSetActive{"set_active", {"value"}, 1};
// Turning the monitor off first writes its own assignments. Turning it on skips that write.
PyObject* set_active(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry_point([&]() -> PyObject* {
    PyObject* parsed[1];
    bool value = false;
    if (!py::parse_args(kSetActive, args, nargs, kwnames, parsed) ||
        !py::arg_bool(kSetActive, "value", parsed[0], value)) {
      return nullptr;
    }
    Monitor& monitor = monitor_of(self);
    // For example, `set_active(False)` whose write fails returns null and leaves the monitor
    // active, because `monitor.set_active` is never reached.
    if (!value && !monitor.write_own_assignments()) return nullptr;
    monitor.set_active(value);
    Py_RETURN_NONE;
  });
}

constexpr py::ArgSpec kSetTimestamp{"set_timestamp", {"value"}, 1};
PyObject* set_timestamp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry_point([&]() -> PyObject* {
    PyObject* parsed[1];
    if (!py::parse_args(kSetTimestamp, args, nargs, kwnames, parsed)) return nullptr;
    // Accepts floats and any object convertible by `PyFloat_AsDouble`. Because -1.0 is also a
    // valid timestamp, `PyErr_Occurred` is what tells a failure apart. The conversion error is
    // then replaced by a TypeError naming the argument's type.
    const double value = PyFloat_AsDouble(parsed[0]);
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError, "set_timestamp() argument 'value' must be a number, not %.200s",
                   Py_TYPE(parsed[0])->tp_name);
      return nullptr;
    }
    // A false result from the monitor is passed on to Python as a failure.
    if (!monitor_of(self).set_timestamp(value)) return nullptr;
    Py_RETURN_NONE;
  });
}

constexpr py::ArgSpec kEndSession{"end_session", {"tool_id"}, 1};
constexpr py::ArgSpec kBeginSession{"begin_session", {"tool_id"}, 1};
// The tool identifier argument of a session method; false with TypeError set.
bool tool_id_arg(const py::ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, int& out) {
  PyObject* parsed[1];
  if (!py::parse_args(spec, args, nargs, kwnames, parsed)) return false;
  const long value = PyLong_Check(parsed[0]) ? PyLong_AsLong(parsed[0]) : -1;
  if (value < 0 || value > 255) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument 'tool_id' must be a tool identifier (an int from 0 to 255)",
                 spec.function);
    return false;
  }
  out = int(value);
  return true;
}
PyObject* end_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry_point([&]() -> PyObject* {
    int tool_id = 0;
    if (!tool_id_arg(kEndSession, args, nargs, kwnames, tool_id)) return nullptr;
    // Returns a Python bool rather than raising: False tells the caller to tear the session down
    // itself.
    return PyBool_FromLong(monitor_of(self).end_session(tool_id));
  });
}
PyObject* begin_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry_point([&]() -> PyObject* {
    int tool_id = 0;
    if (!tool_id_arg(kBeginSession, args, nargs, kwnames, tool_id)) return nullptr;
    // Passes `self` so the monitor can register this very object as the tool's callbacks again.
    if (!monitor_of(self).begin_session(self, tool_id)) return nullptr;
    Py_RETURN_NONE;
  });
}

// `METH_NOARGS` supplies an unused second argument.
PyObject* save(PyObject* self, PyObject*) {
  return py::entry_point([&]() -> PyObject* {
    if (!monitor_of(self).save()) return nullptr;
    Py_RETURN_NONE;
  });
}
PyObject* build_trace(PyObject* self, PyObject*) {
  return py::entry_point([&] { return monitor_of(self).build_trace(); });
}

// The monitoring callbacks: argument checks, then the event path inside the
// panic boundary, so a failed invariant stops tracing instead of reaching
// the program.
template <const py::ArgSpec& Spec, EventKind Kind>
PyObject* event_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The interpreter passes every argument by position: they are read where
  // it put them (copied out, two of them were read as one wider word across
  // the interpreter's separate writes, which stalls).
  PyObject* parsed_storage[3] = {nullptr, nullptr, nullptr};
  // Fast path: with no keywords and exactly one positional argument per spec name, the
  // interpreter's own array is read in place. Otherwise the arguments are parsed into local
  // storage, which holds up to three entries.
  PyObject* const* parsed = args;
  if (kwnames != nullptr || size_t(nargs) != Spec.names.size()) [[unlikely]] {
    if (!py::parse_args(Spec, args, nargs, kwnames, std::span(parsed_storage, Spec.names.size()))) return nullptr;
    parsed = parsed_storage;
  }
  if (!PyCode_Check(parsed[0])) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'code' must be code, not %.200s", Spec.function,
                 Py_TYPE(parsed[0])->tp_name);
    return nullptr;
  }
  // Offsets are small ints: read in place, without a conversion call.
  PyObject* offset_object = parsed[1];
  // Exact, compact ints are read directly with the unstable API, avoiding a conversion call. Int
  // subclasses and larger ints go through `PyLong_AsLong`. Any non-int becomes -1.
  const long offset =
      PyLong_CheckExact(offset_object) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(offset_object))
          ? long(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(offset_object)))
          : PyLong_Check(offset_object) ? PyLong_AsLong(offset_object) : -1;
  // The upper bound keeps `int(offset)` exact. A -1 from a non-int or an overflow is cleared and
  // reported as a TypeError naming the spec's second parameter, such as `_instruction_offset` or
  // `instruction_offset`.
  if (offset < 0 || offset > INT32_MAX) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a non-negative int", Spec.function,
                 *(Spec.names.begin() + 1));
    return nullptr;
  }
  Monitor& monitor = monitor_of(self);
  // The lambdas passed are, in order: one that disables the monitor's events, one that answers
  // None, and the event body itself.
  return error_reporting::panic_boundary(
      monitor.panicked_flag(), [&] { monitor.disable_events(); }, [] { Py_RETURN_NONE; },
      [&]() -> PyObject* {
        // Three-name specs pass their third argument (a return value or an exception); start and
        // resume pass None. The offset reaches the monitor only for unwind events; every other
        // kind gets -1.
        return monitor.on_event(parsed[0], Kind, Spec.names.size() > 2 ? parsed[2] : Py_None,
                                Kind == EventKind::kUnwind ? int(offset) : -1);
      });
}

// The instruction callback (line events): the same argument checks, then
// the instruction path inside the panic boundary.
template <const py::ArgSpec& Spec>
PyObject* instruction_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* parsed[2] = {nullptr, nullptr};
  // Same fast path as the event callbacks, specialised for exactly two positional arguments.
  if (kwnames == nullptr && nargs == 2) [[likely]] {
    parsed[0] = args[0];
    parsed[1] = args[1];
  } else if (!py::parse_args(Spec, args, nargs, kwnames, parsed)) {
    return nullptr;
  }
  if (!PyCode_Check(parsed[0])) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'code' must be code, not %.200s", Spec.function,
                 Py_TYPE(parsed[0])->tp_name);
    return nullptr;
  }
  // Unlike the event callbacks, there is no compact-int shortcut here; every offset goes through
  // `PyLong_AsLong`.
  const long offset = PyLong_Check(parsed[1]) ? PyLong_AsLong(parsed[1]) : -1;
  if (offset < 0 || offset > INT32_MAX) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s() argument 'instruction_offset' must be a non-negative int", Spec.function);
    return nullptr;
  }
  Monitor& monitor = monitor_of(self);
  return error_reporting::panic_boundary(
      monitor.panicked_flag(), [&] { monitor.disable_events(); }, [] { Py_RETURN_NONE; },
      [&]() -> PyObject* { return monitor.on_instruction(parsed[0], int(offset)); });
}

// Each spec gives the function name used in messages and the parameter names. A leading underscore
// marks an offset that is validated but, as `event_callback` shows, not forwarded.
constexpr py::ArgSpec kPyStart{"monitor_pystart", {"code", "_instruction_offset"}, 2};
constexpr py::ArgSpec kPyReturn{"monitor_pyreturn", {"code", "_instruction_offset", "retval"}, 3};
constexpr py::ArgSpec kPyUnwind{"monitor_pyunwind", {"code", "instruction_offset", "exception"}, 3};
constexpr py::ArgSpec kPyResume{"monitor_pyresume", {"code", "_instruction_offset"}, 2};
constexpr py::ArgSpec kPyYield{"monitor_pyyield", {"code", "_instruction_offset", "retval"}, 3};
constexpr py::ArgSpec kPyThrow{"monitor_pythrow", {"code", "_instruction_offset", "exception"}, 3};
constexpr py::ArgSpec kInstruction{"monitor_instruction", {"code", "instruction_offset"}, 2};


// Each event method is an instantiation of one callback template, binding a spec to an
// `EventKind`. The `name(sig)\n--\n\n` docstring prefix is CPython's text-signature form, which
// `inspect` reads.
PyMethodDef kMethods[] = {
    {"set_active", VEXA_FASTCALL(set_active), py::kFastKw, "set_active($self, value)\n--\n\n"},
    {"set_timestamp", VEXA_FASTCALL(set_timestamp), py::kFastKw, "set_timestamp($self, value)\n--\n\n"},
    {"end_session", VEXA_FASTCALL(end_session), py::kFastKw,
     "end_session($self, tool_id)\n--\n\n"
     "End the session, keeping Vexa's tool armed with idle callbacks.\n\nReturns false when that "
     "would not be sound; the caller then tears the\nsession down as before. Like "
     "`set_events(tool, 0)` there, the switch\nto idle mode is the single step at which the "
     "session ends."},
    {"begin_session", VEXA_FASTCALL(begin_session), py::kFastKw,
     "begin_session($self, tool_id)\n--\n\n"
     "Start the session on the tool Vexa kept armed. Restarts events unless\nevery location "
     "disabled between sessions is one this monitor would\ndisable too."},
    {"save", save, METH_NOARGS, "save($self)\n--\n\n"},
    {"build_trace", build_trace, METH_NOARGS, "build_trace($self)\n--\n\n"},
    {"monitor_pystart", VEXA_FASTCALL((event_callback<kPyStart, EventKind::kCall>)), py::kFastKw,
     "monitor_pystart($self, code, _instruction_offset)\n--\n\n"},
    {"monitor_pyreturn", VEXA_FASTCALL((event_callback<kPyReturn, EventKind::kReturn>)), py::kFastKw,
     "monitor_pyreturn($self, code, _instruction_offset, retval)\n--\n\n"},
    {"monitor_pyunwind", VEXA_FASTCALL((event_callback<kPyUnwind, EventKind::kUnwind>)), py::kFastKw,
     "monitor_pyunwind($self, code, instruction_offset, exception)\n--\n\n"},
    {"monitor_pyresume", VEXA_FASTCALL((event_callback<kPyResume, EventKind::kResume>)), py::kFastKw,
     "monitor_pyresume($self, code, _instruction_offset)\n--\n\n"},
    {"monitor_pyyield", VEXA_FASTCALL((event_callback<kPyYield, EventKind::kYield>)), py::kFastKw,
     "monitor_pyyield($self, code, _instruction_offset, retval)\n--\n\n"},
    {"monitor_pythrow", VEXA_FASTCALL((event_callback<kPyThrow, EventKind::kThrow>)), py::kFastKw,
     "monitor_pythrow($self, code, _instruction_offset, exception)\n--\n\n"},
    {"monitor_instruction", VEXA_FASTCALL(instruction_callback<kInstruction>), py::kFastKw,
     "monitor_instruction($self, code, instruction_offset)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// --- type slots --------------------------------------------------------------

int traverse(PyObject* self, visitproc visit, void* arg) {
  // Only the type is visited, as a heap type's instances hold a reference to it. The monitor is a
  // C++ object and is not visited.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

void dealloc(PyObject* self) {
  // The type is read before the object is freed, because `self` is invalid after `tp_free`.
  PyTypeObject* type = Py_TYPE(self);
  // Untracks first, so the collector never sees an object that is being torn down.
  PyObject_GC_UnTrack(self);
  auto* object = reinterpret_cast<VexaMonitorObject*>(self);
  delete object->monitor;
  object->monitor = nullptr;
  type->tp_free(self);
  // Drops the type reference held by the instance, last because `tp_free` still needs the type.
  Py_DECREF(type);
}

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// `Py_TPFLAGS_DISALLOW_INSTANTIATION` stops Python code from calling the class, so every instance
// comes from `wrap_monitor` with a monitor set. `Py_TPFLAGS_IMMUTABLETYPE` forbids setting
// attributes on the class.
PyType_Spec kSpec = {
    "vexa._vexa.VexaMonitor",
    sizeof(VexaMonitorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

PyObject* create_vexa_monitor_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &kSpec, nullptr); }

PyObject* create_vexa_monitor_type_as(PyObject* module, const char* qualified_name) {
  // Copies `kSpec` and replaces only the name, so the shared spec keeps the default name and both
  // classes use the same slot table.
  PyType_Spec spec = kSpec;
  spec.name = qualified_name;
  return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

PyObject* wrap_monitor(PyTypeObject* type, std::unique_ptr<Monitor> monitor) {
  // The `unique_ptr` still owns the monitor here, so if allocation fails the monitor is destroyed
  // when `monitor` goes out of scope.
  auto* object = PyObject_GC_New(VexaMonitorObject, type);
  if (object == nullptr) return nullptr;
  object->monitor = monitor.release();
  // Tracked only after `monitor` is set, so the collector never sees the object without its
  // monitor.
  PyObject_GC_Track(object);
  return reinterpret_cast<PyObject*>(object);
}

}  // namespace vexa
