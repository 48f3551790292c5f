// Long waits of the core (a full resident queue, a writer finishing) must not
// hold up the interpreter. The core cannot touch the interpreter lock itself,
// so the Python layer installs two hooks: `enter` releases the lock when the
// calling thread holds it and returns a token, `leave` takes the lock back
// with that token. Without hooks both are no-ops.
//
// `BlockingRegion` brackets a wait with the hooks. Take every core lock
// INSIDE the region (declare the region first), so that the interpreter lock
// is never re-acquired while a core lock is held.
//
// Thread safety: install the hooks once, before any capture exists.
#pragma once

namespace vexa {

struct BlockingHooks {
  void* (*enter)() = nullptr;
  void (*leave)(void* token) = nullptr;
};

void set_blocking_hooks(BlockingHooks hooks);
BlockingHooks blocking_hooks();

class BlockingRegion {
 public:
  BlockingRegion() : hooks_(blocking_hooks()), token_(hooks_.enter ? hooks_.enter() : nullptr) {}
  ~BlockingRegion() {
    if (hooks_.leave) hooks_.leave(token_);
  }
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  BlockingHooks hooks_;
  void* token_;
};

}  // namespace vexa
