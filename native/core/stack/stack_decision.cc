/*
 * Implements the steps decide() runs in order: pop_stale, then the rule for the event's side, then
 * apply_omitting. entries_ is a stack in which watermark_ separates recorded entries below from
 * skipped ones above.
 */
#include "core/stack/stack_decision.h"

#include <algorithm>

namespace vexa::stack {

void StackDecider::pop_stale(size_t left) {
  while (!entries_.empty()) {
    const size_t then = entries_.back().remaining;
    const size_t with_slack =
        then > std::numeric_limits<size_t>::max() - kStaleSlack ? std::numeric_limits<size_t>::max()
                                                                : then + kStaleSlack;
    // An entry is stale once the stack has grown back by more than kStaleSlack: one made at 200000
    // survives at 232768 and is popped at 232769.
    if (with_slack >= left) break;
    entries_.pop_back();  // its frame has returned without an exit we saw
  }
  // Popping can go below the watermark, so it is pulled down to entries_.size().
  watermark_ = std::min(watermark_, entries_.size());
}

StackDecision StackDecider::decide_entry(uintptr_t key, size_t left) {
  // Once a skipped entry sits above the watermark, every deeper entry is skipped and pushed too,
  // so its exit can be matched.
  if (watermark_ < entries_.size() || left < kEntrySkipBelow) {
    entries_.push_back({key, left});
    return StackDecision::kSkip;
  }
  if (left < kEntryPushBelow) {
    entries_.push_back({key, left});
    watermark_ = entries_.size();
    return StackDecision::kRecord;
  }
  // From kEntryPushBelow up to kNearZone, an entry is recorded but not remembered.
  return StackDecision::kRecord;
}

StackDecision StackDecider::decide_exit(uintptr_t key, size_t left) {
  // Finds the newest entry with this key and drops it along with everything pushed after it.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].key != key) continue;
    const size_t old_watermark = watermark_;
    entries_.resize(i);
    watermark_ = std::min(watermark_, i);
    if (i >= old_watermark) return StackDecision::kSkip;  // its entry was skipped
    return left >= kExitValuesFrom  ? StackDecision::kRecord
           : left < kExitSkipBelow ? StackDecision::kSkip
                                   : StackDecision::kRecordWithoutValues;
  }
  // Exits with no matching entry skip inside a skipped region; otherwise they use the thresholds
  // of a recorded exit.
  if (watermark_ < entries_.size()) return StackDecision::kSkip;
  return left >= kExitValuesFrom  ? StackDecision::kRecord
         : left < kExitSkipBelow ? StackDecision::kSkip
                                 : StackDecision::kRecordWithoutValues;
}

StackDecision StackDecider::decide_neutral(size_t left) const {
  if (watermark_ < entries_.size() || left < kEntrySkipBelow) return StackDecision::kSkip;
  return StackDecision::kRecord;
}

bool StackDecider::apply_omitting(StackDecision decision) {
  const bool previous = omitting_;
  // kSkip leaves the flag alone, and the old value goes back to the caller for restore_omitting.
  if (decision == StackDecision::kRecordWithoutValues) omitting_ = true;
  if (decision == StackDecision::kRecord) omitting_ = false;
  return previous;
}

void StackDecider::forget_entry(uintptr_t key) {
  if (entries_.empty() || entries_.back().key != key) return;
  // Only a recorded top entry is popped, and the watermark then equals the new size.
  if (entries_.size() - 1 >= watermark_) return;  // a skipped entry stays
  entries_.pop_back();
  watermark_ = entries_.size();
}

}  // namespace vexa::stack
