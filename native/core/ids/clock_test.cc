#include "core/ids/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace vexa::tick_clock {
namespace {

// A counter at 3 GHz against a wall clock that starts at a 2026 date.
constexpr double kHz = 3e9;
constexpr double kEpoch = 1.79e9;
Reading at(double seconds, double wall_offset = 0) {
  return {uint64_t(seconds * kHz) + 1000, kEpoch + seconds + wall_offset, seconds};
}

TEST(TickClock, CalibratesAfterWatchingLongEnoughThenInterpolatesWithinItsWindow) {
  ThreadClock clock;
  EXPECT_FALSE(rebase(clock, at(0), 0));
  EXPECT_FALSE(interpolate(clock, at(0.001).ticks));  // not calibrated: the wall clock is read
  EXPECT_FALSE(rebase(clock, at(kCalibrationSeconds / 2), 0));
  EXPECT_EQ(clock.reads_left, 0u);
  const auto rate = rebase(clock, at(kCalibrationSeconds + 0.001), 0);
  ASSERT_TRUE(rate);
  EXPECT_NEAR(*rate * kHz, 1.0, 1e-6);

  const double base = kCalibrationSeconds + 0.001;
  const auto now = interpolate(clock, at(base + 100e-6).ticks);
  ASSERT_TRUE(now);
  EXPECT_NEAR(*now, kEpoch + base + 100e-6, 1e-8);
  // Past the window: rebase.
  EXPECT_FALSE(interpolate(clock, at(base + kRebaseWindow * 1.01).ticks));
  // A counter read behind the base (another core) is never extrapolated backwards.
  EXPECT_FALSE(interpolate(clock, at(base).ticks - 10));
}

TEST(TickClock, RebasesAfterItsReadsAndFollowsAStepOfTheWallClock) {
  ThreadClock clock;
  const double rate = 1 / kHz;
  EXPECT_FALSE(rebase(clock, at(1.0), rate));  // a thread started after calibration interpolates at once
  for (uint32_t i = 0; i < kReadsPerRebase; ++i) ASSERT_TRUE(interpolate(clock, at(1.0 + i * 1e-7).ticks));
  EXPECT_FALSE(interpolate(clock, at(1.0 + 30e-6).ticks));

  // The wall clock was set back a second: the next base follows it.
  rebase(clock, at(1.0001, -1.0), rate);
  const auto now = interpolate(clock, at(1.00015).ticks);
  ASSERT_TRUE(now);
  EXPECT_NEAR(*now, kEpoch + 1.00015 - 1.0, 1e-8);
}

TEST(TickClock, RejectsACounterThatDoesNotRunAtAPlausibleRate) {
  struct Case {
    const char* name;
    uint64_t ticks_after;  // counter ticks seen over the calibration time
  };
  for (const Case& c : {Case{"stopped", 0}, Case{"a few ticks", 10}, Case{"terahertz", uint64_t(1e12)}}) {
    SCOPED_TRACE(c.name);
    ThreadClock clock;
    rebase(clock, {1000, kEpoch, 5.0}, 0);
    EXPECT_FALSE(rebase(clock, {1000 + c.ticks_after, kEpoch + 0.05, 5.05}, 0));
    EXPECT_EQ(clock.reads_left, 0u);
  }
}

// A thread preempted between its counter reads: the reading's middle is far
// from when the wall clock was read, so it is neither a base nor a calibration point.
TEST(TickClock, IgnoresAReadingTakenAcrossAPreemption) {
  ThreadClock clock;
  rebase(clock, at(0), 0);
  Reading late = at(kCalibrationSeconds + 0.001);
  late.spread_ticks = uint64_t(0.004 * kHz);
  EXPECT_FALSE(rebase(clock, late, 0));
  EXPECT_EQ(clock.reads_left, 0u);

  const double rate = 1 / kHz;
  rebase(clock, at(1.0), rate);
  ASSERT_TRUE(interpolate(clock, at(1.00001).ticks));
  late = at(1.00002);
  late.spread_ticks = uint64_t(10e-6 * kHz);
  rebase(clock, late, rate);
  EXPECT_FALSE(interpolate(clock, at(1.00003).ticks));
}

// The real clock: every timestamp lies between wall-clock reads around it,
// on several threads, before and after calibration.
TEST(TickClock, TimestampsStayWithinTheWallClockAroundThem) {
  const auto check = [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(80);
    size_t checked = 0;
    while (std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 1000; ++i) {
        const double before = *wall_clock_seconds();
        const double now = timestamp();
        const double after = *wall_clock_seconds();
        ASSERT_GE(now, before - 1e-6);
        ASSERT_LE(now, after + 1e-6);
        ++checked;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));  // past the window now and then
    }
    EXPECT_GT(checked, 1000u);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(check);
  check();
  for (auto& t : threads) t.join();
  if (counter_trusted()) {
    // A reading interrupted between its counter reads is no base: on a busy
    // machine a few may be needed.
    for (int i = 0; i < 1000 && t_clock.reads_left == 0; ++i) timestamp();
    EXPECT_GT(t_clock.reads_left, 0u) << "a trusted counter is interpolated once calibrated";
  }
}

// A rebase lands on the wall clock, which may lie a little behind what the
// counter gave a moment before: a thread's timestamps still never go back
// (records would otherwise end before they start).
TEST(TickClock, ThreadTimestampsNeverGoBack) {
  double last = timestamp();
  size_t rebases = 0;
  for (int round = 0; round < 400; ++round) {
    for (int i = 0; i < 2000; ++i) {
      if (t_clock.reads_left == 0) ++rebases;
      const double now = timestamp();
      ASSERT_GE(now, last) << "after " << rebases << " rebases";
      last = now;
    }
    if (round % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));  // past the window
  }
  EXPECT_GT(rebases, 100u);

  // Seen from the thread, as if the clock had been set back: a little is
  // held, a second is followed.
  const double held = timestamp() + kMaxHeldStepBack / 2;
  t_clock.last = held;
  EXPECT_EQ(timestamp(), held);
  const double stepped = timestamp() + 1.0;
  t_clock.last = stepped;
  EXPECT_LT(timestamp(), stepped - 0.5);
}

}  // namespace
}  // namespace vexa::tick_clock
