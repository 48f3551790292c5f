// Which process we are in, across `fork`.
//
// The process fork generation is a process-wide counter incremented in the
// child after every fork, by a handler registered once on first use. When
// that registration failed, process ids are compared instead. A stamp taken
// now and compared later tells whether the code runs in a forked child of the
// process that took it.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>

namespace vexa {

struct ProcessStamp {
  uint64_t value = 0;         // fork generation, or process id
  bool by_generation = true;  // which of the two `value` holds
  bool operator==(const ProcessStamp&) const = default;
};

// The current fork generation (0 in the process that first asked, unless it
// is itself a forked child of a process that did).
uint64_t process_fork_generation();

// A stamp of the current process.
ProcessStamp current_process_stamp();

// Whether `stamp` was taken in this very process (not in a parent of it).
bool is_current_process(const ProcessStamp& stamp);

}  // namespace vexa
