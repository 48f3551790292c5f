#include "records/interpreter_frame.h"

#include <atomic>
#include <vector>

#include "python/errors.h"
#include "python/ref.h"

namespace vexa::interpreter_frames {

#if VEXA_INTERPRETER_FRAMES
namespace {

// 0 not checked, 1 verified, 2 the frame-object route only.
std::atomic<uint8_t> g_verdict{0};

// Every frame below the probe's check: a generator resumed from C (by
// `list`), called from a function that C called back (`sorted`'s key),
// called from plain Python frames, down to the stack's bottom.
constexpr const char* kProbeScript =
    "results = []\n"
    "def probe_generator(check):\n"
    "    results.append(check())\n"
    "    yield None\n"
    "def probe_key(check):\n"
    "    return len(list(probe_generator(check)))\n"
    "def probe_outer(check):\n"
    "    cells = [1]\n"
    "    def probe_inner():\n"
    "        return sorted([check, check], key=lambda c: probe_key(c)), cells\n"
    "    return probe_inner()\n"
    "probe_outer(check)\n"
    "result = results == [True, True]\n";

// Compares one interpreter frame with the public answers for its frame
// object.
bool same_frame(const InterpreterFrame* ours, PyFrameObject* frame) {
  if (of_object(reinterpret_cast<PyObject*>(frame)) != ours ||
      frame_object(ours) != reinterpret_cast<PyObject*>(frame)) {
    return false;
  }
  const py::Ref code_object = py::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  auto* interpreter_frame = reinterpret_cast<struct _PyInterpreterFrame*>(const_cast<InterpreterFrame*>(ours));
  const py::Ref unstable_code = py::Ref::steal(PyUnstable_InterpreterFrame_GetCode(interpreter_frame));
  if (code(ours) != code_object.get() || unstable_code.get() != code_object.get()) return false;
  const int ours_lasti = lasti(ours);
  if (ours_lasti != PyFrame_GetLasti(frame)) return false;
  if (ours_lasti >= 0 && PyUnstable_InterpreterFrame_GetLasti(interpreter_frame) != ours_lasti) return false;
  if (PyUnstable_InterpreterFrame_GetLine(interpreter_frame) != PyFrame_GetLineNumber(frame)) return false;
  const py::Ref frame_globals = py::Ref::steal(PyFrame_GetGlobals(frame));
  if (globals(ours) != frame_globals.get()) return false;
  const bool generator = (reinterpret_cast<PyCodeObject*>(code_object.get())->co_flags &
                          (CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR)) != 0;
  return (owner(ours) == layout::kOwnedByGenerator) == generator;
}

// The probe's check, called with the probe's frames running: walks this
// reader's chain before any frame object exists, then the public chain.
PyObject* check_stack(PyObject*, PyObject*) {
  std::vector<const InterpreterFrame*> chain;
  bool generator_seen = false;
  for (const InterpreterFrame* frame = current(); frame != nullptr; frame = first_complete(previous(frame))) {
    chain.push_back(frame);
    if (owner(frame) == layout::kOwnedByGenerator) generator_seen = true;
    if (chain.size() > 10000) Py_RETURN_FALSE;
  }
  if (!generator_seen || chain.size() < 6) Py_RETURN_FALSE;
  py::Ref frame = py::Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  for (const InterpreterFrame* ours : chain) {
    if (!frame || !same_frame(ours, reinterpret_cast<PyFrameObject*>(frame.get()))) Py_RETURN_FALSE;
    if (materialise(ours) != frame.get()) Py_RETURN_FALSE;
    frame = py::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.get()))));
  }
  if (frame || PyErr_Occurred()) Py_RETURN_FALSE;
  Py_RETURN_TRUE;
}

PyMethodDef g_check_method{"check", check_stack, METH_NOARGS, nullptr};

bool verify() {
  py::Ref check = py::Ref::steal(PyCFunction_New(&g_check_method, nullptr));
  if (!check) return false;
  py::Ref ns = py::Ref::steal(PyDict_New());
  if (!ns || PyDict_SetItemString(ns.get(), "check", check.get()) < 0) return false;
  py::Ref builtins = py::Ref::borrow(PyEval_GetBuiltins());
  if (!builtins || PyDict_SetItemString(ns.get(), "__builtins__", builtins.get()) < 0) return false;
  py::Ref ran = py::Ref::steal(PyRun_String(kProbeScript, Py_file_input, ns.get(), ns.get()));
  if (!ran) return false;
  PyObject* result = PyDict_GetItemString(ns.get(), "result");  // borrowed
  return result == Py_True;
}

}  // namespace

bool supported() {
  uint8_t verdict = g_verdict.load(std::memory_order_acquire);
  if (verdict == 0) [[unlikely]] {
    py::Ref saved = py::fetch_exception();
    const bool ok = verify();
    PyErr_Clear();
    py::restore_exception(std::move(saved));
    verdict = ok ? 1 : 2;
    g_verdict.store(verdict, std::memory_order_release);
  }
  return verdict == 1;
}

PyObject* materialise(const InterpreterFrame* frame) {
  // The public chain makes each frame's object as it passes (the interpreter
  // frame keeps what it was given); `frame` itself is read only once found
  // there, running.
  py::Ref walked = py::Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  while (walked) {
    if (of_object(walked.get()) == frame) return walked.get();
    walked = py::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(walked.get()))));
  }
  return nullptr;
}
#endif

}  // namespace vexa::interpreter_frames
