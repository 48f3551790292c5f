// The module-level functions of `vexa._vexa`, defined beside the subsystem
// each belongs to and gathered into the module's attribute table in
// module.cc. Every function needs the interpreter lock and uses the
// fast-call convention (positional or keyword arguments).
#pragma once

#include <Python.h>

namespace vexa::module_functions {

#define VEXA_MODULE_FUNCTION(name) \
  PyObject* name(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

// Idle monitor.
VEXA_MODULE_FUNCTION(vexa_tool_is_idle);
VEXA_MODULE_FUNCTION(take_idle_monitor);
// Values.
VEXA_MODULE_FUNCTION(count_plain_containers);
VEXA_MODULE_FUNCTION(native_dump_msgpack);
VEXA_MODULE_FUNCTION(native_encode_in_progress);
// Thread hooks and the context gate.
VEXA_MODULE_FUNCTION(set_context_gate);
VEXA_MODULE_FUNCTION(current_thread_hook_state);
VEXA_MODULE_FUNCTION(reset_thread_hooks_after_fork);
VEXA_MODULE_FUNCTION(set_current_thread_vexa_worker);
// Repr reuse.
VEXA_MODULE_FUNCTION(repr_reuse_configure);
VEXA_MODULE_FUNCTION(repr_reuse_stats);
// Costly reprs.
VEXA_MODULE_FUNCTION(costly_reprs);
// Running the program.
VEXA_MODULE_FUNCTION(call_at_top_level);
// Tracers.
VEXA_MODULE_FUNCTION(register_monitor);
VEXA_MODULE_FUNCTION(register_noop_profiler);
VEXA_MODULE_FUNCTION(register_profiler);
VEXA_MODULE_FUNCTION(writer_circuit_open);

#undef VEXA_MODULE_FUNCTION

}  // namespace vexa::module_functions
