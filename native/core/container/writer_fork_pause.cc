#include "core/container/writer_fork_pause.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/container/fork_aware_mutex.h"
#include "core/container/trace_writer.h"

namespace vexa::container::writer_fork_pause {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<TraceWriter*> writers;  // GUARDED_BY(mutex)
  // The thread that holds `mutex` from pause_all to resume_all. Others read
  // it only to learn that they are not that thread.
  std::atomic<std::thread::id> pausing;
};

// A child never waits on the lock a forking parent thread held.
ForkAwareSlot<Registry>& registry() {
  static auto* slot = new ForkAwareSlot<Registry>();  // never destroyed: writers may outlive static destructors
  return *slot;
}

bool paused_by_this_thread(Registry& registry) {
  return registry.pausing.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace

void add(TraceWriter* writer) {
  auto current = registry().for_this_process();
  if (paused_by_this_thread(*current)) {
    // Started by the forking thread itself, between pause and resume.
    current->writers.push_back(writer);
    return;
  }
  std::lock_guard lock(current->mutex);
  current->writers.push_back(writer);
}

void forget(TraceWriter* writer) {
  auto current = registry().for_this_process();
  if (paused_by_this_thread(*current)) {
    // Dropped by the forking thread itself, between pause and resume.
    std::erase(current->writers, writer);
    return;
  }
  std::lock_guard lock(current->mutex);
  std::erase(current->writers, writer);
}

void pause_all() {
  auto current = registry().for_this_process();
  if (paused_by_this_thread(*current)) return;
  current->mutex.lock();
  current->pausing.store(std::this_thread::get_id(), std::memory_order_relaxed);
  for (TraceWriter* writer : current->writers) writer->pause_for_fork();
}

void resume_all() {
  auto current = registry().for_this_process();
  if (!paused_by_this_thread(*current)) return;
  for (TraceWriter* writer : current->writers) writer->resume_after_fork();
  current->pausing.store(std::thread::id(), std::memory_order_relaxed);
  current->mutex.unlock();
}

}  // namespace vexa::container::writer_fork_pause
