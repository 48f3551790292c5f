#include "core/container/writer_fork_pause.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/container/fork_aware_mutex.h"
#include "core/container/trace_writer.h"

namespace vexa::container::writer_fork_pause {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<TraceWriter*> writers;  // GUARDED_BY(mutex)
  int pauses = 0;                     // GUARDED_BY(mutex): forks in progress
};

// A child never waits on the lock of a parent thread that it does not have.
ForkAwareSlot<Registry>& registry() {
  static auto* slot = new ForkAwareSlot<Registry>();  // never destroyed: writers may outlive static destructors
  return *slot;
}

}  // namespace

void add(TraceWriter* writer) {
  auto current = registry().for_this_process();
  std::lock_guard lock(current->mutex);
  current->writers.push_back(writer);
}

void forget(TraceWriter* writer) {
  auto current = registry().for_this_process();
  std::lock_guard lock(current->mutex);
  std::erase(current->writers, writer);
}

// The writers are paused and resumed under the registry's lock, so that none
// is destroyed meanwhile; pausing waits only for a writer's current command.
void pause_all() {
  auto current = registry().for_this_process();
  std::lock_guard lock(current->mutex);
  ++current->pauses;
  for (TraceWriter* writer : current->writers) writer->pause_for_fork();
}

void resume_all() {
  auto current = registry().for_this_process();
  std::lock_guard lock(current->mutex);
  if (current->pauses == 0 || --current->pauses != 0) return;
  for (TraceWriter* writer : current->writers) writer->resume_after_fork();
}

}  // namespace vexa::container::writer_fork_pause
