// GilGuardedLock: a lock for state that is only ever touched with the
// interpreter lock held, but whose holder may let go of the interpreter lock
// while holding it (a repr that runs Python code lets the interpreter switch
// threads; a full writer queue is waited for with the interpreter lock
// released). A thread's own frame buffer is the case: its thread takes it on
// every traced event, another thread only to finish, flush or read a trace.
//
// The interpreter lock orders every read and write of the lock's state, so
// taking and releasing it uncontended are plain loads and stores, with no
// atomic instruction on the event path. A thread that finds it held waits
// with the interpreter lock released, and is woken through an atomic word
// that a release bumps only when someone waits.
//
// This relies on one interpreter lock shared by every thread that takes the
// lock: the module declares that it uses the GIL and does not support
// interpreters with a lock of their own.
//
// Meets Lockable (std::unique_lock); not recursive.
// Contract: take, try and release with the interpreter lock held. Waiting
// without it is a failed invariant (nothing would order the state).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vexa::py {

class GilGuardedLock {
 public:
  GilGuardedLock() = default;
  GilGuardedLock(const GilGuardedLock&) = delete;
  GilGuardedLock& operator=(const GilGuardedLock&) = delete;

  bool try_lock() noexcept {
    if (held_) return false;
    held_ = true;
    return true;
  }
  // Waits with the interpreter lock released while another thread holds it.
  void lock() {
    if (!try_lock()) [[unlikely]] lock_contended();
  }
  void unlock() noexcept {
    held_ = false;
    if (waiters_ != 0) [[unlikely]] wake_waiters();
  }

 private:
  [[gnu::noinline]] void lock_contended();
  [[gnu::noinline]] void wake_waiters() noexcept;

  bool held_ = false;     // GUARDED_BY(interpreter lock)
  uint32_t waiters_ = 0;  // GUARDED_BY(interpreter lock)
  std::atomic<uint32_t> releases_{0};  // bumped by a release that had waiters
};

// The lock taken, waiting with the interpreter lock released if need be
// (the same promise as `lock_releasing_gil` for other locks).
inline std::unique_lock<GilGuardedLock> lock_releasing_gil(GilGuardedLock& lock) {
  std::unique_lock<GilGuardedLock> guard(lock, std::try_to_lock);
  if (!guard.owns_lock()) [[unlikely]] guard.lock();
  return guard;
}

}  // namespace vexa::py
