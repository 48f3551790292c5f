/*
 * Reads wall-clock time and keeps a per-thread clock mapping read_counter ticks to wall seconds.
 * rebase_now reads the wall clock between two counter reads, and rebase stores that pair as the
 * thread's base, calibrating seconds per tick against the monotonic clock until a result is
 * published in g_seconds_per_tick for every thread. When counter_trusted is false or off x86-64,
 * rebase_now just returns the wall clock.
 */
#include "core/ids/clock.h"

#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "core/invariant.h"

namespace vexa {

std::optional<double> wall_clock_seconds() {
  timespec now{};
  // Empty when clock_gettime fails or the time is before the unix epoch.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return std::nullopt;
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

namespace tick_clock {
namespace {

// Seconds per counter tick, 0 until a thread has calibrated it.
std::atomic<double> g_seconds_per_tick{0};

[[maybe_unused]] std::string read_text(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

[[maybe_unused]] bool has_flag(const std::string& flags_line, const std::string& flag) {
  std::istringstream words(flags_line);
  for (std::string word; words >> word;) {
    if (word == flag) return true;
  }
  return false;
}

bool decide_trusted() {
#if defined(__x86_64__)
  std::string source = read_text("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  while (!source.empty() && (source.back() == '\n' || source.back() == ' ')) source.pop_back();
  // Trailing newlines and spaces are trimmed first; then only the first flags line of
  // /proc/cpuinfo is examined, and it must list both constant_tsc and nonstop_tsc.
  if (source != "tsc") return false;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) == 0) return has_flag(line, "constant_tsc") && has_flag(line, "nonstop_tsc");
  }
#endif
  return false;
}

[[maybe_unused]] double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double wall_or_fail() {
  const auto wall = wall_clock_seconds();
  if (!wall) fail_invariant("System time is before unix epoch");
  return *wall;
}

}  // namespace

VEXA_HOT_TLS constinit thread_local ThreadClock t_clock;

bool counter_trusted() {
  static const bool trusted = decide_trusted();
  return trusted;
}

std::optional<double> rebase(ThreadClock& clock, const Reading& reading, double shared_rate) {
  // The two counter reads must lie close: measured in ticks before any rate exists, in seconds
  // after. Too wide a gap discards the reading and forces a rebase on the next read.
  const bool spread = shared_rate == 0 ? reading.spread_ticks > kMaxSpreadTicks
                                       : double(reading.spread_ticks) * shared_rate > kMaxSpread;
  if (spread) {
    clock.reads_left = 0;  // the wall clock is read again next time
    return std::nullopt;
  }
  std::optional<double> calibrated;
  double rate = shared_rate;
  if (rate == 0) {
    const double watched = reading.monotonic - clock.first_monotonic;
    // Starts a calibration window when none is running, the counter did not advance, or the
    // monotonic clock went back.
    if (!clock.calibrating || reading.ticks <= clock.first_ticks || watched < 0) {
      clock.calibrating = true;
      clock.first_ticks = reading.ticks;
      clock.first_monotonic = reading.monotonic;
    } else if (watched >= kCalibrationSeconds) {
      // Example: 0.1 monotonic seconds over 300,000,000 ticks gives about 3.3e-10 seconds per
      // tick, a 3 GHz counter, inside the range; outside it the window restarts.
      const double candidate = watched / double(reading.ticks - clock.first_ticks);
      // Between 0.05 and 20 GHz; anything else is no counter to keep time by.
      if (candidate >= 5e-11 && candidate <= 2e-8) {
        rate = candidate;
        calibrated = candidate;
      } else {
        clock.first_ticks = reading.ticks;
        clock.first_monotonic = reading.monotonic;
      }
    }
  }
  clock.base_ticks = reading.ticks;
  clock.base_seconds = reading.wall;
  if (rate == 0) {
    // Without a rate the base is still set, but reads_left of 0 makes the next read rebase and
    // keep calibrating.
    clock.reads_left = 0;
    return calibrated;
  }
  clock.calibrating = false;
  clock.seconds_per_tick = rate;
  clock.max_ticks = uint64_t(kRebaseWindow / rate);
  clock.reads_left = kReadsPerRebase;
  // Non-empty only on the call that computed the rate, which rebase_now then publishes.
  return calibrated;
}

double rebase_now(ThreadClock& clock) {
#if defined(__x86_64__)
  if (counter_trusted()) {
    const double rate = g_seconds_per_tick.load(std::memory_order_relaxed);
    // The clocks are read between two counter reads, and matched to their middle.
    const uint64_t before = read_counter();
    const double wall = wall_or_fail();
    // The monotonic clock serves only calibration, so it is read only while no rate is shared.
    const double monotonic = rate == 0 ? monotonic_seconds() : 0;
    const uint64_t after = read_counter();
    const Reading reading{before + (after - before) / 2, wall, monotonic, after - before};
    if (const auto calibrated = rebase(clock, reading, rate)) {
      g_seconds_per_tick.store(*calibrated, std::memory_order_relaxed);
    }
    return wall;
  }
#endif
  (void)clock;
  return wall_or_fail();
}

}  // namespace tick_clock
}  // namespace vexa
