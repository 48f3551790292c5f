// `_call_at_top_level(function, *args)`: calls `function` as if no Python
// frame were below it, for the recursion limit.
//
// `vexa run` starts the program some ten frames deeper than the interpreter
// would (the command line, the runner, the tracer's start). Those frames
// would eat the program's recursion headroom: it would hit RecursionError
// sooner, and its traceback would count fewer repeats. For the call, the
// thread's remaining depth is raised by the depth below, and lowered again
// after it. The interpreter's own bookkeeping goes on working: a
// `sys.setrecursionlimit` during the call moves the limit by the depth the
// program sees.
#include <Python.h>

#include "module/functions.h"

namespace vexa::module_functions {

PyObject* call_at_top_level(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs < 1 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "_call_at_top_level() takes a function and its positional arguments");
    return nullptr;
  }
  PyThreadState* thread = PyThreadState_Get();
  const int below = thread->py_recursion_limit - thread->py_recursion_remaining;
  thread->py_recursion_remaining += below;
  PyObject* result = PyObject_Vectorcall(args[0], args + 1, size_t(nargs - 1), nullptr);
  thread->py_recursion_remaining -= below;
  return result;
}

}  // namespace vexa::module_functions
