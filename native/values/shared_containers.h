// SharedContainers: the containers completed so far in one encoded value,
// once that value has gone past 1023 containers, so that a container met
// again is written as a back-reference (EXT 11) instead of in full.
//
// A reader resolves a back-reference by counting completed maps and arrays
// (outside EXT payloads) in completion order: the reference with distance d
// names the container completed d + 1 containers before it.
//
// Holds strong references to the recorded containers so that an identity
// cannot be reused while recorded. Owned by one encoder for one
// `encode_value`; needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "python/ref.h"

namespace vexa {

class SharedContainers {
 public:
  static constexpr size_t kMaxRecorded = 0x40000;

  // Counts a completed container and, when `eligible` and room is left,
  // records it under its completion ordinal (a container completed again
  // takes its newer ordinal).
  void record_completed(PyObject* container, bool eligible);
  // The back-reference distance to `container` when it is recorded and the
  // distance fits 32 bits.
  std::optional<uint32_t> distance_to(PyObject* container) const;

 private:
  uint64_t completed_ = 0;
  std::unordered_map<PyObject*, uint64_t> ordinals_;
  std::vector<py::Ref> recorded_;
};

}  // namespace vexa
