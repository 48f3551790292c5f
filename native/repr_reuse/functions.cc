// Repr reuse is not built yet: its start-up checks have nothing to check and
// its module functions say plainly that it is unavailable.
#include <Python.h>

#include "module/functions.h"
#include "python/args.h"
#include "repr_reuse/startup.h"

namespace vexa {

bool run_repr_reuse_startup_checks() { return true; }

namespace module_functions {

PyObject* repr_reuse_configure(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"_repr_reuse_configure", {"enabled", "verify", "stats"}, 0};
  PyObject* parsed[3];
  if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
  PyErr_SetString(PyExc_NotImplementedError, "repr reuse is not available yet");
  return nullptr;
}

PyObject* repr_reuse_stats(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"_repr_reuse_stats", {"reset"}, 0};
  PyObject* parsed[1];
  if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
  PyErr_SetString(PyExc_NotImplementedError, "repr reuse is not available yet");
  return nullptr;
}

}  // namespace module_functions
}  // namespace vexa
