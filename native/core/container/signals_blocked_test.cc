/*
 * Checks that a thread started while a `SignalsBlocked` is alive inherits the full block mask, and
 * that the caller's own mask comes back when it ends.
 */
#include "core/container/signals_blocked.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace vexa::container {
namespace {

bool blocked_here(int signal) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

TEST(SignalsBlocked, AThreadStartedMeanwhileTakesNoSignalAndTheCallerGetsItsMaskBack) {
  // The test needs SIGINT unblocked at the start, so that the restore can be observed.
  ASSERT_FALSE(blocked_here(SIGINT));
  bool interrupt = false, file_size = false, terminate = false;
  {
    const SignalsBlocked blocked;
    std::thread([&] {
      interrupt = blocked_here(SIGINT);
      file_size = blocked_here(SIGXFSZ);
      terminate = blocked_here(SIGTERM);
    }).join();
  }
  EXPECT_TRUE(interrupt && file_size && terminate);
  EXPECT_FALSE(blocked_here(SIGINT));
  EXPECT_FALSE(blocked_here(SIGXFSZ));
}

}  // namespace
}  // namespace vexa::container
