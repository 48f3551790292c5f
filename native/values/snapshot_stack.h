// The encoder's snapshot stack: strong references to the not-yet-packed
// items of the dicts and lists being packed, so that Python code run for one
// item (a repr) cannot free or reorder the items still to come. The first 16
// slots are inline; deeper snapshots use a growable overflow area. Each
// container releases its own entries (`release_to`) when it is done.
//
// Owned by one encoder; needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

namespace vexa {

class SnapshotStack {
 public:
  static constexpr size_t kInline = 16;

  SnapshotStack() = default;
  SnapshotStack(const SnapshotStack&) = delete;
  SnapshotStack& operator=(const SnapshotStack&) = delete;
  ~SnapshotStack() { release_to(0); }

  size_t size() const { return size_; }

  void push(PyObject* object) {
    Py_INCREF(object);
    if (size_ < kInline) {
      inline_[size_] = object;
    } else {
      overflow_.push_back(object);
    }
    ++size_;
  }

  PyObject* at(size_t i) const { return i < kInline ? inline_[i] : overflow_[i - kInline]; }

  // Drops the entries above `mark`. The size is lowered before each release,
  // so a finalizer that runs meanwhile sees a consistent stack.
  void release_to(size_t mark) {
    while (size_ > mark) {
      --size_;
      PyObject* object;
      if (size_ < kInline) {
        object = inline_[size_];
      } else {
        object = overflow_.back();
        overflow_.pop_back();
      }
      Py_DECREF(object);
    }
  }

 private:
  PyObject* inline_[kInline];
  std::vector<PyObject*> overflow_;
  size_t size_ = 0;
};

}  // namespace vexa
