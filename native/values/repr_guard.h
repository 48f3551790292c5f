// Running a user's __repr__ on behalf of the tracer without letting it
// change what the program sees.
//
// - Signals: a SIGINT that is pending when the repr starts is set aside and
//   tripped again afterwards, so that the program, not the repr, receives
//   it (and at the same point it would have untraced).
// - Time: every user repr has a time budget (`repr_time_budget`, 2 seconds
//   unless a test changes it). A watchdog thread raises `ReprTimeout` (a
//   BaseException, so a repr's own `except Exception` cannot swallow it) in
//   a repr that overruns; the repr then counts as failed and its type is
//   remembered as slow: later values of that type are not repr'd again. A
//   repr blocked in C code (waiting for a lock its own caller holds) never
//   sees the exception; no policy can help there (see the README).
//
// Contract: `ReprGuard` and the type functions need the interpreter lock;
// a guard lives on the stack of the thread running the repr. The watchdog
// takes the interpreter lock itself, only when a repr overran.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>

namespace vexa::repr_guard {

class ReprGuard {
 public:
  ReprGuard();
  ~ReprGuard();
  ReprGuard(const ReprGuard&) = delete;
  ReprGuard& operator=(const ReprGuard&) = delete;

  // Ends the guarded call (idempotent): disarms the watchdog, drops a
  // timeout that was raised but not yet delivered, and re-trips a SIGINT
  // set aside. True when the repr overran its budget.
  [[nodiscard]] bool finish();

  // Nanoseconds from the guard's start to `finish`; 0 for a guard nested
  // in another (the outer repr's time holds it).
  int64_t elapsed_ns() const { return elapsed_ns_; }

 private:
  int64_t start_ns_ = 0;
  int64_t elapsed_ns_ = 0;
  uint64_t epoch_ = 0;
  bool nested_ = false;  // inside another guarded repr of this thread: that one's budget applies
  bool pending_interrupt_ = false;
  bool finished_ = false;
  bool timed_out_ = false;
};

// The exception raised in an overrunning repr (created once, never freed);
// null with an exception set if it cannot be created.
PyObject* timeout_type();

// Whether `type`'s repr is Python code (a __repr__ defined in a class): only
// such reprs are guarded; the interpreter's own reprs cannot loop forever
// by themselves, and an asynchronous exception could not stop them anyway.
bool runs_python_repr(PyTypeObject* type);

// Whether the class (or a base) says `__vexa_repr__ = False`: its values are
// shown by the default object repr and their __repr__ is never called.
bool repr_opted_out(PyTypeObject* type);

// Whether an earlier repr of `type` overran its budget.
bool is_slow(PyTypeObject* type);
void remember_slow(PyTypeObject* type);

std::chrono::nanoseconds repr_time_budget();
void set_repr_time_budget(std::chrono::nanoseconds budget);

}  // namespace vexa::repr_guard
