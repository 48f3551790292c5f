// The once-per-process state of the line-table check: whether the fast
// offset-to-line table may be used in place of the interpreter's own line
// lookup.
//
// States: 0 not run yet, 1 running, 2 supported, 3 unsupported (final),
// 4 inconclusive (may be run again; the eighth inconclusive result is
// final). Exactly one thread runs the check: it claims the state with a
// compare-and-exchange and publishes the outcome with release ordering.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace vexa::lines {

enum class CheckVerdict : uint8_t { kSupported, kUnsupported, kInconclusive };

class LineTableCheckState {
 public:
  static constexpr uint8_t kNotRun = 0;
  static constexpr uint8_t kRunning = 1;
  static constexpr uint8_t kSupported = 2;
  static constexpr uint8_t kUnsupported = 3;
  static constexpr uint8_t kInconclusive = 4;
  static constexpr uint8_t kFinalInconclusiveCount = 8;

  uint8_t load() const { return state_.load(std::memory_order_acquire); }
  bool supported() const { return load() == kSupported; }
  uint8_t inconclusive_count() const { return inconclusive_.load(std::memory_order_acquire); }

  // Runs `check` (returning a CheckVerdict) when the state still equals
  // `expected` (0 or 4); otherwise only reports whether the state is
  // supported. A check that throws leaves the state unsupported.
  template <typename Check>
  bool run(uint8_t expected, Check&& check) {
    if (expected != kNotRun && expected != kInconclusive) return supported();
    uint8_t seen = expected;
    if (!state_.compare_exchange_strong(seen, kRunning, std::memory_order_acq_rel)) {
      return seen == kSupported;
    }
    CheckVerdict verdict = CheckVerdict::kUnsupported;
    try {
      verdict = check();
    } catch (...) {
      state_.store(kUnsupported, std::memory_order_release);
      throw;
    }
    return publish(verdict);
  }

 private:
  bool publish(CheckVerdict verdict) {
    switch (verdict) {
      case CheckVerdict::kSupported:
        state_.store(kSupported, std::memory_order_release);
        return true;
      case CheckVerdict::kUnsupported:
        state_.store(kUnsupported, std::memory_order_release);
        return false;
      case CheckVerdict::kInconclusive: {
        const uint8_t count = uint8_t(inconclusive_.fetch_add(1, std::memory_order_acq_rel) + 1);
        state_.store(count < kFinalInconclusiveCount ? kInconclusive : kUnsupported,
                     std::memory_order_release);
        return false;
      }
    }
    return false;
  }

  std::atomic<uint8_t> state_{kNotRun};
  std::atomic<uint8_t> inconclusive_{0};
};

}  // namespace vexa::lines
