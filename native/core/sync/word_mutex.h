// WordMutex: a mutex in one atomic word, for a lock taken on every traced
// event and almost never contended (a thread's own frame buffer, which only
// a trace being finished or flushed takes from another thread).
//
// Uncontended, locking and unlocking are one atomic instruction each, where
// a pthread mutex costs about thirty instructions per call. A waiter sleeps
// in `std::atomic::wait`: the word is 0 when free, 1 when held and 2 when
// held with a waiter, so only an unlock that may have a waiter wakes one.
//
// Meets Lockable (std::unique_lock, std::lock_guard); not recursive.
// Thread safety: any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace vexa {

class WordMutex {
 public:
  WordMutex() = default;
  WordMutex(const WordMutex&) = delete;
  WordMutex& operator=(const WordMutex&) = delete;

  bool try_lock() noexcept {
    uint32_t expected = kFree;
    return word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void lock() noexcept {
    if (!try_lock()) [[unlikely]] lock_contended();
  }
  void unlock() noexcept {
    if (word_.exchange(kFree, std::memory_order_release) == kContended) [[unlikely]] word_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kContended = 2;

  [[gnu::noinline]] void lock_contended() noexcept {
    // Marked contended while anyone waits, so the holder's unlock wakes one;
    // a thread that takes it this way keeps the mark (it cannot know whether
    // others still wait), which costs at most one needless wake.
    while (word_.exchange(kContended, std::memory_order_acquire) != kFree) {
      word_.wait(kContended, std::memory_order_relaxed);
    }
  }

  std::atomic<uint32_t> word_{kFree};
};

}  // namespace vexa
