/*
 * Exposes a `Profiler` to Python as `VexaProfiler` and supplies the C profile function that feeds
 * it. Instances come only from `wrap_profiler`, since the type forbids instantiation from Python,
 * and `dealloc` deletes the owned `Profiler`. Getters and methods reach the profiler through
 * `profiler_of`, and most are wrapped in `py::entry_point`. `profile_callback` drops events
 * through a series of cheap checks before it reaches `Profiler::on_event`.
 * `register_threading_profiler` puts the same hook on threads started later.
 */
#include "profiler/profiler_type.h"

#include "core/container/writer_circuit.h"
#include "python/args.h"
#include "python/errors.h"
#include "runtime/context_gate.h"
#include "runtime/error_reporting.h"
#include "runtime/thread_hooks.h"

namespace vexa {
namespace {

// `profile_callback` compares against this to reject any hook object that is not a `VexaProfiler`;
// it stays null until `vexa_profiler_type` succeeds.
PyTypeObject* g_type = nullptr;  // created once, kept for the process

Profiler& profiler_of(PyObject* self) { return *reinterpret_cast<VexaProfilerObject*>(self)->profiler; }

PyObject* new_str(const std::string& text) { return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())); }

// Removes the calling thread's profile hook. The hook's object may be the
// last reference to the profiler running this very call: the caller keeps
// one of its own meanwhile.
void stop_profiling_current_thread() {
  // Fetched first so that an exception already pending in the program survives the hook's removal,
  // and `PyErr_Clear` below discards only what the removal itself raised.
  const py::Ref saved = py::fetch_exception();
  PyEval_SetProfile(nullptr, nullptr);
  PyErr_Clear();  // an audit hook may refuse; the hook then stays, and keeps answering 0
  py::restore_exception(saved);
}

// --- properties --------------------------------------------------------------

PyObject* get_trace_id(PyObject* self, void*) {
  return py::entry_point([&] { return new_str(profiler_of(self).trace_id()); });
}
PyObject* get_root_trace_id(PyObject* self, void*) {
  return py::entry_point([&] { return new_str(profiler_of(self).root_trace_id()); });
}
PyObject* get_panicked(PyObject* self, void*) { return PyBool_FromLong(profiler_of(self).panicked()); }
PyObject* get_flush_subtree_bytes(PyObject* self, void*) {
  // An empty threshold means segment flushing is off, which reaches Python as None.
  const auto bytes = profiler_of(self).flush_subtree_bytes();
  if (!bytes) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*bytes);
}
PyObject* get_code_metadata_cache_size(PyObject* self, void*) {
  return py::entry_point([&] { return PyLong_FromSize_t(profiler_of(self).code_metadata().size()); });
}

