// `FrameIds`: one thread's frame identifiers, keyed by a frame's address
// (identity, not equality: the running interpreter frame's, or the frame
// object's, as the tracer reads its events), and the set of frames whose
// entry was given up. An address outlives its frame (the thread's frame
// stack and freed objects reuse it): the rules below give a new entry a
// fresh id and forget a finished frame's.
//
// Thread safety: none; each tracer keeps one instance per thread and uses it
// only on that thread. The ids live in a flat table: storing and forgetting
// an id per frame allocates nothing once the table has grown.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>

#include "core/event_kind.h"
#include "core/flat/address_map.h"
#include "core/ids/frame_id.h"

namespace vexa {

class FrameIds {
 public:
  // Exit events: the stored id, else a fresh id that is not stored. Every
  // other event: clears an abandoned mark and stores a fresh id, replacing
  // an earlier one (a generator gets a new id at each resume).
  FrameId get_or_set(EventKind kind, uintptr_t key);

  std::optional<FrameId> get_option(uintptr_t key) const;

  // The identifier rules of one event, in one place. An exit takes the id
  // stored by its entry and is not recorded (false) when the frame was
  // abandoned or its entry not recorded; a return or unwind then forgets
  // the id. An entry gets a fresh id.
  bool for_event(EventKind kind, uintptr_t key, FrameId& id) {
    if (is_exit(kind)) {
      if (take_abandoned(key)) return false;
      const FrameId* stored = ids_.find(key);
      if (stored == nullptr) return false;
      id = *stored;
      if (kind != EventKind::kYield) ids_.erase(key);
      return true;
    }
    id = get_or_set(kind, key);
    return true;
  }

  // Forgets the key's id and marks the key abandoned: its exit is not
  // recorded.
  void abandon(uintptr_t key);

  // Forgets the key's id once its frame has finished for good (a return or
  // unwind), so a later frame at the same address never inherits it.
  void forget(uintptr_t key) { ids_.erase(key); }
  // Removes an abandoned mark; whether there was one.
  bool take_abandoned(uintptr_t key) {
    return !abandoned_.empty() && abandoned_.erase(key) != 0;
  }

  size_t size() const { return ids_.size(); }
  size_t abandoned_count() const { return abandoned_.size(); }

 private:
  AddressMap<FrameId> ids_;
  std::unordered_set<uintptr_t> abandoned_;
};

}  // namespace vexa
