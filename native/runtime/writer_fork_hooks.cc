/*
 * Exposes two no-argument C functions that pause and resume the trace writer threads, and
 * registers them once with `os.register_at_fork`. The pause runs before a fork and the resume runs
 * only in the parent after it. The installed flag is set only after the registration call
 * succeeds, so a failed attempt can be retried.
 */
#include "runtime/writer_fork_hooks.h"

#include <Python.h>

#include "core/container/writer_fork_pause.h"
#include "python/ref.h"

namespace vexa {
namespace {

// The interpreter lock stays held: the writer threads never take it, and
// the wait is bounded (see TraceWriter::pause_for_fork).
PyObject* pause_writers(PyObject*, PyObject*) {
  container::writer_fork_pause::pause_all();
  Py_RETURN_NONE;
}

PyObject* resume_writers(PyObject*, PyObject*) {
  container::writer_fork_pause::resume_all();
  Py_RETURN_NONE;
}

// Both definitions live at namespace scope because the function objects built from them keep
// pointers to them. They are built with a null self, which is the first argument the two functions
// ignore.
PyMethodDef kPauseWriters = {"_pause_trace_writers_before_fork", pause_writers, METH_NOARGS, nullptr};
PyMethodDef kResumeWriters = {"_resume_trace_writers_after_fork", resume_writers, METH_NOARGS, nullptr};

bool installed = false;  // guarded by the interpreter lock

}  // namespace

bool install_writer_fork_hooks() {
  if (installed) return true;
  py::Ref os = py::Ref::steal(PyImport_ImportModule("os"));
  if (!os) return false;
  py::Ref register_at_fork = py::Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!register_at_fork) return false;
  py::Ref before = py::Ref::steal(PyCFunction_New(&kPauseWriters, nullptr));
  py::Ref after = py::Ref::steal(PyCFunction_New(&kResumeWriters, nullptr));
  if (!before || !after) return false;
  py::Ref args = py::Ref::steal(PyTuple_New(0));
  // "{sOsO}" builds a two-key dict whose entries hold their own references to the two callables.
  py::Ref kwargs = py::Ref::steal(Py_BuildValue("{sOsO}", "before", before.get(), "after_in_parent", after.get()));
  if (!args || !kwargs) return false;
  py::Ref done = py::Ref::steal(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  if (!done) return false;
  // Set only after success, so a repeated call returns true without registering again. Another
  // registration would add a second pair of hooks that also run.
  installed = true;
  return true;
}

}  // namespace vexa
