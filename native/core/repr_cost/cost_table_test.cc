#include <gtest/gtest.h>

#include "core/repr_cost/cost_table.h"

namespace vexa {
namespace {

// Feeds `count` reprs of `ns` and `bytes` each; the index of the repr that
// put the type over budget, or -1.
int feed(ReprCostTable& table, uintptr_t key, int count, int64_t ns, uint64_t bytes) {
  for (int i = 0; i < count; ++i) {
    if (table.add(table.entry(key), ns, bytes)) return i;
  }
  return -1;
}

TEST(ReprCostTable, JudgesEachWindowByItsMean) {
  struct Case {
    const char* what;
    int64_t ns;
    uint64_t bytes;
    int over_at;  // -1: never over budget in 100'000 reprs
  };
  const Case cases[] = {
      {"cheap reprs, however many", 2'000, 40, -1},
      {"at the mean time exactly", 20'000, 40, -1},
      {"slow reprs: judged when 5 ms are spent", 40'000, 40, 124},
      {"long texts: judged when 1 MiB is written", 1'000, 64 * 1024, 15},
      {"very slow reprs count 1 ms each: judged after five", 50'000'000, 10, 4},
  };
  for (const Case& c : cases) {
    ReprCostTable table;
    EXPECT_EQ(feed(table, 1, 100'000, c.ns, c.bytes), c.over_at) << c.what;
    const bool over = c.over_at >= 0;
    EXPECT_EQ(table.find(1)->state == ReprCostTable::State::kOverBudget, over) << c.what;
  }
}

TEST(ReprCostTable, ReprsThatGrowAreJudgedOnTheirRecentCost) {
  ReprCostTable table;
  // Many cheap reprs first (a tree's leaves), then expensive ones (its
  // root): a run-long mean would stay under budget for a long time.
  EXPECT_EQ(feed(table, 7, 20'000, 1'000, 50), -1);
  EXPECT_GE(feed(table, 7, 1'000, 200'000, 50), 0);
  EXPECT_EQ(table.entry(7).window_reprs, 0u);
}

TEST(ReprCostTable, ACheapReprThatLostTheProcessorIsNotJudgedAlone) {
  ReprCostTable table;
  ReprCostTable::Entry& entry = table.entry(9);
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_FALSE(table.add(entry, i % 1000 == 500 ? 40'000'000 : 2'000, 60)) << i;
  }
}

TEST(ReprCostTable, OverBudgetAndExemptEntriesAreNotJudged) {
  ReprCostTable table;
  ASSERT_EQ(feed(table, 3, 10, 10'000'000, 10), 4);
  EXPECT_FALSE(table.add(table.entry(3), 10'000'000, 10));  // told once
  table.entry(4).state = ReprCostTable::State::kExempt;
  EXPECT_EQ(feed(table, 4, 1000, 10'000'000, 10), -1);
  table.forget(3);
  EXPECT_EQ(table.find(3), nullptr);
  EXPECT_EQ(table.entry(3).state, ReprCostTable::State::kJudged);
}

}  // namespace
}  // namespace vexa
