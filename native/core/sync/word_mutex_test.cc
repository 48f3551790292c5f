#include "core/sync/word_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace vexa {
namespace {

TEST(WordMutex, TryLockFailsWhileHeld) {
  WordMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  std::thread other([&] { EXPECT_FALSE(mutex.try_lock()); });
  other.join();
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

// Threads that keep taking the lock from each other (the contended path,
// sleeping and waking) lose no update of what it guards.
TEST(WordMutex, ExcludesUnderContention) {
  WordMutex mutex;
  uint64_t counter = 0;  // guarded by `mutex`
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mutex);
        const uint64_t seen = counter;
        if (i % 64 == 0) std::this_thread::yield();  // held across a reschedule now and then
        counter = seen + 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, uint64_t(kThreads) * kRounds);
}

}  // namespace
}  // namespace vexa
