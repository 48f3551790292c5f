// `PendingBudget`: the bytes of values cached by value interning but not yet
// published, counted against a limit by several threads at once. Adding is
// all-or-nothing (a compare-and-swap loop), so the limit is never passed.
//
// Thread safety: any thread; lock-free.
#pragma once

#include <atomic>
#include <cstdint>

namespace vexa::interning {

// Cached, unpublished bytes allowed per thread and per tracer.
inline constexpr uint64_t kMaxPendingBytes = 4194304;

class PendingBudget {
 public:
  explicit PendingBudget(uint64_t limit = kMaxPendingBytes) : limit_(limit) {}

  // Adds `cost` when the total stays at or below the limit; whether it did.
  [[nodiscard]] bool try_add(uint64_t cost) {
    uint64_t current = bytes_.load(std::memory_order_relaxed);
    do {
      if (cost > limit_ || current > limit_ - cost) return false;
    } while (!bytes_.compare_exchange_weak(current, current + cost, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
    return true;
  }

  // Gives back `cost` (never below 0).
  void release(uint64_t cost) {
    uint64_t current = bytes_.load(std::memory_order_relaxed);
    while (!bytes_.compare_exchange_weak(current, cost > current ? 0 : current - cost, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
    }
  }

  uint64_t bytes() const { return bytes_.load(std::memory_order_acquire); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace vexa::interning
