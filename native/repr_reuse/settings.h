// The process-wide switches of repr reuse and the statistics it keeps.
//
// - Settings: `ENABLED` (on unless "VEXA_REPR_REUSE" is "0"), `VERIFY`
//   (every hit is checked against a real repr) and `STATS` (timings), read
//   from the environment once (`read_config`) and changed afterwards only by
//   `_repr_reuse_configure`.
// - Statistics: `COUNTERS` (atomic, named by `kCounterNames`, the keys of
//   `_repr_reuse_stats`), `REASONS` (refusal reason -> count), `PER_TYPE`
//   (type name -> requests and nanoseconds per outcome, only with `STATS`)
//   and `MISMATCHES` (the first 20 verification mismatches). Each map has its
//   own lock, never held together with another lock.
//
// Thread safety: everything here may be used from any thread; the Python
// functions need the interpreter lock.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa::repr_reuse {

extern std::atomic<bool> ENABLED;
extern std::atomic<bool> VERIFY;
extern std::atomic<bool> STATS;

// Reads the environment variables once per process.
void read_config();

enum Counter : size_t {
  kVerifyReprNs,
  kPythonReprs,
  kHits,
  kDeopts,
  kMisses,
  kUncertifiable,
  kPendingAudits,
  kNegativeSkips,
  kCheapSkips,
  kConfirmations,
  kChangedDuringRepr,
  kOversized,
  kInserted,
  kEvicted,
  kContextRefusals,
  kVerifyChecks,
  kVerifyMismatches,
  kHitValidateNs,
  kDeoptValidateNs,
  kRecordNs,
  kMissReprNs,
  kAvoidedNs,
  kUncertReprNs,
  kSnapshotDicts,
  kCounterCount,
};

inline constexpr const char* kCounterNames[kCounterCount] = {
    "verify_repr_ns", "python_reprs",      "hits",          "deopts",
    "misses",         "uncertifiable",     "pending_audits", "negative_skips",
    "cheap_skips",    "confirmations",     "changed_during_repr", "oversized",
    "inserted",       "evicted",           "context_refusals", "verify_checks",
    "verify_mismatches", "hit_validate_ns", "deopt_validate_ns", "record_ns",
    "miss_repr_ns",   "avoided_ns",        "uncert_repr_ns", "snapshot_dicts",
};

extern std::atomic<uint64_t> COUNTERS[kCounterCount];

inline void count(Counter counter, uint64_t amount = 1) {
  COUNTERS[counter].fetch_add(amount, std::memory_order_relaxed);
}

// What one repr request came to (`PER_TYPE` positions 2(code-1) and 2(code-1)+1).
enum class OutcomeCode : uint8_t {
  kNotEligible = 0,
  kHit = 1,
  kDeopt = 2,
  kRecorded = 3,  // a miss or a confirmation
  kPlain = 4,     // eligible, but repr'd normally (back-off, refusal, busy cache, ...)
};

struct Outcome {
  OutcomeCode code = OutcomeCode::kNotEligible;
  uint64_t saved_ns = 0;  // for a hit: what the real repr cost when it was kept
};

// A monotonic clock in nanoseconds, read only when `STATS` is on.
inline uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void count_reason(std::string_view reason);
void add_per_type(PyTypeObject* type, const Outcome& outcome, uint64_t elapsed_ns);
// Keeps a mismatch message if fewer than 20 are kept.
void keep_mismatch(std::string message);

// The statistics dict of `_repr_reuse_stats` (new reference, or null with an
// exception set); `usable` is whether the canonical state was built.
PyObject* statistics(bool usable, bool reset);

}  // namespace vexa::repr_reuse
