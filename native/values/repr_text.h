// The text of a repr as the encoder keeps it: either a str object, or a
// range of the encoder's repr scratch text (where the native default reprs
// are written; that text is only appended to, so a range stays valid for
// the encoder's life).
//
// Needs the interpreter lock to copy or drop (it may hold a reference).
#pragma once

#include <cstddef>
#include <utility>

#include "python/ref.h"

namespace vexa {

struct ReprText {
  py::Ref str;       // set: the text is this str object
  size_t start = 0;  // otherwise: scratch[start, end)
  size_t end = 0;

  bool is_range() const { return !str; }
  static ReprText range(size_t start, size_t end) { return ReprText{py::Ref(), start, end}; }
  static ReprText text(py::Ref str) { return ReprText{std::move(str), 0, 0}; }
};

}  // namespace vexa
