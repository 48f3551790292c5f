// Which types' reprs cost too much to record in full.
//
// A user's __repr__ may print a whole data structure (a parse tree node that
// prints its subtree): recorded at every call, such reprs make a run
// hundreds of times slower and its trace gigabytes large. The table keeps,
// per type, the time and text size of its reprs over a window; when a window
// closes (after `window_ns` of repr time or `window_bytes` of text) with a
// mean above `mean_ns` or `mean_bytes`, the type is over budget and stays so
// for the rest of the run: the caller records its values in the short form.
// A window, not the run's mean, so that a type whose reprs grow with the
// data (the tree is built leaves first) is judged on what they cost now.
//
// Keys are type addresses; the caller makes sure a key over budget still
// names the same type (types may die and their address be reused). A type
// can be exempted (the user asked for its full reprs): it is never judged.
// Not thread-safe: the caller serialises access (the interpreter lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace vexa {

struct ReprCostLimits {
  int64_t window_ns = 5'000'000;       // 5 ms of repr time
  uint64_t window_bytes = 1u << 20;    // 1 MiB of repr text
  int64_t mean_ns = 20'000;            // 20 µs per repr
  uint64_t mean_bytes = 4096;          // 4 KiB per repr
  // One repr counts at most this long: times are read from the wall clock,
  // and a cheap repr during which the thread lost the processor must not
  // put its type over budget alone. A truly slow type still is, after a
  // few reprs.
  int64_t counted_ns = 1'000'000;      // 1 ms
};

class ReprCostTable {
 public:
  enum class State : uint8_t { kJudged, kOverBudget, kExempt };

  struct Entry {
    State state = State::kJudged;
    int64_t window_ns = 0;
    uint64_t window_bytes = 0;
    uint64_t window_reprs = 0;
  };

  explicit ReprCostTable(ReprCostLimits limits = {}) : limits_(limits) {}

  // The entry of `key`, created judged and empty when new. Stays valid
  // until `forget(key)` or `clear()`.
  Entry& entry(uintptr_t key) { return entries_[key]; }
  const Entry* find(uintptr_t key) const;

  // Adds one repr to a judged entry; true when this closes a window over
  // budget (the entry is then over budget).
  bool add(Entry& entry, int64_t ns, uint64_t bytes) const;

  void forget(uintptr_t key) { entries_.erase(key); }
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }
  const ReprCostLimits& limits() const { return limits_; }

 private:
  ReprCostLimits limits_;
  std::unordered_map<uintptr_t, Entry> entries_;
};

}  // namespace vexa
