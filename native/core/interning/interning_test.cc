/*
 * Tests the interning pieces: ValueTable's id assignment, snapshots, bounds and removal;
 * PendingBudget's all-or-nothing reservation, alone and under threads; and ValueFingerprint's
 * comparison and its interned size range. FakeValue offers cost() and bytes() over a chosen price
 * and one tagged byte, so each test sets costs directly and can tell values apart by their
 * contents.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/interning/fingerprint.h"
#include "core/interning/pending_budget.h"
#include "core/interning/value_table.h"

namespace vexa::interning {
namespace {

struct FakeValue {
  std::shared_ptr<const msgpack::Bytes> encoded;
  uint64_t price;
  uint64_t cost() const { return price; }
  const std::shared_ptr<const msgpack::Bytes>& bytes() const { return encoded; }
};

// The tag becomes the single encoded byte, letting a snapshot entry be matched back to the value
// it came from.
std::shared_ptr<const FakeValue> value(uint8_t tag, uint64_t cost) {
  return std::make_shared<const FakeValue>(
      FakeValue{std::make_shared<const msgpack::Bytes>(msgpack::Bytes{tag}), cost});
}

TEST(ValueTable, AssignsIdsInOrderAndSnapshotsTheKnownOnes) {
  ValueTable<FakeValue> table;
  // Ids count up from 0 in insertion order.
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(table.insert_value(value(i, 10)), i);
  const std::vector<uint32_t> ids{3, 99, 1};
  // Id 99 was never assigned and is dropped; the other two come back in the requested order, 3
  // then 1, each with its bytes.
  auto snapshot = table.snapshot_ids(ids);
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].first, 3u);
  EXPECT_EQ((*snapshot[0].second)[0], 3);
  EXPECT_EQ(snapshot[1].first, 1u);
  // Five values at cost 10 each total 50.
  EXPECT_EQ(table.total_cost(), 50u);
}

TEST(ValueTable, RefusesBeyondItsBounds) {
  struct Case {
    const char* name;
    uint64_t first_cost;
    size_t first_count;
    uint64_t next_cost;
    bool accepted;
  };
  // The count rows fill the table to or just below kMaxPublishedValues; the cost rows show the
  // cost limit is inclusive: reaching it exactly is accepted, one more is refused, and a single
  // value above it is refused even by an empty table.
  const Case cases[] = {
      {"count at the limit", 1, kMaxPublishedValues, 1, false},
      {"count below the limit", 1, kMaxPublishedValues - 1, 1, true},
      {"cost reaching the limit exactly", kMaxPublishedCost - 100, 1, 100, true},
      {"cost passing the limit", kMaxPublishedCost - 100, 1, 101, false},
      {"one value above the limit", 0, 0, kMaxPublishedCost + 1, false},
  };
  for (const Case& c : cases) {
    ValueTable<FakeValue> table;
    for (size_t i = 0; i < c.first_count; ++i) ASSERT_TRUE(table.insert_value(value(0, c.first_cost))) << c.name;
    EXPECT_EQ(table.insert_value(value(1, c.next_cost)).has_value(), c.accepted) << c.name;
  }
}

TEST(ValueTable, RemovesOnlyTheLastValue) {
  ValueTable<FakeValue> table;
  ASSERT_EQ(table.insert_value(value(0, 7)), 0u);
  ASSERT_EQ(table.insert_value(value(1, 9)), 1u);
  // Removing an id that is not the last one is an invariant failure and leaves the table as it
  // was.
  EXPECT_THROW(table.remove_last(0), InvariantError);
  table.remove_last(1);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.total_cost(), 7u);
  EXPECT_EQ(table.insert_value(value(2, 1)), 1u);  // the id is given again: it never reached a trace
}

TEST(PendingBudget, AddsAllOrNothingAndReleasesToZero) {
  PendingBudget budget(100);
  EXPECT_TRUE(budget.try_add(60));
  // 60 + 41 passes 100, so nothing is added; 60 + 40 reaches it exactly and is accepted.
  EXPECT_FALSE(budget.try_add(41));
  EXPECT_TRUE(budget.try_add(40));
  EXPECT_FALSE(budget.try_add(1));
  budget.release(30);
  EXPECT_EQ(budget.bytes(), 70u);
  // Releasing more than is held stops at zero rather than wrapping.
  budget.release(1000);
  EXPECT_EQ(budget.bytes(), 0u);
  // UINT64_MAX exceeds the limit and is refused even from zero.
  EXPECT_FALSE(budget.try_add(UINT64_MAX));
}

TEST(PendingBudget, NeverPassesItsLimitUnderContention) {
  PendingBudget budget(1000);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (budget.try_add(3)) accepted.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A limit of 1000 leaves room for 333 reservations of 3, or 999 bytes; exactly that many of the
  // 4000 attempts succeed, so no two threads ever took the same last room.
  EXPECT_EQ(accepted.load(), 333);
  EXPECT_EQ(budget.bytes(), 999u);
}

TEST(ValueFingerprint, TellsLengthEdgesAndKindApart) {
  const std::vector<uint8_t> text(5000, 'x');
  std::vector<uint8_t> changed_middle = text;
  changed_middle[2500] = 'y';
  std::vector<uint8_t> changed_end = text;
  changed_end.back() = 'y';
  const auto base = ValueFingerprint::of(ValueKind::kStr, text);
  EXPECT_EQ(base, ValueFingerprint::of(ValueKind::kStr, changed_middle));  // only the edges are compared
  EXPECT_NE(base, ValueFingerprint::of(ValueKind::kStr, changed_end));
  EXPECT_NE(base, ValueFingerprint::of(ValueKind::kBytes, text));
  // Dropping the last byte changes the length, and with it the fingerprint.
  EXPECT_NE(base, ValueFingerprint::of(ValueKind::kStr, std::span(text).first(4999)));
  const std::vector<uint8_t> shorter{1, 2, 3};
  const auto small = ValueFingerprint::of(ValueKind::kBytes, shorter);
  // A 3-byte payload fills first[0..2] and leaves the rest zero; last also starts at the payload's
  // first byte, since the edge is the whole payload.
  EXPECT_EQ(small.first[2], 3);
  EXPECT_EQ(small.first[3], 0);
  EXPECT_EQ(small.last[0], 1);
}

TEST(ValueFingerprint, InternableSizes) {
  // Both bounds are inclusive: 4096 and 16777216 are interned, one byte beyond either is not.
  EXPECT_FALSE(internable_size(4095));
  EXPECT_TRUE(internable_size(4096));
  EXPECT_TRUE(internable_size(16777216));
  EXPECT_FALSE(internable_size(16777217));
}

}  // namespace
}  // namespace vexa::interning
