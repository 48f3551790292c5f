/*
 * Keeps a per-key skip counter: strike arms or lengthens a key's back-off, skip spends one skipped
 * attempt per call, and find reads an entry without changing it.
 */
#include "core/repr_reuse/backoff_table.h"

#include <algorithm>

namespace vexa::repr_reuse {

bool BackoffTable::skip(BackoffKey key) {
  if (table_.empty()) return false;
  auto found = table_.find(key);
  if (found == table_.end() || found->second.remaining == 0) return false;
  --found->second.remaining;
  return true;
}

void BackoffTable::strike(BackoffKey key) {
  auto found = table_.find(key);
  if (found == table_.end()) {
    if (table_.size() >= kMaxKeys) table_.clear();
    // Backoff's fields are (remaining, strikes), so a new key starts with 2 skips and 1 strike.
    table_.emplace(key, Backoff{2, 1});
    return;
  }
  Backoff& backoff = found->second;
  backoff.strikes = uint8_t(std::min(int(backoff.strikes) + 1, 255));
  // Strikes stop at 255 and the shift stops at 6: strikes 2 gives 1 << 2 = 4 skips, and strikes 6
  // or more give 64.
  backoff.remaining = uint16_t(1u << std::min(int(backoff.strikes), 6));
}

const Backoff* BackoffTable::find(BackoffKey key) const {
  auto found = table_.find(key);
  return found == table_.end() ? nullptr : &found->second;
}

}  // namespace vexa::repr_reuse
