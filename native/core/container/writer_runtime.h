// The process-wide side of trace writing: the resident budget that bounds
// the bytes queued for writer threads but not yet written, and the circuit
// breaker that opens when a writer stops making progress.
//
// `reserve` charges a chunk or value (plus 256 bytes of overhead) against the
// budget before it is queued; the `ResidentReservation` gives the bytes back
// when dropped. A reserver that does not fit waits, with the interpreter
// lock released (blocking_region.h); every release that made progress
// restarts its stall timeout. When the timeout passes with no progress the
// circuit opens for good: every later reservation fails at once, waiters
// wake, and for the process's own runtime `PROCESS_WRITER_CIRCUIT_OPEN` is
// set too.
//
// The resident state lives in a fork-aware slot, so a forked child starts
// with an empty budget and a fresh lock instead of its parent's queue.
//
// Ownership: shared (captures, writers and reservations hold it).
// Thread safety: any thread. The resident lock is always taken alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/container/fork_aware_mutex.h"
#include "core/io_error.h"

namespace vexa::container {

inline constexpr uint64_t kResidentBudget = 16777216;
inline constexpr uint64_t kResidentOverhead = 256;
inline constexpr std::chrono::milliseconds kStallTimeout{30000};

inline constexpr const char* kResidentQueueStalled =
    "Vexa trace writer stopped making progress while its resident queue was full; tracing is disabled "
    "until process restart";

struct WriterRuntimeOptions {
  std::chrono::milliseconds stall_timeout = kStallTimeout;
  uint64_t resident_budget = kResidentBudget;
  // Set only for the process's own runtime: opening its circuit also sets
  // PROCESS_WRITER_CIRCUIT_OPEN.
  bool process_wide = false;
  // Called by writer threads before each command; tests use it to stall a writer.
  std::function<void()> before_writer_command;
};

class ResidentReservation;

class WriterRuntime : public std::enable_shared_from_this<WriterRuntime> {
 public:
  // The process's runtime, made on first use and never freed.
  static std::shared_ptr<WriterRuntime> process();
  static std::shared_ptr<WriterRuntime> create(WriterRuntimeOptions options);

  IoResult<ResidentReservation> reserve(uint64_t bytes);

  bool circuit_open() const { return circuit_.load(std::memory_order_acquire); }

  // Blocks (interpreter lock released) until `done()` holds or the circuit
  // opens. `done` is evaluated under the resident lock.
  void wait_until(const std::function<bool()>& done);
  // Wakes every waiter; writers call it when they exit.
  void notify_all();

  uint64_t reserved_bytes();
  const WriterRuntimeOptions& options() const { return options_; }

  explicit WriterRuntime(WriterRuntimeOptions options) : options_(std::move(options)) {}

 private:
  friend class ResidentReservation;
  struct Resident {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t reserved = 0;
    uint64_t progress = 0;
  };

  bool fits(const Resident& r, uint64_t cost) const {
    return r.reserved == 0 || (r.reserved <= options_.resident_budget && cost <= options_.resident_budget - r.reserved);
  }
  void open_circuit();

  WriterRuntimeOptions options_;
  ForkAwareSlot<Resident> resident_;
  std::atomic<bool> circuit_{false};
};

// Bytes charged against a runtime's budget until this is dropped.
class ResidentReservation {
 public:
  ResidentReservation() = default;
  ResidentReservation(ResidentReservation&& other) noexcept { *this = std::move(other); }
  ResidentReservation& operator=(ResidentReservation&& other) noexcept;
  ~ResidentReservation() { release(); }

  // The writer stored what this reservation covered: releasing it counts as progress.
  void set_made_progress() { made_progress_ = true; }
  uint64_t bytes() const { return bytes_; }
  void release();

 private:
  friend class WriterRuntime;
  std::shared_ptr<WriterRuntime> runtime_;
  std::shared_ptr<WriterRuntime::Resident> resident_;
  uint64_t bytes_ = 0;
  bool made_progress_ = false;
};

}  // namespace vexa::container
