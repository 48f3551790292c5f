// Which entries a full repr cache gives up: the least recently used ones,
// by their use stamps, until a quarter of the entries are gone and the cache
// is back under both of its bounds (entries and words).
//
// Pure computation over the entries' stamps and sizes; the cache removes
// what this selects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexa::repr_reuse {

inline constexpr size_t kMaxEntries = 8192;       // a cache holds fewer entries than this
inline constexpr uint64_t kMaxWords = 4194304;    // and fewer words than this
inline constexpr uint64_t kMaxEntryWords = 131072;  // one entry at most this many words

struct EvictionCandidate {
  uintptr_t key = 0;
  uint64_t stamp = 0;
  uint64_t words = 0;
};

// Whether a cache of `entries` entries and `words` words must evict.
[[nodiscard]] inline bool over_bounds(size_t entries, uint64_t words) {
  return entries >= kMaxEntries || words >= kMaxWords;
}

// The keys to remove, oldest stamp first (empty when within bounds).
[[nodiscard]] std::vector<uintptr_t> select_evictions(std::span<const EvictionCandidate> entries,
                                                      uint64_t total_words);

}  // namespace vexa::repr_reuse
