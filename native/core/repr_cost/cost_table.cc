/*
 * Looks up per-type repr cost entries and updates them. add accumulates one repr into the entry's
 * window; once the window is full, it compares the window's mean with the limits and starts a new
 * window.
 */
#include "core/repr_cost/cost_table.h"

namespace vexa {

const ReprCostTable::Entry* ReprCostTable::find(uintptr_t key) const {
  const auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : &found->second;
}

bool ReprCostTable::add(Entry& entry, int64_t ns, uint64_t bytes) const {
  if (entry.state != State::kJudged) return false;
  // A negative time counts as zero, and any time above counted_ns counts as counted_ns, so a 50 ms
  // repr adds 1 ms.
  entry.window_ns += ns < 0 ? 0 : ns < limits_.counted_ns ? ns : limits_.counted_ns;
  entry.window_bytes += bytes;
  entry.window_reprs += 1;
  if (entry.window_ns < limits_.window_ns && entry.window_bytes < limits_.window_bytes) return false;
  const uint64_t reprs = entry.window_reprs;
  // The mean is compared by multiplying instead of dividing. For example, 125 reprs of 40 µs fill
  // 5 ms, which is above 20 µs × 125, so the window closes over budget.
  const bool over = uint64_t(entry.window_ns) > uint64_t(limits_.mean_ns) * reprs ||
                    entry.window_bytes > limits_.mean_bytes * reprs;
  entry.window_ns = 0;
  entry.window_bytes = 0;
  entry.window_reprs = 0;
  if (over) entry.state = State::kOverBudget;
  return over;
}

}  // namespace vexa
