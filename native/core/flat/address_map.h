// `AddressMap<V>`: a hash map from object addresses to small values, stored
// flat (open addressing, linear probing, backward-shift deletion), so that
// the per-event look-ups, inserts and erases of the tracers allocate nothing
// once the table has grown to the thread's working set.
//
// Keys are non-zero addresses (zero marks an empty slot). The table doubles
// when it is half full and never shrinks. Iterators are not offered: callers
// look up, insert and erase by key only.
//
// Thread safety: none; each owner uses its map from one thread at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace vexa {

template <typename V>
class AddressMap {
 public:
  AddressMap() = default;
  AddressMap(AddressMap&&) noexcept = default;
  AddressMap& operator=(AddressMap&&) noexcept = default;

  // The value stored under `key`, or null.
  V* find(uintptr_t key) {
    if (size_ == 0) return nullptr;
    for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.key == key) return &slot.value;
      if (slot.key == 0) return nullptr;
    }
  }
  const V* find(uintptr_t key) const { return const_cast<AddressMap*>(this)->find(key); }

  // Stores `value` under `key`, replacing an earlier value.
  void insert_or_assign(uintptr_t key, V value) {
    if (2 * (size_ + 1) > capacity()) grow();
    for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.key == key) {
        slot.value = std::move(value);
        return;
      }
      if (slot.key == 0) {
        slot.key = key;
        slot.value = std::move(value);
        ++size_;
        return;
      }
    }
  }

  // Removes `key`; whether it was present.
  bool erase(uintptr_t key) {
    if (size_ == 0) return false;
    size_t hole = slot_of(key);
    for (;; hole = (hole + 1) & mask_) {
      if (slots_[hole].key == key) break;
      if (slots_[hole].key == 0) return false;
    }
    // Backward shift: move later entries of the probe run into the hole
    // whenever their home slot does not lie between the hole and them.
    for (size_t next = (hole + 1) & mask_;; next = (next + 1) & mask_) {
      Slot& candidate = slots_[next];
      if (candidate.key == 0) break;
      const size_t home = slot_of(candidate.key);
      const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (stays) continue;
      slots_[hole] = std::move(candidate);
      hole = next;
    }
    slots_[hole].key = 0;
    slots_[hole].value = V{};
    --size_;
    return true;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Slot {
    uintptr_t key = 0;
    V value{};
  };

  size_t capacity() const { return slots_ ? mask_ + 1 : 0; }

  size_t slot_of(uintptr_t key) const {
    // Objects are 16-byte aligned: mix the bits above the alignment.
    return size_t((uint64_t(key) >> 4) * 0x9E3779B97F4A7C15ull >> shift_) & mask_;
  }

  void grow() {
    const size_t old_capacity = capacity();
    const size_t new_capacity = old_capacity == 0 ? 16 : 2 * old_capacity;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    slots_ = std::make_unique<Slot[]>(new_capacity);
    mask_ = new_capacity - 1;
    shift_ = 64 - std::countr_zero(new_capacity);
    size_ = 0;
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i].key != 0) insert_or_assign(old[i].key, std::move(old[i].value));
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t size_ = 0;
};

}  // namespace vexa
