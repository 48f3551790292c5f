// The record clock: seconds since the Unix epoch as a double, from the wall
// clock (whole seconds plus nanoseconds / 1e9).
//
// Thread safety: any thread.
#pragma once

#include <optional>

namespace vexa {

// The current time, or nothing when the wall clock reads before 1970.
std::optional<double> wall_clock_seconds();

}  // namespace vexa
