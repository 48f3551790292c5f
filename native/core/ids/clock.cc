#include "core/ids/clock.h"

#include <ctime>

namespace vexa {

std::optional<double> wall_clock_seconds() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return std::nullopt;
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

}  // namespace vexa
