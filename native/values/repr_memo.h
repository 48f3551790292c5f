// ReprMemo: the reprs one encoder has already computed, so an object met
// twice in one record (an argument that is also a local) is repr'd once.
//
// Holds a strong reference to every object it remembers, so an identity
// cannot be reused while the memo lives. At most 1024 entries; the first 8
// are stored inline, and lookups scan up to 16 entries and use a hash index
// beyond. Owned by one encoder; needs the interpreter lock.
#pragma once

#include <Python.h>

#include <array>
#include <unordered_map>
#include <vector>

#include "values/repr_text.h"

namespace vexa {

class ReprMemo {
 public:
  static constexpr size_t kInline = 8;
  static constexpr size_t kScanLimit = 16;
  static constexpr size_t kMaxEntries = 1024;

  // The remembered text of `object`, or null.
  const ReprText* find(PyObject* object) const;
  // Remembers `text` for `object` (the newer text wins); a full memo ignores it.
  void insert(PyObject* object, ReprText text);
  // The same for an object `find` has just not found.
  void insert_absent(PyObject* object, ReprText text);
  size_t size() const { return size_; }
  // Forgets every entry (releasing the objects); keeps the storage.
  void clear();

 private:
  struct Entry {
    PyObject* identity = nullptr;
    py::Ref object;
    ReprText text;
  };
  Entry& at(size_t i) { return i < kInline ? inline_[i] : overflow_[i - kInline]; }
  const Entry& at(size_t i) const { return i < kInline ? inline_[i] : overflow_[i - kInline]; }
  ptrdiff_t position(PyObject* object) const;

  std::array<Entry, kInline> inline_;
  std::vector<Entry> overflow_;
  size_t size_ = 0;
  std::unordered_map<PyObject*, uint32_t> index_;  // built past kScanLimit entries
};

}  // namespace vexa
