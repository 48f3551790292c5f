// `BackoffTable`: the objects whose repr could not be kept, and how many of
// their next reprs skip the attempt (exponential back-off per object and
// type, so an object that keeps failing costs almost nothing).
//
// A key is (object address, type address). A first strike skips the next 2
// attempts, later strikes 4, 8, 16, 32 and then 64. The table holds at most
// `kMaxKeys` keys: a strike on a new key when it is full clears it first (the
// keys are hints, losing them only costs an attempt).
//
// Thread safety: none; each thread's repr cache owns one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace vexa::repr_reuse {

struct BackoffKey {
  uintptr_t object = 0;
  uintptr_t type = 0;
  bool operator==(const BackoffKey&) const = default;
};

struct Backoff {
  uint16_t remaining = 0;  // attempts still to skip
  uint8_t strikes = 0;
};

class BackoffTable {
 public:
  static constexpr size_t kMaxKeys = 16384;

  // True when this attempt must be skipped (the count of skips left drops by one).
  [[nodiscard]] bool skip(BackoffKey key);
  void strike(BackoffKey key);
  void clear() { table_.clear(); }
  size_t size() const { return table_.size(); }
  const Backoff* find(BackoffKey key) const;

 private:
  struct Hash {
    size_t operator()(const BackoffKey& key) const {
      return size_t(key.object * 0x9E3779B97F4A7C15ull) ^ size_t(key.type >> 4);
    }
  };
  std::unordered_map<BackoffKey, Backoff, Hash> table_;
};

}  // namespace vexa::repr_reuse
