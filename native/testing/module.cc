// `vexa._vexa_testing`: internal functions exposed to the Python test-suite.
// Built only for tests; never shipped.
#include <Python.h>

#include "python/gil.h"
#include "testing/registry.h"

namespace vexa::testing {

// Builds the _vexa_testing module from the method tables collected in testing_tables() using
// multi-phase init. exec_module installs the blocking hooks and then adds each table's functions,
// failing the import at the first table that cannot be added.
std::vector<PyMethodDef*>& testing_tables() {
  // A function-local static exists from its first call, even when that call comes during another
  // file's static initialization.
  static std::vector<PyMethodDef*> tables;
  return tables;
}

namespace {

int exec_module(PyObject* module) {
  py::install_blocking_hooks();
  for (PyMethodDef* table : testing_tables()) {
    if (PyModule_AddFunctions(module, table) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_vexa_testing", "Internal functions for tests.",
                       0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vexa::testing

PyMODINIT_FUNC PyInit__vexa_testing() { return PyModuleDef_Init(&vexa::testing::kModule); }
