#include "core/ids/clock.h"

#include <ctime>

#include "core/invariant.h"

namespace vexa {

std::optional<double> wall_clock_seconds() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return std::nullopt;
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double timestamp() {
  const auto now = wall_clock_seconds();
  if (!now) fail_invariant("System time is before unix epoch");
  return *now;
}

}  // namespace vexa
