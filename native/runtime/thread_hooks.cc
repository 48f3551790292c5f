/*
 * Maintains each thread's hook-state byte and a list of per-owner flag entries. set_assignment and
 * drop_dead_assignments edit the list and then recompute the pending bit from it, so
 * assignment_flags can answer 0 from the byte alone when no entry has flags. Every list access
 * goes through ListBorrow, which refuses re-entry on the same thread and use after the list is
 * destroyed at thread exit.
 */
#include "runtime/thread_hooks.h"

#include <algorithm>
#include <vector>

namespace vexa::thread_hooks {

VEXA_HOT_TLS constinit thread_local uint8_t g_hook_state = 0;

namespace {

// One owner's flags on this thread; live is shared with the owner, and the entry counts as dead
// once it reads false.
struct PendingEntry {
  std::shared_ptr<std::atomic<bool>> live;
  uint64_t number;
  uint8_t flags;

  bool dead() const { return !live->load(std::memory_order_acquire); }
};

// Set once the thread's list has been destroyed at thread exit; trivially
// destructible, so it stays readable during the rest of the teardown.
VEXA_HOT_TLS thread_local bool t_list_gone = false;

struct PendingList {
  std::vector<PendingEntry> entries;
  bool borrowed = false;
  // Marks the list gone, so a later ListBorrow during thread teardown gets null instead of a
  // destroyed vector.
  ~PendingList() { t_list_gone = true; }
};

VEXA_HOT_TLS thread_local PendingList t_list;

// Exclusive use of the list; empty when it is already in use further up
// this thread's stack or already torn down.
class ListBorrow {
 public:
  ListBorrow() : list_(t_list_gone || t_list.borrowed ? nullptr : &t_list) {
    if (list_ != nullptr) list_->borrowed = true;
  }
  ~ListBorrow() {
    if (list_ != nullptr) list_->borrowed = false;
  }
  ListBorrow(const ListBorrow&) = delete;
  ListBorrow& operator=(const ListBorrow&) = delete;
  PendingList* get() const { return list_; }

 private:
  PendingList* list_;
};

void remove_dead(std::vector<PendingEntry>& entries) {
  std::erase_if(entries, [](const PendingEntry& entry) { return entry.dead(); });
}

void recompute_pending_bit(const std::vector<PendingEntry>& entries) {
  // Only non-zero flags count: an entry whose bits were all cleared stays listed but does not set
  // bit 2.
  const bool pending = std::ranges::any_of(entries, [](const PendingEntry& e) { return e.flags != 0; });
  g_hook_state = uint8_t(pending ? g_hook_state | kPendingAssignmentBit
                                 : g_hook_state & ~kPendingAssignmentBit);
}

}  // namespace

bool set_worker(bool value) {
  const bool previous = (g_hook_state & kWorkerBit) != 0;
  g_hook_state = uint8_t(value ? g_hook_state | kWorkerBit : g_hook_state & ~kWorkerBit);
  return previous;
}

bool reset_after_fork() {
  const bool was_worker = (g_hook_state & kWorkerBit) != 0;
  g_hook_state = uint8_t(g_hook_state & ~kHooksOffBits);
  return was_worker;
}

void set_assignment(const std::shared_ptr<std::atomic<bool>>& live, uint64_t number, uint8_t bits,
                    bool set) {
  ListBorrow borrow;
  PendingList* list = borrow.get();
  if (list == nullptr) return;
  auto& entries = list->entries;
  const auto found =
      std::ranges::find_if(entries, [&](const PendingEntry& e) { return e.number == number; });
  if (found != entries.end()) {
    found->flags = uint8_t(set ? found->flags | bits : found->flags & ~bits);
  } else if (set) {
    // Dead entries are dropped only when appending, which keeps the list from growing with
    // finished owners.
    remove_dead(entries);
    entries.push_back({live, number, bits});
  }
  recompute_pending_bit(entries);
}

void drop_dead_assignments() {
  ListBorrow borrow;
  PendingList* list = borrow.get();
  if (list == nullptr) return;
  remove_dead(list->entries);
  recompute_pending_bit(list->entries);
}

uint8_t assignment_flags(uint64_t number) {
  if ((g_hook_state & kPendingAssignmentBit) == 0) return 0;
  {
    ListBorrow borrow;
    PendingList* list = borrow.get();
    if (list == nullptr) return 0;
    for (const auto& entry : list->entries) {
      if (entry.number == number) return entry.flags;
    }
  }
  // Reached after the borrow ends, so this takes the list again; a lookup miss is when dead
  // entries get cleaned up.
  drop_dead_assignments();
  return 0;
}

size_t assignment_entry_count() {
  ListBorrow borrow;
  return borrow.get() == nullptr ? 0 : borrow.get()->entries.size();
}

}  // namespace vexa::thread_hooks
