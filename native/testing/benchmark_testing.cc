// The floor of the benchmark harness: a `sys.monitoring` callback written in C
// that does nothing. Registered for the frame events, it measures what the
// interpreter itself charges per event (the call into a callback), so the
// harness can tell that cost apart from what a tracer adds on top of it.
#include <Python.h>

#include "testing/registry.h"

namespace vexa::testing {
namespace {

PyObject* noop_monitoring_callback(PyObject*, PyObject* const*, Py_ssize_t) { Py_RETURN_NONE; }

PyMethodDef kMethods[] = {
    {"noop_monitoring_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(noop_monitoring_callback)),
     METH_FASTCALL, "Accept any positional arguments and return None."},
    {nullptr, nullptr, 0, nullptr},
};

TestingFunctions registration(kMethods);

}  // namespace
}  // namespace vexa::testing
