#include "core/stack/stack_decision.h"

#include <gtest/gtest.h>

#include "core/stack/first_resume.h"

namespace vexa::stack {
namespace {

using D = StackDecision;
constexpr std::optional<size_t> kUnknown = std::nullopt;
constexpr uintptr_t kFrameKey = 0xF0;
constexpr uintptr_t kCodeKey = 0xC0;

// Keys: the frame in the keyed zone, the code elsewhere (as the guard does).
StackCheck event(StackDecider& decider, StackSide side, std::optional<size_t> remaining,
                 uintptr_t frame = kFrameKey, bool unwind_before_resume = false) {
  return decider.decide(
      side, remaining, [&](bool keyed) { return keyed ? frame : kCodeKey; },
      [&] { return unwind_before_resume; });
}

struct SingleCase {
  StackSide side;
  std::optional<size_t> remaining;
  D decision;
  size_t pushed;     // entries after the event
  size_t watermark;  // watermark after the event
  uintptr_t key;     // key reported (0: none asked)
};

TEST(StackDecider, FreshThreadDecisionsAtTheBoundaries) {
  const SingleCase cases[] = {
      // Far from the end (or unknown) with nothing remembered: record, no key asked.
      {StackSide::kEntry, kUnknown, D::kRecord, 0, 0, 0},
      {StackSide::kEntry, size_t{1} << 30, D::kRecord, 0, 0, 0},
      {StackSide::kEntry, 557056, D::kRecord, 0, 0, 0},
      // Entry side in the near zone.
      {StackSide::kEntry, 557055, D::kRecord, 0, 0, kFrameKey},
      {StackSide::kEntry, 524288, D::kRecord, 0, 0, kFrameKey},
      {StackSide::kEntry, 524287, D::kRecord, 1, 1, kFrameKey},
      {StackSide::kEntry, 262144, D::kRecord, 1, 1, kFrameKey},
      {StackSide::kEntry, 262143, D::kSkip, 1, 0, kFrameKey},
      {StackSide::kEntry, 131072, D::kSkip, 1, 0, kFrameKey},
      {StackSide::kEntry, 131071, D::kSkip, 1, 0, kCodeKey},
      {StackSide::kEntry, 0, D::kSkip, 1, 0, kCodeKey},
      // Exit side with no remembered entry.
      {StackSide::kExit, 557056, D::kRecord, 0, 0, 0},
      {StackSide::kExit, 557055, D::kRecord, 0, 0, kFrameKey},
      {StackSide::kExit, 196608, D::kRecord, 0, 0, kFrameKey},
      {StackSide::kExit, 196607, D::kRecordWithoutValues, 0, 0, kFrameKey},
      {StackSide::kExit, 131072, D::kRecordWithoutValues, 0, 0, kFrameKey},
      {StackSide::kExit, 131071, D::kSkip, 0, 0, kCodeKey},
      {StackSide::kExit, 0, D::kSkip, 0, 0, kCodeKey},
      // Neutral side (instruction events).
      {StackSide::kNeutral, 557056, D::kRecord, 0, 0, 0},
      {StackSide::kNeutral, 262144, D::kRecord, 0, 0, 0},
      {StackSide::kNeutral, 262143, D::kSkip, 0, 0, 0},
  };
  for (const auto& c : cases) {
    StackDecider decider;
    const StackCheck check = event(decider, c.side, c.remaining);
    const std::string where = "side " + std::to_string(int(c.side)) + " remaining " +
                              (c.remaining ? std::to_string(*c.remaining) : "unknown");
    EXPECT_EQ(check.decision, c.decision) << where;
    EXPECT_EQ(decider.entries().size(), c.pushed) << where;
    EXPECT_EQ(decider.watermark(), c.watermark) << where;
    EXPECT_EQ(check.key, c.key) << where;
    EXPECT_FALSE(check.previous_omitting) << where;
  }
}

TEST(StackDecider, SkippedEntryMakesNestedEventsAndItsExitSkip) {
  StackDecider d;
  EXPECT_EQ(event(d, StackSide::kEntry, 300000, 1).decision, D::kRecord);
  EXPECT_EQ(event(d, StackSide::kEntry, 250000, 2).decision, D::kSkip);
  // Deeper frames of a skipped frame skip, whatever the stack says.
  EXPECT_EQ(event(d, StackSide::kEntry, 240000, 3).decision, D::kSkip);
  EXPECT_EQ(event(d, StackSide::kNeutral, 240000).decision, D::kSkip);
  EXPECT_EQ(event(d, StackSide::kExit, 240000, 3).decision, D::kSkip);
  // An exit nobody entered, inside the skipped frame: skip.
  EXPECT_EQ(event(d, StackSide::kExit, 250000, 99).decision, D::kSkip);
  EXPECT_EQ(event(d, StackSide::kExit, 250000, 2).decision, D::kSkip);
  ASSERT_EQ(d.entries().size(), 1u);
  EXPECT_EQ(d.watermark(), 1u);
  // The recorded outer frame records its exit and leaves nothing behind.
  EXPECT_EQ(event(d, StackSide::kExit, 300000, 1).decision, D::kRecord);
  EXPECT_TRUE(d.entries().empty());
  EXPECT_EQ(d.watermark(), 0u);
}

TEST(StackDecider, RecordedEntryExitsWithoutValuesWhenTheStackShrank) {
  StackDecider d;
  EXPECT_EQ(event(d, StackSide::kEntry, 262144, 1).decision, D::kRecord);
  const StackCheck exit = event(d, StackSide::kExit, 150000, 1);
  EXPECT_EQ(exit.decision, D::kRecordWithoutValues);
  EXPECT_TRUE(d.omitting_values());
  d.restore_omitting(exit.previous_omitting);
  EXPECT_FALSE(d.omitting_values());
}

TEST(StackDecider, StaleEntriesArePoppedAtTheSlackBoundary) {
  StackDecider d;
  ASSERT_EQ(event(d, StackSide::kEntry, 200000, 1).decision, D::kSkip);
  // 200000 + 32768 = 232768: still the same frame (or deeper).
  EXPECT_EQ(event(d, StackSide::kNeutral, 232768).decision, D::kSkip);
  EXPECT_EQ(d.entries().size(), 1u);
  // One byte more: the skipped frame returned without an exit we saw.
  EXPECT_EQ(event(d, StackSide::kNeutral, 262144 + 1).decision, D::kRecord);
  EXPECT_TRUE(d.entries().empty());
  // Far events pop everything remembered too.
  ASSERT_EQ(event(d, StackSide::kEntry, 400000, 2).decision, D::kRecord);
  EXPECT_EQ(event(d, StackSide::kEntry, kUnknown, 3).decision, D::kRecord);
  EXPECT_TRUE(d.entries().empty());
}

TEST(StackDecider, OmittingFlagIsSetClearedAndRestored) {
  StackDecider d;
  const StackCheck without = event(d, StackSide::kExit, 140000);
  ASSERT_EQ(without.decision, D::kRecordWithoutValues);
  EXPECT_FALSE(without.previous_omitting);
  // A nested event far from the end still takes the slow path while the
  // flag is set: it records with values and clears the flag.
  const StackCheck nested = event(d, StackSide::kEntry, 600000);
  EXPECT_EQ(nested.decision, D::kRecord);
  EXPECT_TRUE(nested.previous_omitting);
  EXPECT_FALSE(d.omitting_values());
  d.restore_omitting(nested.previous_omitting);
  EXPECT_TRUE(d.omitting_values());
  // A skip leaves the flag alone.
  const StackCheck skip = event(d, StackSide::kExit, 100000);
  EXPECT_EQ(skip.decision, D::kSkip);
  EXPECT_TRUE(skip.previous_omitting);
  EXPECT_TRUE(d.omitting_values());
  d.restore_omitting(without.previous_omitting);
  EXPECT_FALSE(d.omitting_values());
}

TEST(StackDecider, UnwindBeforeFirstResumeSkipsOnlyInTheKeyedZone) {
  StackDecider d;
  ASSERT_EQ(event(d, StackSide::kEntry, 400000, 1).decision, D::kRecord);
  // The unwind of a frame that never started does not touch the entry of
  // an enclosing frame with the same key.
  EXPECT_EQ(event(d, StackSide::kExit, 400000, 1, true).decision, D::kSkip);
  EXPECT_EQ(d.entries().size(), 1u);
  EXPECT_EQ(event(d, StackSide::kExit, 400000, 1, false).decision, D::kRecord);
  EXPECT_TRUE(d.entries().empty());

  bool asked = false;
  StackDecider low;
  low.decide(StackSide::kExit, 131071, [](bool) { return kCodeKey; }, [&] { return asked = true; });
  EXPECT_FALSE(asked);
}

TEST(StackDecider, ForgetEntryDropsOnlyARecordedTopEntry) {
  StackDecider d;
  ASSERT_EQ(event(d, StackSide::kEntry, 400000, 1).decision, D::kRecord);
  ASSERT_EQ(event(d, StackSide::kEntry, 390000, 2).decision, D::kRecord);
  d.forget_entry(1);  // not the top
  EXPECT_EQ(d.entries().size(), 2u);
  d.forget_entry(2);
  EXPECT_EQ(d.entries().size(), 1u);
  EXPECT_EQ(d.watermark(), 1u);
  ASSERT_EQ(event(d, StackSide::kEntry, 250000, 3).decision, D::kSkip);
  d.forget_entry(3);  // skipped entries stay: their exits must skip
  EXPECT_EQ(d.entries().size(), 2u);
  EXPECT_EQ(d.watermark(), 1u);
}

TEST(RoomToFlush, Boundaries) {
  EXPECT_TRUE(room_to_flush(kUnknown));
  EXPECT_TRUE(room_to_flush(196608));
  EXPECT_FALSE(room_to_flush(196607));
  EXPECT_FALSE(room_to_flush(0));
}

TEST(OffsetBeforeFirstResume, Table) {
  constexpr uint8_t kResume = 151, kReturnGenerator = 75, kOther = 9;
  struct Case {
    std::vector<uint8_t> code;
    size_t offset;
    bool expected;
  };
  const Case cases[] = {
      {{kResume, 0, kOther, 0}, 0, false},                  // the start RESUME itself
      {{kResume, 0, kOther, 0}, 2, false},                  // after the body began
      {{kOther, 0, kResume, 0, kOther, 0}, 0, true},        // a prefix instruction
      {{kOther, 0, kOther, 1, kResume, 0}, 3, true},        // odd offsets round down
      {{kOther, 0, kResume, 4, kOther, 0}, 2, true},        // RESUME 4 does not start it
      {{kOther, 0, kResume, 4, kOther, 0}, 4, true},
      {{kReturnGenerator, 0, kOther, 0, kResume, 0}, 2, false},  // generators
      {{kReturnGenerator, 0, kResume, 0}, 0, false},
      {{kOther, 0}, 2, false},                              // beyond the code
      {{}, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offset_before_first_resume(c.code, c.offset, kResume, kReturnGenerator), c.expected)
        << "offset " << c.offset << " size " << c.code.size();
  }
}

}  // namespace
}  // namespace vexa::stack
