#include "python/gil_guarded_lock.h"

#include "core/invariant.h"
#include "python/gil.h"

namespace vexa::py {

void GilGuardedLock::lock_contended() {
  if (!holds_interpreter_lock()) fail_invariant("a lock guarded by the interpreter lock was taken without it");
  ++waiters_;
  while (held_) {
    // Read with the interpreter lock held: a release after this point,
    // which needs that lock, changes the word before or during the wait.
    const uint32_t seen = releases_.load(std::memory_order_relaxed);
    PyThreadState* state = PyEval_SaveThread();
    releases_.wait(seen, std::memory_order_relaxed);
    PyEval_RestoreThread(state);
  }
  --waiters_;
  held_ = true;
}

void GilGuardedLock::wake_waiters() noexcept {
  releases_.fetch_add(1, std::memory_order_relaxed);
  releases_.notify_all();
}

}  // namespace vexa::py
