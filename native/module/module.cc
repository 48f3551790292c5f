// The extension module `vexa._vexa`: multi-phase initialisation, and the
// seventeen attributes in the order the host package and its tests rely on.
#include <Python.h>

#include "core/container/writer_circuit.h"
#include "module/functions.h"
#include "monitor/idle_type.h"
#include "monitor/monitor_type.h"
#include "python/args.h"
#include "python/gil.h"
#include "python/ref.h"
#include "repr_reuse/startup.h"
#include "runtime/writer_fork_hooks.h"

namespace vexa {
namespace {


namespace mf = module_functions;

// Each docstring opens with "name(signature)\n--\n\n", the form from which CPython derives
// __text_signature__ for inspect.signature and help. Only the text after the blank line is the
// visible docstring, so a changed parameter list needs that first line changed too.
PyMethodDef kVexaToolIsIdle = {
    "vexa_tool_is_idle", VEXA_FASTCALL(mf::vexa_tool_is_idle), py::kFastKw,
    "vexa_tool_is_idle()\n--\n\nWhether Vexa holds its tool ID only to stay armed between sessions."};
PyMethodDef kTakeIdleMonitor = {
    "take_idle_monitor", VEXA_FASTCALL(mf::take_idle_monitor), py::kFastKw,
    "take_idle_monitor()\n--\n\nTake over the armed tool's idle callbacks, if Vexa kept it armed."};
PyMethodDef kCountPlainContainers = {
    "_count_plain_containers", VEXA_FASTCALL(mf::count_plain_containers), py::kFastKw,
    "_count_plain_containers(value, limit)\n--\n\n"
    "Exact lists and dicts reachable from `value` through exact lists and\n"
    "dict values, counting repeats, stopping at `limit`. Runs no Python\n"
    "code. `vexa.serialize` uses it to skip replaying the shared-reference\n"
    "rule for values too small to start tracking, once per Python-backend\n"
    "frame, so it walks borrowed pointers without touching refcounts."};
PyMethodDef kCallAtTopLevel = {
    "_call_at_top_level", VEXA_FASTCALL(mf::call_at_top_level), py::kFastKw,
    "_call_at_top_level(function, /, *args)\n--\n\n"
    "Call `function(*args)` as if no Python frame were below it, for the\n"
    "recursion limit, so that `vexa run` gives the program the headroom it\n"
    "has untraced."};
PyMethodDef kCurrentThreadHookState = {
    "_current_thread_hook_state", VEXA_FASTCALL(mf::current_thread_hook_state), py::kFastKw,
    "_current_thread_hook_state()\n--\n\n"
    "The calling thread's hook state byte (see `thread_hooks`), so tests\n"
    "can check that no mark or suspension leaks onto a thread."};
PyMethodDef kNativeDumpMsgpack = {
    "_native_dump_msgpack", VEXA_FASTCALL(mf::native_dump_msgpack), py::kFastKw,
    "_native_dump_msgpack(value, lightweight_repr=False)\n--\n\n"
    "Encode `value` with the native serializer used for traced frames.\n"
    "Exposed so tests can compare it with `vexa.serialize.dump_msgpack`."};
PyMethodDef kNativeEncodeInProgress = {
    "_native_encode_in_progress", VEXA_FASTCALL(mf::native_encode_in_progress), py::kFastKw,
    "_native_encode_in_progress()\n--\n\n"
    "Whether this thread is inside a native encode (see the Django query\n"
    "guard in `vexa.serialize`)."};
PyMethodDef kReprReuseConfigure = {
    "_repr_reuse_configure", VEXA_FASTCALL(mf::repr_reuse_configure), py::kFastKw,
    "_repr_reuse_configure(enabled=None, verify=None, stats=None)\n--\n\n"
    "Switch cross-event repr reuse, its verification mode and its timing\n"
    "statistics on or off for this process; None leaves a setting as it is."};
PyMethodDef kReprReuseStats = {
    "_repr_reuse_stats", VEXA_FASTCALL(mf::repr_reuse_stats), py::kFastKw,
    "_repr_reuse_stats(reset=False)\n--\n\n"
    "Counters of cross-event repr reuse (timings need `stats=True`)."};
PyMethodDef kCostlyReprs = {
    "_costly_reprs", VEXA_FASTCALL(mf::costly_reprs), py::kFastKw,
    "_costly_reprs(full=None, reset=False)\n--\n\n"
    "{\"types\": the types (\"module.qualname\") whose reprs went over their\n"
    "budget and are recorded in the short form, \"mean_ns\", \"mean_bytes\":\n"
    "the budget}. `full` names the types always repr'd in full (\"*\": every\n"
    "type) and starts the judging over."};
PyMethodDef kResetThreadHooksAfterFork = {
    "_reset_thread_hooks_after_fork", VEXA_FASTCALL(mf::reset_thread_hooks_after_fork), py::kFastKw,
    "_reset_thread_hooks_after_fork()\n--\n\n"
    "Forget the calling thread's worker mark and suspension. Only for the\n"
    "one thread of a forked child: whatever it was in the parent, it is now\n"
    "the child's main thread, which Vexa must be able to trace.\n"
    "Returns whether the thread was marked as a worker."};
PyMethodDef kSetContextGate = {
    "_set_context_gate", VEXA_FASTCALL(mf::set_context_gate), py::kFastKw,
    "_set_context_gate(variable, value=None)\n--\n\n"
    "Record only the events that run where the context variable `variable`\n"
    "holds the very object `value`, on every thread, until the gate is\n"
    "cleared with `variable` None. An event loop runs many requests' tasks\n"
    "on one thread: the gate keeps the other tasks out of a request's trace."};
// Only the signature line is given, so help shows the parameters with an empty description.
PyMethodDef kRegisterMonitor = {
    "register_monitor", VEXA_FASTCALL(mf::register_monitor), py::kFastKw,
    "register_monitor(db_path, config, source, one_trace_per_test, name=None)\n--\n\n"};
PyMethodDef kRegisterNoopProfiler = {
    "register_noop_profiler", VEXA_FASTCALL(mf::register_noop_profiler), py::kFastKw,
    "register_noop_profiler()\n--\n\n"
    "Register a minimal profiler for comparison purposes in benchmarking"};
PyMethodDef kRegisterProfiler = {
    "register_profiler", VEXA_FASTCALL(mf::register_profiler), py::kFastKw,
    "register_profiler(profiler)\n--\n\n"
    "Switch profiling to the native implementation. The host package calls\n"
    "this in place of its own profile hook.\n\n"
    "`profiler` is an instance of the host package's profiler class; the\n"
    "native profiler object is built from its configuration, database path,\n"
    "source, trace identifier and name.\n\n"
    "The native profiler is installed with `PyEval_SetProfile` on the calling\n"
    "thread and, when threading is enabled in the configuration, also on all\n"
    "threads through `threading.setprofile`, with its\n"
    "`register_threading_profiler` method as the callback."};
PyMethodDef kSetCurrentThreadVexaWorker = {
    "set_current_thread_vexa_worker", VEXA_FASTCALL(mf::set_current_thread_vexa_worker), py::kFastKw,
    "set_current_thread_vexa_worker(value)\n--\n\n"
    "Mark (or unmark) the calling thread as one of Vexa's own background\n"
    "workers, returning the previous value. The mark is per OS thread and\n"
    "dies with it.\n\n"
    "`sys.monitoring` is interpreter-global, so a save/emit/upload worker\n"
    "left over from one trace keeps running while the next trace records.\n"
    "Marked threads are never recorded by any Vexa monitor or profiler: the\n"
    "mark lives in the per-thread hook state every callback already reads\n"
    "first, so excluding workers costs nothing extra."};
// Like register_monitor, this carries a signature and no description.
PyMethodDef kWriterCircuitOpen = {"writer_circuit_open", VEXA_FASTCALL(mf::writer_circuit_open),
                                  py::kFastKw, "writer_circuit_open()\n--\n\n"};

// One module attribute: a function, or a class made by `make_type`.
struct Attribute {
  // The key under which exec_module adds the attribute. Every function row uses the same text as
  // its PyMethodDef's ml_name, so renaming one means renaming both.
  const char* name;
  // When this is non-null, exec_module takes the function path and never reads make_type.
  PyMethodDef* function;
  // Used only when function is null. exec_module steals its result, so it must return a new
  // reference, or null with an exception set.
  PyObject* (*make_type)(PyObject* module);
};

// Attributes are added in row order, so the module dict lists them in this order after the
// standard module entries.
const Attribute kAttributes[] = {
    {"vexa_tool_is_idle", &kVexaToolIsIdle, nullptr},
    {"take_idle_monitor", &kTakeIdleMonitor, nullptr},
    {"IdleMonitor", nullptr, create_idle_monitor_type},
    {"VexaMonitor", nullptr, create_vexa_monitor_type},
    {"_call_at_top_level", &kCallAtTopLevel, nullptr},
    {"_count_plain_containers", &kCountPlainContainers, nullptr},
    {"_current_thread_hook_state", &kCurrentThreadHookState, nullptr},
    {"_native_dump_msgpack", &kNativeDumpMsgpack, nullptr},
    {"_native_encode_in_progress", &kNativeEncodeInProgress, nullptr},
    {"_repr_reuse_configure", &kReprReuseConfigure, nullptr},
    {"_repr_reuse_stats", &kReprReuseStats, nullptr},
    {"_costly_reprs", &kCostlyReprs, nullptr},
    {"_reset_thread_hooks_after_fork", &kResetThreadHooksAfterFork, nullptr},
    {"_set_context_gate", &kSetContextGate, nullptr},
    {"register_monitor", &kRegisterMonitor, nullptr},
    {"register_noop_profiler", &kRegisterNoopProfiler, nullptr},
    {"register_profiler", &kRegisterProfiler, nullptr},
    {"set_current_thread_vexa_worker", &kSetCurrentThreadVexaWorker, nullptr},
    {"writer_circuit_open", &kWriterCircuitOpen, nullptr},
};

// The Py_mod_exec slot, run by the import system on a module object already created from kModule.
// Each failure returns -1 with the exception set, which makes the import raise; attributes added
// before the failure are not removed.
int exec_module(PyObject* module) {
  // An exec slot can be paired with a create slot that returns a non-module, so this check runs
  // before PyModule_GetNameObject and PyModule_AddObjectRef could see one.
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_vexa can only initialise a module object");
    return -1;
  }
  // The module's __name__ as imported, not the bare "_vexa" of kModule. It becomes each function's
  // __module__.
  py::Ref module_name = py::Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (const Attribute& attribute : kAttributes) {
    // The module is passed as self, which is the module parameter each module function receives. A
    // null from either path means an exception is set.
    py::Ref value = attribute.function != nullptr
                        ? py::Ref::steal(PyCFunction_NewEx(attribute.function, module,
                                                           module_name.get()))
                        : py::Ref::steal(attribute.make_type(module));
    // PyModule_AddObjectRef takes its own reference, so value's reference is released at the end
    // of each iteration while the module keeps its own.
    if (!value || PyModule_AddObjectRef(module, attribute.name, value.get()) < 0) return -1;
  }
  // These steps run only after every attribute exists; either of the two bool-returning steps
  // failing still makes exec_module return -1.
  py::install_blocking_hooks();
  if (!install_writer_fork_hooks()) return -1;
  return run_repr_reuse_startup_checks() ? 0 : -1;
}

// Py_mod_gil, declared only where the slot exists, states that the module relies on the GIL, so a
// free-threaded interpreter enables the GIL when it imports the module. The zero entry ends the
// array.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// A multi-phase definition. m_size 0 gives no per-module state, m_methods is null because
// exec_module adds the functions itself, and the traverse, clear and free hooks are null because
// there is no state to visit.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_vexa",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

namespace module_functions {

PyObject* writer_circuit_open(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  // The spec lists no parameters and the output list is empty, so the function takes no arguments.
  // A failed parse returns null with its exception set.
  static constexpr py::ArgSpec kSpec{"writer_circuit_open", {}, 0};
  if (!py::parse_args(kSpec, args, nargs, kwnames, {})) return nullptr;
  return PyBool_FromLong(vexa::writer_circuit_open());
}

}  // namespace module_functions
}  // namespace vexa

// The export name must be PyInit_ followed by the module name "_vexa". PyModuleDef_Init returns
// the definition itself, which tells the import system to use multi-phase initialisation through
// kSlots.
PyMODINIT_FUNC PyInit__vexa() { return PyModuleDef_Init(&vexa::kModule); }
