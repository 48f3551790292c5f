/*
 * Numbers every completed container in order and records eligible ones by identity, up to
 * kMaxRecorded, so distance_to can turn a repeated container into a back-reference distance.
 */
#include "values/shared_containers.h"

namespace vexa {

void SharedContainers::record_completed(PyObject* container, bool eligible) {
  const uint64_t ordinal = completed_++;
  if (!eligible) return;
  auto found = ordinals_.find(container);
  if (found != ordinals_.end()) {
    found->second = ordinal;
    return;
  }
  if (recorded_.size() >= kMaxRecorded) return;
  if (ordinals_.empty()) ordinals_.reserve(1024);
  ordinals_.emplace(container, ordinal);
  recorded_.push_back(py::Ref::borrow(container));
}

std::optional<uint32_t> SharedContainers::distance_to(PyObject* container) const {
  auto found = ordinals_.find(container);
  if (found == ordinals_.end()) return std::nullopt;
  // For example, a container recorded at ordinal 5 with completed_ at 9 gives 9 - 5 - 1 = 3.
  const uint64_t distance = completed_ - found->second - 1;
  if (distance > UINT32_MAX) return std::nullopt;
  return uint32_t(distance);
}

}  // namespace vexa
