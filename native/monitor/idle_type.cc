// Idle sessions are not supported yet: the class exists so that the module's
// surface is complete, and every entry point says plainly that it is not
// available rather than pretending to keep the tool armed.
#include "monitor/idle_type.h"

#include "module/functions.h"
#include "python/args.h"

namespace vexa {
namespace {

PyObject* not_available(const char* what) {
  PyErr_Format(PyExc_NotImplementedError,
               "%s is not available yet: Vexa does not keep its tool armed between sessions", what);
  return nullptr;
}

template <const py::ArgSpec& Spec>
PyObject* idle_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* parsed[3];
  if (!py::parse_args(Spec, args, nargs, kwnames, std::span(parsed, Spec.names.size()))) {
    return nullptr;
  }
  return not_available("IdleMonitor callbacks");
}

constexpr py::ArgSpec kPyStart{"monitor_pystart", {"code", "_instruction_offset"}, 2};
constexpr py::ArgSpec kPyResume{"monitor_pyresume", {"code", "_instruction_offset"}, 2};
constexpr py::ArgSpec kPyReturn{"monitor_pyreturn", {"code", "_instruction_offset", "_retval"}, 3};
constexpr py::ArgSpec kPyYield{"monitor_pyyield", {"code", "_instruction_offset", "_retval"}, 3};


PyMethodDef kMethods[] = {
    {"monitor_pystart", VEXA_FASTCALL(idle_callback<kPyStart>), py::kFastKw,
     "monitor_pystart($self, code, _instruction_offset)\n--\n\n"},
    {"monitor_pyresume", VEXA_FASTCALL(idle_callback<kPyResume>), py::kFastKw,
     "monitor_pyresume($self, code, _instruction_offset)\n--\n\n"},
    {"monitor_pyreturn", VEXA_FASTCALL(idle_callback<kPyReturn>), py::kFastKw,
     "monitor_pyreturn($self, code, _instruction_offset, _retval)\n--\n\n"},
    {"monitor_pyyield", VEXA_FASTCALL(idle_callback<kPyYield>), py::kFastKw,
     "monitor_pyyield($self, code, _instruction_offset, _retval)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "vexa._vexa.IdleMonitor", sizeof(PyObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, kSlots,
};

}  // namespace

PyObject* create_idle_monitor_type(PyObject* module) {
  return PyType_FromModuleAndSpec(module, &kSpec, nullptr);
}

namespace module_functions {

PyObject* vexa_tool_is_idle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"vexa_tool_is_idle", {}, 0};
  if (!py::parse_args(kSpec, args, nargs, kwnames, {})) return nullptr;
  return not_available("vexa_tool_is_idle");
}

PyObject* take_idle_monitor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"take_idle_monitor", {}, 0};
  if (!py::parse_args(kSpec, args, nargs, kwnames, {})) return nullptr;
  return not_available("take_idle_monitor");
}

}  // namespace module_functions
}  // namespace vexa
