#include "core/assign/store_progress.h"

#include <gtest/gtest.h>

namespace vexa::assign {
namespace {

constexpr uintptr_t kFrame = 0x1000;
constexpr uintptr_t kOtherFrame = 0x2000;
constexpr int64_t kOffset = 24;

struct Case {
  CallbackKind kind;
  uintptr_t frame;
  int64_t lasti;
  StoreProgress expected;
};

TEST(StoreProgress, DecisionPerCallback) {
  using P = StoreProgress;
  using K = CallbackKind;
  const Case cases[] = {
      // The thread moved on: a call from the storing frame, a later
      // instruction of it, its return.
      {K::kOther, kOtherFrame, 0, P::kCompleted},
      {K::kInstruction, kFrame, kOffset + 2, P::kCompleted},
      {K::kOther, kFrame, kOffset + 4, P::kCompleted},
      {K::kUnwind, kFrame, kOffset + 6, P::kCompleted},
      {K::kUnwind, kOtherFrame, kOffset, P::kCompleted},
      // The same store again in a loop: the previous run completed.
      {K::kInstruction, kFrame, kOffset, P::kCompleted},
      // The same store in another frame of the same code (recursion).
      {K::kInstruction, kOtherFrame, kOffset, P::kCompleted},
      // Unwinding at the store: it never ran.
      {K::kUnwind, kFrame, kOffset, P::kAbandoned},
      // Any other callback at the store: still running.
      {K::kOther, kFrame, kOffset, P::kRunning},
      // No frame at all.
      {K::kOther, 0, -1, P::kCompleted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_progress(kFrame, kOffset, {c.kind, c.frame, c.lasti}), c.expected)
        << "kind " << int(c.kind) << " frame " << c.frame << " lasti " << c.lasti;
  }
}

}  // namespace
}  // namespace vexa::assign
