// The record clock: seconds since the Unix epoch as a double, from the wall
// clock (whole seconds plus nanoseconds / 1e9).
//
// Thread safety: any thread. `timestamp` throws InvariantError (see
// core/invariant.h).
#pragma once

#include <optional>

namespace vexa {

// The current time, or nothing when the wall clock reads before 1970.
std::optional<double> wall_clock_seconds();

// The record timestamp. A clock before 1970 is a failed invariant
// ("System time is before unix epoch").
double timestamp();

}  // namespace vexa
