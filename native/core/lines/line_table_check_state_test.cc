/*
 * Tests LineTableCheckState by calling run() with lambdas that return a fixed verdict, then
 * reading back load(), supported() and inconclusive_count(). The cases cover the state and answer
 * each verdict gives, a run whose expected state no longer matches, the eighth inconclusive result
 * becoming final, a throwing check, and eight threads racing from the same state.
 */
#include "core/lines/line_table_check_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace vexa::lines {
namespace {

using S = LineTableCheckState;

// Each verdict starts from a fresh state, and only kSupported answers true; kInconclusive leaves
// state 4 with a count of 1, so the check may run again.
TEST(LineTableCheckState, VerdictsGiveTheirStates) {
  struct Case {
    CheckVerdict verdict;
    bool answer;
    uint8_t state;
  } cases[] = {
      {CheckVerdict::kSupported, true, S::kSupported},
      {CheckVerdict::kUnsupported, false, S::kUnsupported},
      {CheckVerdict::kInconclusive, false, S::kInconclusive},
  };
  for (const auto& c : cases) {
    S state;
    EXPECT_EQ(state.run(S::kNotRun, [&] { return c.verdict; }), c.answer);
    EXPECT_EQ(state.load(), c.state);
  }
}

TEST(LineTableCheckState, RunsOnlyFromTheExpectedState) {
  S state;
  int runs = 0;
  auto supported = [&] { ++runs; return CheckVerdict::kSupported; };
  EXPECT_TRUE(state.run(S::kNotRun, supported));
  EXPECT_TRUE(state.run(S::kNotRun, supported));  // state moved on: only reported
  // The state is already 2, so the compare-and-exchange fails, and seen equal to kSupported
  // returns true without calling the check.
  EXPECT_TRUE(state.run(S::kInconclusive, supported));
  EXPECT_EQ(runs, 1);
}

TEST(LineTableCheckState, EighthInconclusiveResultIsFinal) {
  S state;
  auto inconclusive = [] { return CheckVerdict::kInconclusive; };
  EXPECT_FALSE(state.run(S::kNotRun, inconclusive));
  // Runs 2 through 7 raise the count to 7, which is still below kFinalInconclusiveCount, so
  // publish stores 4 each time.
  for (int i = 2; i <= 7; ++i) {
    EXPECT_FALSE(state.run(S::kInconclusive, inconclusive));
    EXPECT_EQ(state.load(), S::kInconclusive) << i;
  }
  // The eighth run makes the count 8, which is not below 8, so publish stores kUnsupported instead
  // of kInconclusive.
  EXPECT_FALSE(state.run(S::kInconclusive, inconclusive));
  EXPECT_EQ(state.load(), S::kUnsupported);
  EXPECT_EQ(state.inconclusive_count(), 8);
  // Final: a later run does nothing.
  bool ran = false;
  // The caller expects 4 but the state is 3, so the exchange fails, seen is 3, and the answer is
  // false without running the lambda.
  EXPECT_FALSE(state.run(S::kInconclusive, [&] { ran = true; return CheckVerdict::kSupported; }));
  EXPECT_FALSE(ran);
}

TEST(LineTableCheckState, ThrowingCheckLeavesUnsupported) {
  S state;
  EXPECT_THROW(state.run(S::kNotRun, []() -> CheckVerdict { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(state.load(), S::kUnsupported);
}

// All eight threads pass kNotRun, and the first exchange moves the state to 1. The others then see
// 1 or 2 and return without calling their check, so runs must end at 1.
TEST(LineTableCheckState, ExactlyOneConcurrentRunner) {
  S state;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      state.run(S::kNotRun, [&] {
        runs.fetch_add(1);
        return CheckVerdict::kSupported;
      });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(state.supported());
}

}  // namespace
}  // namespace vexa::lines
