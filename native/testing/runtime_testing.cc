// Test access to the thread hooks, error reporting and the stack guard.
//
// This module links its own copy of the runtime, so its thread hook byte and
// stack guards are separate from those of `vexa._vexa`; the thread-hook
// module functions are registered here too, so tests can drive this copy.
#include <Python.h>

#include "python/args.h"

#include <map>
#include <string>

#include "core/event_kind.h"
#include "core/invariant.h"
#include "module/functions.h"
#include "python/errors.h"
#include "python/ref.h"
#include "runtime/assignment_owner.h"
#include "runtime/error_reporting.h"
#include "runtime/stack_guard.h"
#include "runtime/thread_hooks.h"
#include "testing/registry.h"

namespace vexa::testing {
namespace {


// ---- thread hooks -------------------------------------------------------

// Owners made by tests, by number (a stand-in for monitors).
std::map<uint64_t, AssignmentOwner>& owners() {
  static auto* map = new std::map<uint64_t, AssignmentOwner>();
  return *map;
}

const AssignmentOwner* find_owner(unsigned long long number) {
  const auto found = owners().find(number);
  if (found == owners().end()) {
    PyErr_Format(PyExc_KeyError, "no assignment owner %llu", number);
    return nullptr;
  }
  return &found->second;
}

// new_assignment_owner() -> owner number
PyObject* new_assignment_owner(PyObject*, PyObject*) {
  const AssignmentOwner owner = AssignmentOwner::create();
  owners()[owner.number] = owner;
  return PyLong_FromUnsignedLongLong(owner.number);
}

// set_owner_live(number, live): what a monitor does when a session goes
// idle (False) or begins (True).
PyObject* set_owner_live(PyObject*, PyObject* args) {
  unsigned long long number = 0;
  int live = 0;
  if (!PyArg_ParseTuple(args, "Kp", &number, &live)) return nullptr;
  const AssignmentOwner* owner = find_owner(number);
  if (owner == nullptr) return nullptr;
  owner->set_live(live != 0);
  Py_RETURN_NONE;
}

// drop_assignment_owner(number): the monitor is dropped.
PyObject* drop_assignment_owner(PyObject*, PyObject* args) {
  unsigned long long number = 0;
  if (!PyArg_ParseTuple(args, "K", &number)) return nullptr;
  const AssignmentOwner* owner = find_owner(number);
  if (owner == nullptr) return nullptr;
  owner->set_live(false);
  owners().erase(number);
  Py_RETURN_NONE;
}

// set_assignment(number, bits, set)
PyObject* set_assignment(PyObject*, PyObject* args) {
  unsigned long long number = 0;
  unsigned char bits = 0;
  int set = 0;
  if (!PyArg_ParseTuple(args, "Kbp", &number, &bits, &set)) return nullptr;
  const AssignmentOwner* owner = find_owner(number);
  if (owner == nullptr) return nullptr;
  thread_hooks::set_assignment(*owner, bits, set != 0);
  Py_RETURN_NONE;
}

PyObject* drop_dead_assignments(PyObject*, PyObject*) {
  thread_hooks::drop_dead_assignments();
  Py_RETURN_NONE;
}

// assignment_flags(number) -> the flags a callback of that owner reads
PyObject* assignment_flags(PyObject*, PyObject* args) {
  unsigned long long number = 0;
  if (!PyArg_ParseTuple(args, "K", &number)) return nullptr;
  return PyLong_FromLong(thread_hooks::assignment_flags(number));
}

PyObject* assignment_entry_count(PyObject*, PyObject*) {
  return PyLong_FromSize_t(thread_hooks::assignment_entry_count());
}

// call_suspended(fn) -> fn(), with the suspension bit set during the call.
PyObject* call_suspended(PyObject*, PyObject* fn) {
  thread_hooks::Suspension suspension;
  return PyObject_CallNoArgs(fn);
}

PyObject* hooks_off(PyObject*, PyObject*) { return PyBool_FromLong(thread_hooks::hooks_off()); }

// ---- error reporting ------------------------------------------------------

PyObject* reaches_program(PyObject*, PyObject* error) {
  return PyBool_FromLong(error_reporting::reaches_program(error));
}

// log_warning(args, error=None)
PyObject* log_warning(PyObject*, PyObject* args) {
  PyObject* log_args = nullptr;
  PyObject* error = Py_None;
  if (!PyArg_ParseTuple(args, "O!|O", &PyTuple_Type, &log_args, &error)) return nullptr;
  error_reporting::log_warning(log_args, error == Py_None ? nullptr : error);
  Py_RETURN_NONE;
}

PyObject* log_error(PyObject*, PyObject* error) {
  error_reporting::log_error(error);
  Py_RETURN_NONE;
}

// log_profiler_error(error, frame, event, co_filename, co_name)
PyObject* log_profiler_error(PyObject*, PyObject* args) {
  PyObject *error, *frame, *filename, *name;
  const char* event = nullptr;
  if (!PyArg_ParseTuple(args, "OOsOO", &error, &frame, &event, &filename, &name)) return nullptr;
  error_reporting::log_profiler_error(error, frame, event, filename, name);
  Py_RETURN_NONE;
}

PyObject* recursion_reported(PyObject*, PyObject*) {
  return PyBool_FromLong(error_reporting::RECURSION_REPORTED.load());
}

// report_panic(message or None)
PyObject* report_panic(PyObject*, PyObject* message) {
  if (message == Py_None) {
    error_reporting::report_panic(std::nullopt);
  } else {
    const char* text = PyUnicode_AsUTF8(message);
    if (text == nullptr) return nullptr;
    error_reporting::report_panic(text);
  }
  Py_RETURN_NONE;
}

// run_callbacks(steps) -> (results, panicked, disable calls): runs one
// tracer's callbacks through the panic boundary. Each step is None (the
// body answers "ok"), a str (a failed invariant with that message), or
// False (a failure without a message).
PyObject* run_callbacks(PyObject*, PyObject* steps) {
  py::Ref sequence = py::Ref::steal(PySequence_Fast(steps, "steps must be a sequence"));
  if (!sequence) return nullptr;
  std::atomic<bool> panicked{false};
  int disable_calls = 0;
  py::Ref results = py::Ref::steal(PyList_New(0));
  if (!results) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
    PyObject* step = PySequence_Fast_GET_ITEM(sequence.get(), i);
    PyObject* result = error_reporting::panic_boundary(
        panicked, [&] { ++disable_calls; }, [] { return Py_NewRef(Py_None); },
        [&]() -> PyObject* {
          if (step == Py_None) return PyUnicode_FromString("ok");
          if (step == Py_False) throw 42;
          // A Python error left half-set must not leak out of the boundary.
          PyErr_SetString(PyExc_ValueError, "half-set");
          fail_invariant(PyUnicode_AsUTF8(step));
        });
    if (result == nullptr) return nullptr;
    const int appended = PyList_Append(results.get(), result);
    Py_DECREF(result);
    if (appended < 0) return nullptr;
  }
  return Py_BuildValue("(OOi)", results.get(), panicked.load() ? Py_True : Py_False, disable_calls);
}

// ---- stack guard ----------------------------------------------------------

const char* decision_name(StackDecision decision) {
  switch (decision) {
    case StackDecision::kRecord: return "record";
    case StackDecision::kRecordWithoutValues: return "record-without-values";
    case StackDecision::kSkip: return "skip";
  }
  return "?";
}

// The guard's side for an event kind; 6 and above stand for instruction events.
StackSide side_of(int kind) {
  if (is_entry(EventKind(kind))) return StackSide::kEntry;
  if (is_exit(EventKind(kind))) return StackSide::kExit;
  return StackSide::kNeutral;
}

PyObject* optional_size(std::optional<size_t> value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromSize_t(*value);
}

PyObject* remaining_stack(PyObject*, PyObject*) { return optional_size(vexa::remaining_stack()); }

// guarded_event(kind, code, offset) -> (decision, remaining) or "hooks-off"
// What a tracer callback does before recording: the hook byte first, then
// the guard; the omitting flag is put back when the event is over.
PyObject* guarded_event(PyObject*, PyObject* args) {
  int kind = 0, offset = 0;
  PyObject* code = nullptr;
  if (!PyArg_ParseTuple(args, "iO!i", &kind, &PyCode_Type, &code, &offset)) return nullptr;
  if (thread_hooks::hooks_off()) return PyUnicode_FromString("hooks-off");
  return py::entry_point([&]() -> PyObject* {
    const auto remaining = vexa::remaining_stack();
    const StackCheck check =
        check_stack_with_remaining(side_of(kind), code, kind == 2 ? std::optional(offset) : std::nullopt,
                                   remaining);
    OmittingValues::restore(check.previous_omitting);
    py::Ref left = py::Ref::steal(optional_size(remaining));
    if (!left) return nullptr;
    return Py_BuildValue("(sO)", decision_name(check.decision), left.get());
  });
}

// check_stack_at(kind, code, offset, remaining) -> (decision, previous omitting, key)
// The guard at a chosen remaining stack (None: unknown); the omitting flag
// is left as the decision set it.
PyObject* check_stack_at(PyObject*, PyObject* args) {
  int kind = 0, offset = 0;
  PyObject *code = nullptr, *remaining_object = nullptr;
  if (!PyArg_ParseTuple(args, "iO!iO", &kind, &PyCode_Type, &code, &offset, &remaining_object)) {
    return nullptr;
  }
  std::optional<size_t> remaining;
  if (remaining_object != Py_None) {
    const size_t value = PyLong_AsSize_t(remaining_object);
    if (value == size_t(-1) && PyErr_Occurred()) return nullptr;
    remaining = value;
  }
  return py::entry_point([&]() -> PyObject* {
    const StackCheck check = check_stack_with_remaining(
        side_of(kind), code, kind == 2 ? std::optional(offset) : std::nullopt, remaining);
    return Py_BuildValue("(sOK)", decision_name(check.decision),
                         check.previous_omitting ? Py_True : Py_False,
                         static_cast<unsigned long long>(check.key));
  });
}

// stack_guard_state() -> (depth, watermark, omitting values)
PyObject* stack_guard_state(PyObject*, PyObject*) {
  return Py_BuildValue("(nnO)", Py_ssize_t(stack_guard_depth()), Py_ssize_t(stack_guard_watermark()),
                       omitting_values() ? Py_True : Py_False);
}

PyObject* restore_omitting(PyObject*, PyObject* flag) {
  OmittingValues::restore(PyObject_IsTrue(flag) == 1);
  Py_RETURN_NONE;
}

PyObject* forget_stack_entry(PyObject*, PyObject* key) {
  const unsigned long long value = PyLong_AsUnsignedLongLong(key);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  forget_entry(uintptr_t(value));
  Py_RETURN_NONE;
}

PyObject* room_to_flush(PyObject*, PyObject*) { return PyBool_FromLong(vexa::room_to_flush()); }

// before_first_resume(code, offset)
PyObject* before_first_resume(PyObject*, PyObject* args) {
  PyObject* code = nullptr;
  int offset = 0;
  if (!PyArg_ParseTuple(args, "O!i", &PyCode_Type, &code, &offset)) return nullptr;
  return PyBool_FromLong(vexa::before_first_resume(code, offset));
}

// A monitoring callback in C, as the tracers' are: the hook byte, then the
// guard, logging (kind, decision, remaining, key, code) where the key is
// "frame" when the guard keyed the event by the running frame, "code" for
// the code object, None when no key was needed. Read the log with
// guard_probe_take().
py::Ref& probe_log() {
  static auto* log = new py::Ref();
  return *log;
}

PyObject* guard_probe(int kind, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2 || !PyCode_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "expected (code, offset, ...)");
    return nullptr;
  }
  const long offset = PyLong_AsLong(args[1]);
  if (offset == -1 && PyErr_Occurred()) return nullptr;
  if (!probe_log()) {
    probe_log() = py::Ref::steal(PyList_New(0));
    if (!probe_log()) return nullptr;
  }
  py::Ref entry;
  if (thread_hooks::hooks_off()) {
    entry = py::Ref::steal(
        Py_BuildValue("(isOOO)", kind, "hooks-off", Py_None, Py_None, args[0]));
  } else {
    PyObject* code = args[0];
    entry = py::Ref::steal(py::entry_point([&]() -> PyObject* {
      const auto remaining = vexa::remaining_stack();
      const StackCheck check = check_stack_with_remaining(
          side_of(kind), code, kind == 2 ? std::optional(int(offset)) : std::nullopt, remaining);
      OmittingValues::restore(check.previous_omitting);
      const char* key = check.key == 0 ? nullptr
                        : check.key == reinterpret_cast<uintptr_t>(code) ? "code"
                                                                          : "frame";
      py::Ref left = py::Ref::steal(optional_size(remaining));
      if (!left) return nullptr;
      return Py_BuildValue("(isOzO)", kind, decision_name(check.decision), left.get(), key, code);
    }));
  }
  if (!entry || PyList_Append(probe_log().get(), entry.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* guard_probe_start(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard_probe(0, args, nargs);
}
PyObject* guard_probe_return(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard_probe(1, args, nargs);
}
PyObject* guard_probe_unwind(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard_probe(2, args, nargs);
}

PyObject* guard_probe_take(PyObject*, PyObject*) {
  py::Ref taken = std::move(probe_log());
  if (!taken) return PyList_New(0);
  return taken.release();
}


PyMethodDef kMethods[] = {
    // The module functions of `vexa._vexa`, on this module's copy of the state.
    {"set_current_thread_vexa_worker",
     VEXA_FASTCALL(module_functions::set_current_thread_vexa_worker), py::kFastKw, nullptr},
    {"_current_thread_hook_state", VEXA_FASTCALL(module_functions::current_thread_hook_state),
     py::kFastKw, nullptr},
    {"_reset_thread_hooks_after_fork",
     VEXA_FASTCALL(module_functions::reset_thread_hooks_after_fork), py::kFastKw, nullptr},
    {"new_assignment_owner", new_assignment_owner, METH_NOARGS, nullptr},
    {"set_owner_live", set_owner_live, METH_VARARGS, nullptr},
    {"drop_assignment_owner", drop_assignment_owner, METH_VARARGS, nullptr},
    {"set_assignment", set_assignment, METH_VARARGS, nullptr},
    {"drop_dead_assignments", drop_dead_assignments, METH_NOARGS, nullptr},
    {"assignment_flags", assignment_flags, METH_VARARGS, nullptr},
    {"assignment_entry_count", assignment_entry_count, METH_NOARGS, nullptr},
    {"call_suspended", call_suspended, METH_O, nullptr},
    {"hooks_off", hooks_off, METH_NOARGS, nullptr},
    {"reaches_program", reaches_program, METH_O, nullptr},
    {"log_warning", log_warning, METH_VARARGS, nullptr},
    {"log_error", log_error, METH_O, nullptr},
    {"log_profiler_error", log_profiler_error, METH_VARARGS, nullptr},
    {"recursion_reported", recursion_reported, METH_NOARGS, nullptr},
    {"report_panic", report_panic, METH_O, nullptr},
    {"run_callbacks", run_callbacks, METH_O, nullptr},
    {"remaining_stack", remaining_stack, METH_NOARGS, nullptr},
    {"guarded_event", guarded_event, METH_VARARGS, nullptr},
    {"check_stack_at", check_stack_at, METH_VARARGS, nullptr},
    {"stack_guard_state", stack_guard_state, METH_NOARGS, nullptr},
    {"restore_omitting", restore_omitting, METH_O, nullptr},
    {"forget_stack_entry", forget_stack_entry, METH_O, nullptr},
    {"room_to_flush", room_to_flush, METH_NOARGS, nullptr},
    {"guard_probe_start", VEXA_FASTCALL(guard_probe_start), METH_FASTCALL, nullptr},
    {"guard_probe_return", VEXA_FASTCALL(guard_probe_return), METH_FASTCALL, nullptr},
    {"guard_probe_unwind", VEXA_FASTCALL(guard_probe_unwind), METH_FASTCALL, nullptr},
    {"guard_probe_take", guard_probe_take, METH_NOARGS, nullptr},
    {"before_first_resume", before_first_resume, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TestingFunctions registration(kMethods);

}  // namespace
}  // namespace vexa::testing
