// The module functions of repr reuse and its start-up checks.
#include <Python.h>

#include "module/functions.h"
#include "python/args.h"
#include "repr_reuse/canon.h"
#include "repr_reuse/settings.h"
#include "repr_reuse/startup.h"

namespace vexa {

// The import-time hook. It fails the import only when `preload` raised from the audit module.
bool run_repr_reuse_startup_checks() { return repr_reuse::preload(); }

namespace module_functions {

// Reads the settings first, then overrides each of enabled, verify and stats that was given as a
// non-None argument. All three are converted before any is stored, so a bad argument changes
// nothing.
PyObject* repr_reuse_configure(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"_repr_reuse_configure", {"enabled", "verify", "stats"}, 0};
  PyObject* parsed[3];
  if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
  repr_reuse::read_config();
  std::atomic<bool>* settings[] = {&repr_reuse::ENABLED, &repr_reuse::VERIFY, &repr_reuse::STATS};
  const char* names[] = {"enabled", "verify", "stats"};
  bool values[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    if (parsed[i] != nullptr && parsed[i] != Py_None && !py::arg_bool(kSpec, names[i], parsed[i], values[i])) {
      return nullptr;
    }
  }
  for (size_t i = 0; i < 3; ++i) {
    if (parsed[i] != nullptr && parsed[i] != Py_None) settings[i]->store(values[i]);
  }
  // Switched on after an import that had it off: build what it needs now.
  if (repr_reuse::ENABLED.load() && !repr_reuse::preload()) return nullptr;
  Py_RETURN_NONE;
}

// `reset` is optional. The reply also says whether the canonical state exists.
PyObject* repr_reuse_stats(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"_repr_reuse_stats", {"reset"}, 0};
  PyObject* parsed[1];
  if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
  bool reset = false;
  if (parsed[0] != nullptr && !py::arg_bool(kSpec, "reset", parsed[0], reset)) return nullptr;
  return repr_reuse::statistics(repr_reuse::canon() != nullptr, reset);
}

}  // namespace module_functions
}  // namespace vexa
