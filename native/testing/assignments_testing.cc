// Test access to the bytecode scan of store instructions, so that it can be
// compared with `dis.get_instructions` over many code objects.
#include <Python.h>

#include "monitor/store_scan.h"
#include "python/ref.h"
#include "testing/registry.h"

namespace vexa::testing {
namespace {

const char* kind_name(StoreKind kind) {
  switch (kind) {
    case StoreKind::kFast: return "fast";
    case StoreKind::kDeref: return "deref";
    case StoreKind::kGlobal: return "global";
  }
  return "?";
}

// scanned_stores(code) -> [(offset, kind, (name, ...))], or None when the
// opcode numbers are unknown
PyObject* scanned_stores(PyObject*, PyObject* code) {
  if (!PyCode_Check(code)) {
    PyErr_SetString(PyExc_TypeError, "scanned_stores() needs a code object");
    return nullptr;
  }
  std::vector<ScannedStore> stores;
  switch (scan_stores(code, stores)) {
    case ScanResult::kUnavailable: Py_RETURN_NONE;
    case ScanResult::kError: return nullptr;
    case ScanResult::kDone: break;
  }
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const ScannedStore& store : stores) {
    py::Ref names = py::Ref::steal(PyTuple_New(Py_ssize_t(store.names.size())));
    if (!names) return nullptr;
    for (size_t i = 0; i < store.names.size(); ++i) {
      PyTuple_SET_ITEM(names.get(), Py_ssize_t(i), store.names[i].name.new_reference());
    }
    py::Ref item = py::Ref::steal(Py_BuildValue("(isO)", store.offset, kind_name(store.kind), names.get()));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyMethodDef kFunctions[] = {
    {"scanned_stores", scanned_stores, METH_O, "scanned_stores(code)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const TestingFunctions kRegistered{kFunctions};

}  // namespace
}  // namespace vexa::testing
