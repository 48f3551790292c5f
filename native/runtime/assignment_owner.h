// The owner of a monitor's pending-assignment entries on traced threads.
//
// The live flag is shared between the monitor and every thread's entry for
// it; the monitor clears it when a session goes idle or the monitor is
// dropped, which makes those entries dead. Thread safety: the flag is atomic
// and may be read and written from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace vexa {

// The process-wide counter of owner numbers (the first owner is 1).
inline std::atomic<uint64_t> NEXT_OWNER{1};

struct AssignmentOwner {
  std::shared_ptr<std::atomic<bool>> live;
  uint64_t number = 0;

  // A live owner with the next process-unique number (starting at 1).
  static AssignmentOwner create() {
    return {std::make_shared<std::atomic<bool>>(true), NEXT_OWNER.fetch_add(1)};
  }
  void set_live(bool value) const { live->store(value, std::memory_order_release); }
};

}  // namespace vexa