PyGetSetDef kGetSet[] = {
    {"flush_subtree_bytes", get_flush_subtree_bytes, nullptr,
     "Maximum buffered bytes before flushing a subtree. None means disabled.", nullptr},
    {"trace_id", get_trace_id, nullptr, nullptr, nullptr},
    {"root_trace_id", get_root_trace_id, nullptr, nullptr, nullptr},
    {"panicked", get_panicked, nullptr, "Whether a callback panicked and tracing stopped without a trace.", nullptr},
    {"code_metadata_cache_size", get_code_metadata_cache_size, nullptr,
     "Number of code objects the profiler has classified and kept.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- methods -----------------------------------------------------------------

PyObject* save(PyObject* self, PyObject*) {
  return py::entry_point([&]() -> PyObject* {
    if (!profiler_of(self).save()) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* build_trace(PyObject* self, PyObject*) {
  return py::entry_point([&] { return profiler_of(self).build_trace(); });
}

PyObject* release_repr_reuse(PyObject* self, PyObject*) {
  return py::entry_point([&]() -> PyObject* {
    profiler_of(self).release_repr_reuse();
    Py_RETURN_NONE;
  });
}

PyObject* stop(PyObject* self, PyObject*) {
  // The flag is set before the hook is removed, so every other thread sees `stopped()` at its next
  // event and removes its own hook; only the calling thread's hook goes now.
  profiler_of(self).stop();
  stop_profiling_current_thread();
  Py_RETURN_NONE;
}

constexpr py::ArgSpec kRegisterThreading{"register_threading_profiler", {"_frame", "_event", "_arg"}, 3};
PyObject* register_threading_profiler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* parsed[3];
  if (!py::parse_args(kRegisterThreading, args, nargs, kwnames, parsed)) return nullptr;
  // This runs as the Python-level profile function that `threading.setprofile` gave a new thread.
  // Once stopped, that function is removed and no native hook is installed.
  if (profiler_of(self).stopped()) {
    stop_profiling_current_thread();
  } else {
    // Replaces this method with the C hook bound to `self`; the hook keeps its own reference to
    // `self`.
    PyEval_SetProfile(profile_callback, self);
    if (PyErr_Occurred()) return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"save", save, METH_NOARGS,
     "save($self)\n--\n\nThis is called from Python code to trigger saving the trace. Used by\n"
     "`VexaProfiler.save`."},
    {"release_repr_reuse", release_repr_reuse, METH_NOARGS,
     "release_repr_reuse($self)\n--\n\nFree cached reprs once profiling has stopped (and the program objects\n"
     "their guards keep alive)."},
    {"build_trace", build_trace, METH_NOARGS,
     "build_trace($self)\n--\n\nThis is called from Python code to build the trace. Used by\n"
     "`VexaProfiler.upload_trace_in_thread`."},
    {"stop", stop, METH_NOARGS,
     "stop($self)\n--\n\nStop recording: the calling thread's hook is removed now, every other\n"
     "thread's at its next event, and threads started later get none. What was\n"
     "recorded can still be saved."},
    {"register_threading_profiler", VEXA_FASTCALL(register_threading_profiler), py::kFastKw,
     "register_threading_profiler($self, _frame, _event, _arg)\n--\n\n"
     "Install the native profile hook on the calling thread. `threading.setprofile`\n"
     "calls it at the first event of every thread started after the profiler;\n"
     "once tracing has stopped it removes the thread's hook instead."},
    {nullptr, nullptr, 0, nullptr},
};

void dealloc(PyObject* self) {
  // The type is read before `tp_free` and released last, because each instance of a heap type
  // holds a reference to its type.
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<VexaProfilerObject*>(self);
  // The `Profiler` destructor runs here with the interpreter lock held, as its contract needs.
  delete object->profiler;
  object->profiler = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "vexa._vexa.VexaProfiler",
    sizeof(VexaProfilerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

PyTypeObject* vexa_profiler_type(PyObject* module) {
  // A failed creation leaves `g_type` null, so a later call tries again.
  if (g_type == nullptr) {
    g_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kSpec, nullptr));
  }
  return g_type;
}

PyObject* wrap_profiler(PyTypeObject* type, std::unique_ptr<Profiler> profiler) {
  auto* object = PyObject_New(VexaProfilerObject, type);
  if (object == nullptr) return nullptr;
  // Ownership moves only once the allocation has succeeded; on failure the `unique_ptr` still
  // destroys the profiler.
  object->profiler = profiler.release();
  return reinterpret_cast<PyObject*>(object);
}

int profile_callback(PyObject* object, PyFrameObject* frame, int what, PyObject* arg) {
  // Every other event kind answers 0 at once.
  if (what != PyTrace_CALL && what != PyTrace_RETURN) return 0;
  if (thread_hooks::hooks_off()) return 0;
  if (writer_circuit_open()) return 0;
  // This check makes the cast in `profiler_of` valid.
  if (object == nullptr || Py_TYPE(object) != g_type) [[unlikely]] return 0;
  Profiler& profiler = profiler_of(object);
  if (profiler.stopped()) [[unlikely]] {
    // Removing the hook drops the hook's reference, which may be the last one; `hold` keeps the
    // profiler alive until this call returns.
    const py::Ref hold = py::Ref::borrow(object);  // the hook's own reference goes below
    stop_profiling_current_thread();
    return 0;
  }
  // `PyFrame_GetCode` returns a new reference, hence `steal`.
  const py::Ref code = py::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  ProfilerThreadState& state = profiler.thread_state();
  // A non-null `known` pointing at null means this thread already classified the code as excluded.
  const CodeEventMetadata* const* known = Profiler::known_code(state, code.get());
  // Code this thread knows as excluded costs this one lookup and nothing else.
  if (known != nullptr && *known == nullptr) return 0;
  // Another task's or thread's work while one unit of work is recorded.
  if (context_gate::closed()) [[unlikely]] return 0;
  // Taken only after the cheap exits, so skipped events cost no reference count change.
  const py::Ref hold = py::Ref::borrow(object);  // the hook's own reference may go while we run
  // If an internal invariant fails, the first lambda removes this thread's hook and the second
  // gives 0 as the answer, so the traced program carries on without an error from the tracer.
  return error_reporting::panic_boundary(
      profiler.panicked_flag(), [] { stop_profiling_current_thread(); }, [] { return 0; },
      [&] {
        return profiler.on_event(state, reinterpret_cast<PyObject*>(frame), code.get(), known,
                                 what == PyTrace_RETURN, arg);
      });
}

}  // namespace vexa
