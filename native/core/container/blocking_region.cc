/*
 * Keeps the two process-wide hooks in separate atomics; each release store pairs with an acquire
 * load in blocking_hooks, which any thread may call.
 */
#include "core/container/blocking_region.h"

#include <atomic>

namespace vexa {
namespace {

std::atomic<void* (*)()> enter_hook{nullptr};
std::atomic<void (*)(void*)> leave_hook{nullptr};

}  // namespace

void set_blocking_hooks(BlockingHooks hooks) {
  enter_hook.store(hooks.enter, std::memory_order_release);
  leave_hook.store(hooks.leave, std::memory_order_release);
}

BlockingHooks blocking_hooks() {
  return {enter_hook.load(std::memory_order_acquire), leave_hook.load(std::memory_order_acquire)};
}

}  // namespace vexa
