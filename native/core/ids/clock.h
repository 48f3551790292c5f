// The record clock: seconds since the Unix epoch as a double, from the wall
// clock (whole seconds plus nanoseconds / 1e9).
//
// Reading the wall clock costs 25-30 ns on a virtual machine, a tenth of a
// recorded event. Where the processor's time-stamp counter runs at a constant
// rate and the kernel itself keeps time with it, `timestamp` reads the counter
// instead and interpolates from the last wall-clock reading of its thread:
// a thread re-reads the wall clock after `kReadsPerRebase` timestamps or
// `kRebaseWindow` seconds, whichever comes first, so a clock that is stepped
// or slewed is followed within that window, and the rate (calibrated once per
// process against the monotonic clock over `kCalibrationSeconds`) is never
// extrapolated further than the window. The error stays far below a double's
// resolution at today's dates (about 0.24 µs). Until the rate is known, and
// wherever the counter is not trusted, every timestamp is a wall-clock read.
//
// Thread safety: any thread; the interpolation state is per thread.
// `timestamp` throws InvariantError (see core/invariant.h).
#pragma once

#include <cstdint>
#include <optional>

#include "core/hot_tls.h"

namespace vexa {

// The current time, or nothing when the wall clock reads before 1970.
std::optional<double> wall_clock_seconds();

namespace tick_clock {

#if defined(__x86_64__)
// The time-stamp counter through the compiler's builtin (what __rdtsc is):
// <x86intrin.h> would cost every source that includes this header 0.4 s.
inline uint64_t read_counter() { return __builtin_ia32_rdtsc(); }
#endif

inline constexpr uint32_t kReadsPerRebase = 256;
inline constexpr double kRebaseWindow = 200e-6;
inline constexpr double kCalibrationSeconds = 0.02;

// A reading whose counter reads lie further apart than this (the thread was
// preempted or interrupted between them) is not made a base: while
// calibrating, in ticks; afterwards, in seconds. A base is matched to the
// middle of its reads, so it is off by at most half the spread.
inline constexpr uint64_t kMaxSpreadTicks = 4000;
inline constexpr double kMaxSpread = 1e-6;

// Counter ticks and the clocks read beside them.
struct Reading {
  uint64_t ticks = 0;         // the middle of the counter reads around the clocks
  double wall = 0;            // seconds since the epoch
  double monotonic = 0;       // seconds
  uint64_t spread_ticks = 0;  // between the counter reads
};

struct ThreadClock {
  uint64_t base_ticks = 0;
  double base_seconds = 0;
  double seconds_per_tick = 0;
  uint64_t max_ticks = 0;
  uint32_t reads_left = 0;  // 0: the next timestamp re-reads the wall clock
  bool calibrating = false;
  uint64_t first_ticks = 0;  // of the thread's first reading, while calibrating
  double first_monotonic = 0;
  double last = 0;  // the thread's last timestamp
};

// A timestamp this much or less behind the thread's last one is that one
// again: a rebase lands on the wall clock, which may lie a little behind
// what the counter gave a moment before (the base's own error, and the
// rate's over a window), and a thread's records must not end before they
// start. A larger step back is the wall clock being set back, and is
// followed.
inline constexpr double kMaxHeldStepBack = 5e-6;

// Interpolates from the thread's base, or nothing when it must be rebased.
inline std::optional<double> interpolate(ThreadClock& clock, uint64_t now) {
  if (clock.reads_left == 0 || now - clock.base_ticks > clock.max_ticks) return std::nullopt;
  --clock.reads_left;
  return clock.base_seconds + double(now - clock.base_ticks) * clock.seconds_per_tick;
}

// Makes `reading` the thread's base. `shared_rate` is the process's
// calibrated seconds per tick (0 while unknown); a thread that has watched
// the counter for long enough calibrates it. Returns the rate to publish, if
// this reading calibrated one.
std::optional<double> rebase(ThreadClock& clock, const Reading& reading, double shared_rate);

// Whether the counter can stand in for the wall clock here (constant and
// non-stop counter, the kernel's clock source). Decided once per process.
bool counter_trusted();

extern VEXA_HOT_TLS constinit thread_local ThreadClock t_clock;

// Reads the wall clock, rebases the thread and returns the wall time.
double rebase_now(ThreadClock& clock);

}  // namespace tick_clock

// The record timestamp. A clock before 1970 is a failed invariant
// ("System time is before unix epoch").
inline double timestamp() {
  tick_clock::ThreadClock& clock = tick_clock::t_clock;
  std::optional<double> interpolated;
#if defined(__x86_64__)
  if (clock.reads_left != 0) [[likely]] interpolated = tick_clock::interpolate(clock, tick_clock::read_counter());
#endif
  double now = interpolated ? *interpolated : tick_clock::rebase_now(clock);
  if (now < clock.last && clock.last - now <= tick_clock::kMaxHeldStepBack) [[unlikely]] now = clock.last;
  clock.last = now;
  return now;
}

}  // namespace vexa
