/*
 * Holds the gate's variable and object as strong references, swaps them in set(), and on the slow
 * path checks that the current context holds that very object.
 */
#include "runtime/context_gate.h"

#include <utility>

#include "python/ref.h"

namespace vexa::context_gate {

Gate g_gate;

bool closed_slow() {
  PyObject* current = nullptr;
  // With no default, an unset variable leaves current null, which never equals the gate's object,
  // so the event counts as closed.
  if (PyContextVar_Get(g_gate.variable, nullptr, &current) < 0) [[unlikely]] {
    PyErr_Clear();
    return true;
  }
  // Identity, not equality: only the exact object counts.
  const bool open = current == g_gate.value;
  Py_XDECREF(current);
  return !open;
}

bool set(PyObject* variable, PyObject* value) {
  if (variable != Py_None && !PyContextVar_CheckExact(variable)) {
    PyErr_Format(PyExc_TypeError, "variable must be a contextvars.ContextVar or None, not %.200s",
                 Py_TYPE(variable)->tp_name);
    return false;
  }
  // The old references go only after the gate no longer names them.
  const py::Ref old_variable = py::Ref::steal(std::exchange(g_gate.variable, nullptr));
  const py::Ref old_value = py::Ref::steal(std::exchange(g_gate.value, nullptr));
  if (variable == Py_None) return true;
  g_gate.value = Py_NewRef(value);
  g_gate.variable = Py_NewRef(variable);
  return true;
}

}  // namespace vexa::context_gate
