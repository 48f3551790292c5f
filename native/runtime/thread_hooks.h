// Per-thread hook state: the byte every tracer callback reads first, and the
// thread's list of pending-assignment entries.
//
// Bits of the hook state byte:
//   bit 0  worker mark: one of the host package's background workers;
//   bit 1  suspension: the tracer runs Python code of its own on the thread;
//   bit 2  pending assignment: some entry of the list has non-zero flags.
// A callback that finds bit 0 or 1 set records nothing.
//
// Contract: the byte and the list belong to their own thread; nothing here
// touches another thread's state, and nothing needs the interpreter lock.
// Only the owners' live flags are shared (atomics). Reading the byte is a
// single thread-local load.
#pragma once

#include "core/hot_tls.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/assignment_owner.h"

namespace vexa::thread_hooks {

inline constexpr uint8_t kWorkerBit = 1u << 0;
inline constexpr uint8_t kSuspendedBit = 1u << 1;
inline constexpr uint8_t kPendingAssignmentBit = 1u << 2;
inline constexpr uint8_t kHooksOffBits = kWorkerBit | kSuspendedBit;

// The byte itself: a trivially constructed thread-local of the initial-exec
// model (core/hot_tls.h), declared constinit so that a read from any file
// is one thread-local load, with no call into an initialisation wrapper.
extern VEXA_HOT_TLS constinit thread_local uint8_t g_hook_state;

inline uint8_t hook_state() { return g_hook_state; }
inline bool hooks_off() { return (g_hook_state & kHooksOffBits) != 0; }
inline bool is_worker() { return (g_hook_state & kWorkerBit) != 0; }
inline bool assignment_pending() { return (g_hook_state & kPendingAssignmentBit) != 0; }

// Sets or clears the worker mark; returns the previous mark.
bool set_worker(bool value);

// Clears the worker mark and the suspension (the pending bit stays);
// returns whether the worker mark was set.
bool reset_after_fork();

// Sets the suspension bit for its lifetime and puts the previous bit back
// afterwards, around the tracer's own Python calls.
class Suspension {
 public:
  Suspension() : previous_(g_hook_state & kSuspendedBit) { g_hook_state |= kSuspendedBit; }
  ~Suspension() { g_hook_state = uint8_t((g_hook_state & ~kSuspendedBit) | previous_); }
  Suspension(const Suspension&) = delete;
  Suspension& operator=(const Suspension&) = delete;

 private:
  uint8_t previous_;
};

// Updates the calling thread's entry for the owner `number`: flags |= bits
// when `set`, flags &= ~bits otherwise. A missing entry is appended (after
// dropping dead entries) only when setting. Recomputes bit 2.
void set_assignment(const std::shared_ptr<std::atomic<bool>>& live, uint64_t number, uint8_t bits,
                    bool set);
inline void set_assignment(const AssignmentOwner& owner, uint8_t bits, bool set) {
  set_assignment(owner.live, owner.number, bits, set);
}

// Removes the calling thread's dead entries (owner flag false), keeping the
// order of the rest, and recomputes bit 2.
void drop_dead_assignments();

// The flags of the owner's entry on this thread, as a callback reads them:
// 0 without reading the list when bit 2 is clear; when no entry is found,
// dead entries are dropped and the answer is 0.
uint8_t assignment_flags(uint64_t number);

// How many entries the calling thread holds (for tests).
size_t assignment_entry_count();

}  // namespace vexa::thread_hooks
