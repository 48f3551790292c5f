/*
 * Out-of-line FrameIds members: an exit only looks up, an entry clears any abandoned mark and
 * stores a fresh id, and abandoning erases the id before marking the key.
 */
#include "core/ids/frame_ids.h"

namespace vexa {

FrameId FrameIds::get_or_set(EventKind kind, uintptr_t key) {
  if (is_exit(kind)) {
    if (const FrameId* found = ids_.find(key)) return *found;
    return FrameId::generate();
  }
  // The emptiness check skips the erase altogether when no key is abandoned, the usual case.
  if (!abandoned_.empty()) abandoned_.erase(key);
  const FrameId id = FrameId::generate();
  ids_.insert_or_assign(key, id);
  return id;
}

std::optional<FrameId> FrameIds::get_option(uintptr_t key) const {
  if (const FrameId* found = ids_.find(key)) return *found;
  return std::nullopt;
}

void FrameIds::abandon(uintptr_t key) {
  ids_.erase(key);
  abandoned_.insert(key);
}

}  // namespace vexa
