/*
 * Implements the resident budget and the circuit breaker over the per-process `Resident` state.
 * `reserve` grants at once when the cost fits; otherwise it waits on `changed` with the
 * interpreter lock released. A reservation's release subtracts its bytes, bumps `progress` if the
 * writer stored its data, and wakes the waiters. A wait that times out with no progress opens the
 * circuit, which fails later reserves and ends `wait_until`.
 */
#include "core/container/writer_runtime.h"

#include "core/container/blocking_region.h"
#include "core/container/writer_circuit.h"

namespace vexa::container {

std::shared_ptr<WriterRuntime> WriterRuntime::process() {
  // Heap-allocated and never deleted, so the runtime outlives static destructors; the static
  // initializer builds it once, thread-safely.
  static std::shared_ptr<WriterRuntime>* const runtime = [] {
    WriterRuntimeOptions options;
    options.process_wide = true;
    return new std::shared_ptr<WriterRuntime>(std::make_shared<WriterRuntime>(std::move(options)));
  }();
  return *runtime;
}

std::shared_ptr<WriterRuntime> WriterRuntime::create(WriterRuntimeOptions options) {
  return std::make_shared<WriterRuntime>(std::move(options));
}

void WriterRuntime::open_circuit() {
  // The exchange lets only the first opener set the process-wide flag.
  const bool was_open = circuit_.exchange(true, std::memory_order_acq_rel);
  if (!was_open && options_.process_wide) PROCESS_WRITER_CIRCUIT_OPEN.store(true, std::memory_order_release);
}

IoResult<ResidentReservation> WriterRuntime::reserve(uint64_t bytes) {
  const auto stalled = [] { return io_fail(IoError::timed_out(kResidentQueueStalled)); };
  if (circuit_open()) return stalled();
  // Saturates instead of wrapping: a request near UINT64_MAX costs UINT64_MAX, which `fits` grants
  // only when nothing is reserved.
  const uint64_t cost = bytes > UINT64_MAX - kResidentOverhead ? UINT64_MAX : bytes + kResidentOverhead;
  auto resident = resident_.for_this_process();
  const auto grant = [&] {
    resident->reserved += cost;
    ResidentReservation reservation;
    reservation.runtime_ = shared_from_this();
    reservation.resident_ = resident;
    reservation.bytes_ = cost;
    return reservation;
  };
  {
    std::lock_guard lock(resident->mutex);
    // Fast path: the interpreter lock is kept when the cost fits at once.
    if (fits(*resident, cost)) return grant();
  }

  BlockingRegion released;  // before the lock: the interpreter lock is re-taken after unlocking
  std::unique_lock lock(resident->mutex);
  uint64_t seen_progress = resident->progress;
  auto deadline = std::chrono::steady_clock::now() + options_.stall_timeout;
  for (;;) {
    if (circuit_open()) return stalled();
    // A release that counted as progress since the last look restarts the full stall timeout.
    if (resident->progress != seen_progress) {
      seen_progress = resident->progress;
      deadline = std::chrono::steady_clock::now() + options_.stall_timeout;
    }
    if (fits(*resident, cost)) return grant();
    // A timeout alone does not open the circuit: new progress, freed room or another opener since
    // the wake keep the loop going, and spurious wakeups just loop.
    if (resident->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
        resident->progress == seen_progress && !fits(*resident, cost) && !circuit_open()) {
      open_circuit();
      // Wakes the other waiters so they see the open circuit and fail too.
      resident->changed.notify_all();
      return stalled();
    }
  }
}

void WriterRuntime::wait_until(const std::function<bool()>& done) {
  auto resident = resident_.for_this_process();
  BlockingRegion released;
  std::unique_lock lock(resident->mutex);
  resident->changed.wait(lock, [&] { return done() || circuit_open(); });
}

void WriterRuntime::notify_all() {
  auto resident = resident_.for_this_process();
  std::lock_guard lock(resident->mutex);
  resident->changed.notify_all();
}

uint64_t WriterRuntime::reserved_bytes() {
  auto resident = resident_.for_this_process();
  std::lock_guard lock(resident->mutex);
  return resident->reserved;
}

ResidentReservation& ResidentReservation::operator=(ResidentReservation&& other) noexcept {
  if (this != &other) {
    release();
    runtime_ = std::move(other.runtime_);
    resident_ = std::move(other.resident_);
    // The moved-from reservation keeps no state, so its destructor releases nothing.
    bytes_ = std::exchange(other.bytes_, 0);
    made_progress_ = std::exchange(other.made_progress_, false);
  }
  return *this;
}

void ResidentReservation::release() {
  if (!resident_) return;
  {
    std::lock_guard lock(resident_->mutex);
    // Clamps at zero rather than wrapping below it.
    resident_->reserved = resident_->reserved >= bytes_ ? resident_->reserved - bytes_ : 0;
    if (made_progress_) ++resident_->progress;
    resident_->changed.notify_all();
  }
  // With `resident_` cleared, a second release (such as the destructor's after an explicit call)
  // does nothing.
  resident_.reset();
  runtime_.reset();
  bytes_ = 0;
}

}  // namespace vexa::container
