/*
 * Decides a pending store's progress: any callback away from the store's frame and offset means
 * completed; at that exact point, the callback kind decides.
 */
#include "core/assign/store_progress.h"

namespace vexa::assign {

StoreProgress store_progress(uintptr_t store_frame, int64_t store_offset, const CallbackPoint& at) {
  if (at.frame != store_frame || at.lasti != store_offset) return StoreProgress::kCompleted;
  switch (at.kind) {
    case CallbackKind::kInstruction: return StoreProgress::kCompleted;
    case CallbackKind::kUnwind: return StoreProgress::kAbandoned;
    case CallbackKind::kOther: break;
  }
  return StoreProgress::kRunning;
}

}  // namespace vexa::assign
