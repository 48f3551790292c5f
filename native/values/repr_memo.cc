/*
 * Caches reprs keyed by object identity. position scans the entries linearly while there are at
 * most kScanLimit of them, and past that uses the hash index. find and insert both go through
 * position. insert_absent appends to the inline slots, then to the overflow vector, and indexes
 * every entry in one pass when the count first passes kScanLimit.
 */
#include "values/repr_memo.h"

namespace vexa {

ptrdiff_t ReprMemo::position(PyObject* object) const {
  if (size_ <= kScanLimit) {
    for (size_t i = 0; i < size_; ++i) {
      if (at(i).identity == object) return ptrdiff_t(i);
    }
    return -1;
  }
  auto found = index_.find(object);
  return found == index_.end() ? -1 : ptrdiff_t(found->second);
}

const ReprText* ReprMemo::find(PyObject* object) const {
  const ptrdiff_t i = position(object);
  return i < 0 ? nullptr : &at(size_t(i)).text;
}

void ReprMemo::insert(PyObject* object, ReprText text) {
  const ptrdiff_t existing = position(object);
  if (existing >= 0) {
    at(size_t(existing)).text = std::move(text);
    return;
  }
  insert_absent(object, std::move(text));
}

void ReprMemo::insert_absent(PyObject* object, ReprText text) {
  if (size_ >= kMaxEntries) return;
  Entry& entry = size_ < kInline ? inline_[size_] : overflow_.emplace_back();
  entry.identity = object;
  entry.object = py::Ref::borrow(object);
  entry.text = std::move(text);
  ++size_;
  // At the seventeenth entry all existing entries are indexed at once; every later insert adds
  // only its own.
  if (size_ == kScanLimit + 1) {
    index_.reserve(2 * kScanLimit);
    for (size_t i = 0; i < size_; ++i) index_.emplace(at(i).identity, uint32_t(i));
  } else if (size_ > kScanLimit + 1) {
    index_.emplace(object, uint32_t(size_ - 1));
  }
}

void ReprMemo::clear() {
  if (size_ == 0) return;
  // Resetting the inline slots releases their references, and clearing the overflow releases the
  // rest.
  for (size_t i = 0; i < size_ && i < kInline; ++i) inline_[i] = Entry{};
  overflow_.clear();
  if (!index_.empty()) index_.clear();  // clearing even an empty table wipes its buckets
  size_ = 0;
}

}  // namespace vexa
