// Locks (and other shared state) that a forked child never inherits in use.
//
// `ForkAwareSlot<T>` holds one `T` stamped with the process it was made in.
// `for_this_process` returns it, except in a forked child, where it first
// replaces it by a fresh `T` (and re-stamps): a child therefore never waits on
// a lock taken by a thread that does not exist in it. The replaced value is
// deliberately leaked, since destroying a lock that a vanished thread holds
// is not allowed.
//
// Thread safety: any thread; replacement is a single atomic exchange, so
// concurrent callers in a child agree on one fresh value.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/container/process_stamp.h"

namespace vexa {

template <typename T>
class ForkAwareSlot {
 public:
  ForkAwareSlot() : slot_(std::make_shared<const Slot>(Slot{current_process_stamp(), std::make_shared<T>()})) {}
  ForkAwareSlot(const ForkAwareSlot&) = delete;
  ForkAwareSlot& operator=(const ForkAwareSlot&) = delete;

  std::shared_ptr<T> for_this_process() {
    auto slot = slot_.load(std::memory_order_acquire);
    if (is_current_process(slot->stamp)) [[likely]] return slot->value;
    const ProcessStamp now = current_process_stamp();
    for (;;) {
      auto fresh = std::make_shared<const Slot>(Slot{now, std::make_shared<T>()});
      auto expected = slot;
      if (slot_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        new std::shared_ptr<const Slot>(std::move(slot));  // leaked on purpose, see above
        return fresh->value;
      }
      slot = std::move(expected);
      if (is_current_process(slot->stamp)) return slot->value;
    }
  }

 private:
  struct Slot {
    ProcessStamp stamp;
    std::shared_ptr<T> value;
  };
  std::atomic<std::shared_ptr<const Slot>> slot_;
};

using ForkAwareMutex = ForkAwareSlot<std::mutex>;

}  // namespace vexa
