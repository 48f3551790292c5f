// Waiting without holding up the interpreter.
//
// A lock that another traced thread may hold while it runs Python code (and
// so may give up the interpreter lock in the middle) must never be waited
// for with the interpreter lock held: that thread could need the interpreter
// lock to finish and release it. `lock_releasing_gil` tries the lock first
// and, only when it is taken, waits with the interpreter lock released.
//
// Contract: call with the interpreter lock held (or from a thread that has
// none, e.g. the writer thread: then it just locks).
#pragma once

#include <Python.h>

#include <mutex>

namespace vexa::py {

// Whether the calling thread holds the interpreter lock, i.e. has a thread
// state attached. `PyGILState_Check` cannot tell: once a subinterpreter has
// been created it answers "yes" on every thread, and a thread that then
// releases a lock it does not hold aborts the process.
inline bool holds_interpreter_lock() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

template <typename Mutex>
std::unique_lock<Mutex> lock_releasing_gil(Mutex& mutex) {
  std::unique_lock<Mutex> lock(mutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  if (!holds_interpreter_lock()) {
    lock.lock();
    return lock;
  }
  PyThreadState* state = PyEval_SaveThread();
  lock.lock();
  PyEval_RestoreThread(state);
  return lock;
}

// Installs the core's blocking hooks, so that the core's long waits (a full
// writer queue, a writer finishing) release the interpreter lock. Idempotent.
void install_blocking_hooks();

}  // namespace vexa::py
