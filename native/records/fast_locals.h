// Local variables read straight from a running function's interpreter frame
// (its fast-locals slots), without the frame's locals proxy or dict.
//
// The interpreter frame's layout is private to the interpreter; it is read
// only after a once-per-process check has compared this reader with the
// public `frame.f_locals` on a probe frame (bound and unbound locals, a
// cell, a free variable). When the check fails, or a frame carries locals
// the slots do not hold (3.12: the frame's own locals dict exists, e.g.
// after `locals()`; 3.13: values written through `f_locals` to names that
// are not slots), callers take the public route instead.
//
// Contract: needs the interpreter lock. A `FastLocalsLayout` holds a
// strong reference to its names tuple and must be dropped with the lock
// held; it may be shared by any thread once built.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "python/ref.h"

namespace vexa {

struct InterpreterFrame;
class SlotLocals;

class FastLocalsLayout {
 public:
  // The layout of a function body's slots; null (no exception) for code
  // that must take the public route (not a function body, names that are
  // not plain str or repeat, or an interpreter without a verified layout).
  static std::unique_ptr<FastLocalsLayout> create(PyObject* code);
  // `create` without the process-wide check (which itself uses it).
  static std::unique_ptr<FastLocalsLayout> build(PyObject* code);

  // A new dict of the frame's bound locals in slot order (as `SlotLocals`
  // reads them), or a null `out` when this frame must take the public
  // route. False with an exception set when building the dict fails.
  bool read(PyFrameObject* frame, py::Ref& out) const;

  // Whether records write the locals straight from the slots (`SlotLocals`)
  // rather than from the dict `read` builds: always, except for tests that
  // compare the two routes byte for byte, which set the environment
  // variable VEXA_LOCALS_THROUGH_DICT=1 while the layouts are created.
  bool from_slots() const { return from_slots_; }
  size_t slot_count() const { return slots_.size(); }

 private:
  friend class SlotLocals;
  FastLocalsLayout() = default;

  enum Slot : uint8_t { kPlain, kCell, kSkipped };

  // The bound locals of the frame in slot order: names (borrowed from
  // `names_`) and values (borrowed from the frame; cells give their
  // content; empty slots, empty cells and "__builtins__" are left out),
  // written to arrays with room for `slot_count()`. Their number, or -1
  // when this frame must take the public route. No Python code runs.
  Py_ssize_t collect(PyFrameObject* frame, PyObject** names, PyObject** values) const;
  // The same for a running interpreter frame.
  Py_ssize_t collect(const InterpreterFrame* frame, PyObject** names, PyObject** values) const;

  PyObject* code_ = nullptr;  // identity only; `names_` keeps what is read
  py::Ref names_;             // co_localsplusnames
  std::vector<uint8_t> slots_;
  bool from_slots_ = true;
};

// One frame's bound locals read from its slots, as parallel arrays of names
// and values in slot order. Values are borrowed until `hold`, which takes a
// strong reference to each for the life of this object (Python code run for
// one value may rebind or free the frame's others). Names stay borrowed from
// the layout, which the caller keeps.
//
// Storage is inline for small frames; larger ones take this thread's spare
// storage and give it back, so reading allocates nothing once it has grown.
// Used on one thread, with the interpreter lock held; not copyable.
class SlotLocals {
 public:
  SlotLocals() = default;
  SlotLocals(const SlotLocals&) = delete;
  SlotLocals& operator=(const SlotLocals&) = delete;
  ~SlotLocals() {
    if (held_) release();
    if (spare_) [[unlikely]] give_back_spare();
  }

  // False when this frame must take the public route (nothing read).
  // `Frame`: a frame object, or a running interpreter frame.
  template <class Frame>
  [[nodiscard]] bool read(const FastLocalsLayout& layout, Frame* frame) {
    const size_t slots = layout.slot_count();
    if (slots > kInline) [[unlikely]] take_spare(slots);
    const Py_ssize_t count = layout.collect(frame, names_, values_);
    if (count < 0) return false;
    size_ = size_t(count);
    return true;
  }
  void hold();

  size_t size() const { return size_; }
  std::span<PyObject* const> names() const { return {names_, size_}; }
  std::span<PyObject* const> values() const { return {values_, size_}; }

 private:
  static constexpr size_t kInline = 16;

  void take_spare(size_t slots);
  void give_back_spare();
  void release();

  PyObject** names_ = inline_names_;
  PyObject** values_ = inline_values_;
  size_t size_ = 0;
  bool held_ = false;
  // This thread's spare storage while taken (room for `spare_capacity_`).
  std::unique_ptr<PyObject*[]> spare_;
  size_t spare_capacity_ = 0;
  PyObject* inline_names_[kInline];
  PyObject* inline_values_[kInline];
};

// Whether the interpreter frame layout was verified on this interpreter
// (the check runs on the first call).
bool fast_locals_supported();

}  // namespace vexa
