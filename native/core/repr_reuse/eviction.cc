/*
 * Picks eviction victims from a snapshot of cache entries by sorting a copy on use stamp and
 * taking the oldest first.
 */
#include "core/repr_reuse/eviction.h"

#include <algorithm>

namespace vexa::repr_reuse {

std::vector<uintptr_t> select_evictions(std::span<const EvictionCandidate> entries,
                                        uint64_t total_words) {
  std::vector<uintptr_t> removed;
  const size_t start = entries.size();
  if (!over_bounds(start, total_words)) return removed;
  std::vector<EvictionCandidate> order(entries.begin(), entries.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const EvictionCandidate& a, const EvictionCandidate& b) { return a.stamp < b.stamp; });
  size_t left = start;
  uint64_t words = total_words;
  for (const EvictionCandidate& entry : order) {
    // Stops only when a quarter is gone and both bounds hold: 8192 entries lose 2048, while four
    // 2000000-word entries lose two, since one still leaves 6000000 words.
    if (removed.size() * 4 >= start && !over_bounds(left, words)) break;
    removed.push_back(entry.key);
    --left;
    words -= std::min(words, entry.words);
  }
  return removed;
}

}  // namespace vexa::repr_reuse
