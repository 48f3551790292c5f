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

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "python/ref.h"

namespace vexa {

class FastLocalsLayout {
 public:
  // The layout of a function body's slots; null (no exception) for code
  // that must take the public route (not a function body, names that are
  // not plain str or repeat, or an interpreter without a verified layout).
  static std::unique_ptr<FastLocalsLayout> create(PyObject* code);
  // `create` without the process-wide check (which itself uses it).
  static std::unique_ptr<FastLocalsLayout> build(PyObject* code);

  // A new dict of the frame's bound locals in slot order (cells give their
  // content, empty slots and empty cells are skipped, "__builtins__" is
  // left out), or a null `out` when this frame must take the public route.
  // False with an exception set when building the dict fails.
  bool read(PyFrameObject* frame, py::Ref& out) const;

  // The same locals without a dict: for each slot in order, its bound value
  // (borrowed; cells give their content) or null, written to `values`
  // (room for `slot_count()`). False when this frame must take the public
  // route. No Python code runs, nothing can fail.
  bool collect(PyFrameObject* frame, PyObject** values) const;
  size_t slot_count() const { return slots_.size(); }
  // The slot's name as a MessagePack string (header and UTF-8 bytes).
  std::string_view encoded_name(size_t slot) const { return encoded_names_[slot]; }

 private:
  FastLocalsLayout() = default;

  enum Slot : uint8_t { kPlain, kCell, kSkipped };

  PyObject* code_ = nullptr;  // identity only; `names_` keeps what is read
  py::Ref names_;             // co_localsplusnames
  std::vector<uint8_t> slots_;
  std::vector<std::string> encoded_names_;
};

// Whether the interpreter frame layout was verified on this interpreter
// (the check runs on the first call).
bool fast_locals_supported();

}  // namespace vexa
