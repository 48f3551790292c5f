/*
 * Counts forks with a `pthread_atfork` child handler registered on the first call that needs it.
 * Stamps and comparisons fall back to process ids when that registration failed.
 */
#include "core/container/process_stamp.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace vexa {
namespace {

std::atomic<uint64_t> fork_generation{0};

void on_fork_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

bool fork_handler_registered() {
  // A function-local static registers the handler once, even with concurrent first callers; forks
  // before that call are not counted.
  static const bool registered = pthread_atfork(nullptr, nullptr, &on_fork_child) == 0;
  return registered;
}

}  // namespace

uint64_t process_fork_generation() {
  fork_handler_registered();
  return fork_generation.load(std::memory_order_relaxed);
}

ProcessStamp current_process_stamp() {
  if (fork_handler_registered()) return {fork_generation.load(std::memory_order_relaxed), true};
  return {uint64_t(getpid()), false};
}

bool is_current_process(const ProcessStamp& stamp) {
  if (stamp.by_generation && fork_handler_registered()) {
    return stamp.value == fork_generation.load(std::memory_order_relaxed);
  }
  return stamp.value == uint64_t(getpid());
}

}  // namespace vexa
