// Module functions of the per-thread hook state and the context gate.
#include <Python.h>

#include "module/functions.h"
#include "python/args.h"
#include "runtime/context_gate.h"
#include "runtime/thread_hooks.h"

namespace vexa::module_functions {

PyObject* current_thread_hook_state(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  // Takes no arguments and returns the calling thread's hook-state byte as an int, 0 to 7.
  static constexpr py::ArgSpec kSpec{"_current_thread_hook_state", {}, 0};
  if (!py::parse_args(kSpec, args, nargs, kwnames, {})) return nullptr;
  return PyLong_FromLong(thread_hooks::hook_state());
}

PyObject* reset_thread_hooks_after_fork(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"_reset_thread_hooks_after_fork", {}, 0};
  if (!py::parse_args(kSpec, args, nargs, kwnames, {})) return nullptr;
  // Returns whether the thread was marked as a worker; the pending bit is kept.
  return PyBool_FromLong(thread_hooks::reset_after_fork());
}

PyObject* set_current_thread_vexa_worker(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"set_current_thread_vexa_worker", {"value"}, 1};
  PyObject* parsed[1];
  if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
  bool value = false;
  // arg_bool converts value or fails with its own error; the previous worker mark is returned as a
  // bool.
  if (!py::arg_bool(kSpec, "value", parsed[0], value)) return nullptr;
  return PyBool_FromLong(thread_hooks::set_worker(value));
}

PyObject* set_context_gate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"_set_context_gate", {"variable", "value"}, 1};
  // Zeroed so an omitted value reads as null below.
  PyObject* parsed[2] = {nullptr, nullptr};
  if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
  // An omitted value becomes None; with variable None the gate is cleared and value is ignored,
  // and any other non-ContextVar variable fails with TypeError.
  if (!context_gate::set(parsed[0], parsed[1] != nullptr ? parsed[1] : Py_None)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace vexa::module_functions
