// Byte and weight totals that stop at the largest value instead of wrapping.
#pragma once

#include <cstdint>

namespace vexa::container {

inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace vexa::container
