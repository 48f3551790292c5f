/*
 * Exercises OpenSubtreeStacks through its public calls: runs built from gapless children, run
 * names, zero-byte children, the choice between nested runs, the sentinel, ignored clears and the
 * shift after a flush. Each test builds fresh stacks under kThread.
 */
#include "core/flush/open_subtrees.h"

#include <gtest/gtest.h>

namespace vexa::flush {
namespace {

const std::string kThread = "native_1";

// An open sub-tree with no run yet, entered at record `index` when the thread held `bytes`.
OpenSubtree open(const char* name, uint64_t index, uint64_t bytes) {
  return OpenSubtree{name, std::nullopt, index, bytes};
}

TEST(OpenSubtrees, ConsecutiveCallsFormOneRunAndAGapStartsANewOne) {
  OpenSubtreeStacks stacks;
  stacks.push_open_subtree(kThread, open("loop", 0, 0));
  // Ten calls of 2 records each, one after the other: records 1..20.
  for (uint64_t i = 0; i < 10; ++i) stacks.record_closed_segment(kThread, 1 + 2 * i, 3 + 2 * i, 100, "step");
  // Each child starts where the last ended, so the ten form [1, 21) of 1000 bytes under "loop",
  // which sits at index 1 above the sentinel.
  auto chosen = stacks.choose(kThread);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->stack_index, 1u);
  EXPECT_EQ(chosen->run, (CandidateRun{"step", 1, 21, 1000, 10}));
  // A record of the parent between two calls (index 21) leaves a gap.
  stacks.record_closed_segment(kThread, 22, 24, 50, "other");
  // 22 does not follow 21, so this child replaces the run rather than extending it.
  EXPECT_EQ(stacks.choose(kThread)->run, (CandidateRun{"other", 22, 24, 50, 1}));
}

TEST(OpenSubtrees, ARunKeepsItsFirstName) {
  OpenSubtreeStacks stacks;
  // With no push, the stack is made here and both children go to the sentinel's run.
  stacks.record_closed_segment(kThread, 0, 2, 10, "first");
  stacks.record_closed_segment(kThread, 2, 4, 10, "second");
  EXPECT_EQ(stacks.choose(kThread)->run, (CandidateRun{"first", 0, 4, 20, 2}));
  EXPECT_EQ(stacks.choose(kThread)->stack_index, 0u);  // the sentinel's run
}

TEST(OpenSubtrees, EmptySubtreesAreIgnored) {
  OpenSubtreeStacks stacks;
  // Zero bytes leave no run, so choose finds nothing.
  stacks.record_closed_segment(kThread, 0, 2, 0, "nothing");
  EXPECT_FALSE(stacks.choose(kThread));
}

TEST(OpenSubtrees, ChoosesTheLargestRunAndTheOneNearerTheRootOnATie) {
  struct Case {
    const char* name;
    uint64_t outer_bytes;
    uint64_t inner_bytes;
    size_t expected_index;
  };
  const Case cases[] = {
      {"outer larger", 300, 200, 1},
      {"inner larger", 200, 300, 2},
      {"equal: nearer the root", 250, 250, 1},
  };
  // outer sits at index 1 and inner at index 2; fresh stacks per case keep runs from carrying
  // over.
  for (const Case& c : cases) {
    OpenSubtreeStacks stacks;
    stacks.push_open_subtree(kThread, open("outer", 0, 0));
    stacks.record_closed_segment(kThread, 1, 3, c.outer_bytes, "a");
    stacks.push_open_subtree(kThread, open("inner", 3, 0));
    stacks.record_closed_segment(kThread, 4, 6, c.inner_bytes, "b");
    auto chosen = stacks.choose(kThread);
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_EQ(chosen->stack_index, c.expected_index) << c.name;
  }
}

TEST(OpenSubtrees, TheSentinelIsNeverPopped) {
  OpenSubtreeStacks stacks;
  // pop looks the key up without creating a stack.
  EXPECT_FALSE(stacks.pop_open_subtree(kThread));  // no stack yet
  stacks.push_open_subtree(kThread, open("f", 0, 7));
  auto popped = stacks.pop_open_subtree(kThread);
  ASSERT_TRUE(popped);
  EXPECT_EQ(popped->co_name, "f");
  EXPECT_EQ(popped->bytes_at_entry, 7u);
  EXPECT_FALSE(stacks.pop_open_subtree(kThread));
  EXPECT_EQ(stacks.depth(kThread), 1u);
  EXPECT_EQ(stacks.stack_for_thread(kThread).front().co_name, kRootName);
}

TEST(OpenSubtrees, ClearingACandidateOutsideTheStackIsIgnored) {
  OpenSubtreeStacks stacks;
  stacks.record_closed_segment(kThread, 0, 2, 10, "f");
  // An index past the stack and a key with no stack both leave the run in place.
  stacks.clear_flush_candidate(5, kThread);
  stacks.clear_flush_candidate(0, "native_2");
  EXPECT_TRUE(stacks.choose(kThread));
  stacks.clear_flush_candidate(0, kThread);
  EXPECT_FALSE(stacks.choose(kThread));
}

TEST(OpenSubtrees, WhatFollowsAFlushedRunMovesDown) {
  OpenSubtreeStacks stacks;
  stacks.record_closed_segment(kThread, 0, 100, 5000, "early");  // the root's run, records [0, 100)
  stacks.push_open_subtree(kThread, open("main", 100, 5000));
  stacks.record_closed_segment(kThread, 101, 103, 80, "step");
  // [0, 100) became one marker of 40 bytes: 99 records and 4960 bytes fewer.
  stacks.after_flush(kThread, 100, 99, 4960);
  // The root's run was the one cut out, so it is cleared; the child's [101, 103) moves to [2, 4),
  // and main's entry goes from 100 to 1 with 5000 less 4960 leaving 40 bytes.
  stacks.clear_flush_candidate(0, kThread);
  auto chosen = stacks.choose(kThread);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->run, (CandidateRun{"step", 2, 4, 80, 1}));
  auto main = stacks.pop_open_subtree(kThread);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->entry_index, 1u);
  EXPECT_EQ(main->bytes_at_entry, 40u);
}

}  // namespace
}  // namespace vexa::flush
