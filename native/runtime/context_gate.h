// The context gate: while it is set, the tracers record only the events that
// run in one chosen context, whatever thread they run on.
//
// An event loop runs many tasks on one thread, so the per-thread hook state
// cannot keep another request's coroutines out of a request's trace. The
// host package marks the recorded unit of work (a request's task, and the
// tasks and worker-thread calls it starts, which inherit its context) by
// setting a context variable to a fresh object, and sets the gate to that
// variable and that object. An event is recorded only when the current
// context holds that very object in that variable.
//
// Cost: unset, a callback pays one load and one branch; set, one
// `PyContextVar_Get`, which the interpreter answers from the variable's own
// cache while the thread stays in one context.
//
// Thread safety: the gate is read and changed only with the interpreter lock
// held. It holds strong references to the variable and the object until it
// is cleared; they are never released at process exit.
#pragma once

#include <Python.h>

namespace vexa::context_gate {

struct Gate {
  PyObject* variable = nullptr;  // a contextvars.ContextVar, or null when unset
  PyObject* value = nullptr;
};

extern Gate g_gate;

// Whether the current event must not be recorded: the gate is set and the
// current context does not hold its object. Needs the interpreter lock; a
// failed lookup (which the variable's type rules out) counts as closed.
[[gnu::noinline]] bool closed_slow();
inline bool closed() { return g_gate.variable != nullptr && closed_slow(); }

// Sets the gate (`variable` a ContextVar) or clears it (`variable` None).
// Returns false with TypeError set for any other `variable`.
bool set(PyObject* variable, PyObject* value);

}  // namespace vexa::context_gate
