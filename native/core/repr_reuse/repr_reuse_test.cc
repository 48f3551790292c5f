#include <gtest/gtest.h>

#include <vector>

#include "core/repr_reuse/backoff_table.h"
#include "core/repr_reuse/eviction.h"

namespace vexa::repr_reuse {
namespace {

TEST(BackoffTable, SkipsGrowExponentiallyUpTo64) {
  BackoffTable table;
  const BackoffKey key{0x1000, 0x2000};
  EXPECT_FALSE(table.skip(key));
  const unsigned expected_skips[] = {2, 4, 8, 16, 32, 64, 64, 64};
  for (unsigned expected : expected_skips) {
    table.strike(key);
    unsigned skipped = 0;
    while (table.skip(key)) ++skipped;
    EXPECT_EQ(skipped, expected);
  }
  // Another type at the same address is another key.
  EXPECT_FALSE(table.skip(BackoffKey{0x1000, 0x3000}));
}

TEST(BackoffTable, StrikesSaturateAndAFullTableIsClearedForANewKey) {
  BackoffTable table;
  const BackoffKey key{8, 16};
  for (int i = 0; i < 400; ++i) table.strike(key);
  EXPECT_EQ(table.find(key)->strikes, 255);
  EXPECT_EQ(table.find(key)->remaining, 64);
  for (uintptr_t i = 1; table.size() < BackoffTable::kMaxKeys; ++i) table.strike({i * 8, 1});
  table.strike(key);  // known key: no clearing
  EXPECT_EQ(table.size(), BackoffTable::kMaxKeys);
  table.strike({0xdead0, 1});  // new key on a full table
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.find({0xdead0, 1})->remaining, 2);
}

std::vector<EvictionCandidate> entries(size_t count, uint64_t words_each) {
  std::vector<EvictionCandidate> out;
  for (size_t i = 0; i < count; ++i) out.push_back({(i + 1) * 16, 1000 - i % 1000, words_each});
  return out;
}

TEST(Eviction, BoundsAndVictims) {
  struct Case {
    size_t count;
    uint64_t words_each;
    size_t removed;
  };
  const Case cases[] = {
      {8191, 1, 0},           // within both bounds
      {8192, 1, 2048},        // too many entries: a quarter goes
      {100, 41943, 0},        // 4194300 words: within
      {100, 41944, 25},       // 4194400 words: a quarter (and under the bound after it)
      {4, 2000000, 2},        // one is a quarter, but two must go to get under the word bound
  };
  for (const Case& c : cases) {
    const auto all = entries(c.count, c.words_each);
    uint64_t total = 0;
    for (const auto& e : all) total += e.words;
    const auto removed = select_evictions(all, total);
    EXPECT_EQ(removed.size(), c.removed) << c.count << " x " << c.words_each;
  }
}

TEST(Eviction, OldestStampsGoFirst) {
  std::vector<EvictionCandidate> all;
  for (uintptr_t i = 0; i < 8192; ++i) all.push_back({i + 1, 8192 - i, 1});
  const auto removed = select_evictions(all, 8192);
  ASSERT_EQ(removed.size(), 2048u);
  EXPECT_EQ(removed.front(), 8192u);  // stamp 1
  EXPECT_EQ(removed.back(), 8192u - 2047);
}

}  // namespace
}  // namespace vexa::repr_reuse
