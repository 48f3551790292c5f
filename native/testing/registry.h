// Registration of the test-only module's functions.
//
// Each file of this folder defines a null-terminated `PyMethodDef` table and
// registers it with a file-level `TestingFunctions` object; the module adds
// every registered function when it is imported. Registration runs during
// static initialisation, before the interpreter imports the module.
#pragma once

#include <Python.h>

#include <vector>

namespace vexa::testing {

std::vector<PyMethodDef*>& testing_tables();

struct TestingFunctions {
  explicit TestingFunctions(PyMethodDef* table) { testing_tables().push_back(table); }
};

}  // namespace vexa::testing
