// The frame buffers of the trace being recorded: one `FrameStore` per
// thread key, each behind its own lock, handed out on a thread's first
// record and taken away all at once when the trace is finished; and the
// thread table, what is known of each thread that holds a buffer.
//
// The registry generation moves on every time the buffers are taken, so a
// thread that cached its buffer notices that it must register again. The
// table is taken with the buffers, under the same lock, so a trace lists
// exactly the threads that recorded in it: a thread that registers adds
// itself in the generation its buffer belongs to, never in one already
// taken. Thread tokens number the threads of a capture (the first thread
// gets 1).
//
// Contract: any thread; registering and taking need the interpreter lock
// (thread entries hold Python references). Locks that a traced thread may
// hold while running Python code are taken with the interpreter lock
// released (see python/gil.h). Lock order: registry, then the capture's
// holder lock, then a buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "container/trace_metadata.h"
#include "core/container/frame_store.h"
#include "core/container/trace_capture.h"
#include "python/gil_guarded_lock.h"

namespace vexa {

// A thread's store behind its lock. The store is moved out (leaving the
// buffer empty) when the trace is finished; a thread still holding the
// buffer then finds no store and registers again.
struct FrameBuffer {
  py::GilGuardedLock mutex;
  std::optional<container::FrameStore> store;

  explicit FrameBuffer(container::FrameStore s) : store(std::move(s)) {}
};

class FrameBufferRegistry {
 public:
  using Buffers = std::unordered_map<std::string, std::shared_ptr<FrameBuffer>>;
  using Threads = std::map<std::string, ThreadInfo>;

  // What one generation held.
  struct Taken {
    Buffers buffers;
    Threads threads;
  };

  // The thread's buffer and the generation it belongs to, creating the
  // buffer (with a new thread token) for `capture`, and the thread's entry
  // in the table, on the thread's first call in a generation.
  std::pair<uint64_t, std::shared_ptr<FrameBuffer>> register_thread(
      const std::string& thread_key, const ThreadInfo& thread,
      const std::shared_ptr<container::TraceCapture>& capture);

  // The thread's buffer if it registered one in this generation.
  std::shared_ptr<FrameBuffer> find(const std::string& thread_key);
  // The thread's entry if it registered in this generation.
  std::optional<ThreadInfo> find_thread(const std::string& thread_key);

  // Moves every buffer and the thread table out and moves the generation
  // on; `under_lock` runs while the registry is still locked (the caller
  // swaps the capture there).
  template <typename UnderLock>
  Taken take_all(UnderLock&& under_lock) {
    std::lock_guard lock(mutex_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    Taken taken{std::exchange(buffers_, {}), std::exchange(threads_, {})};
    under_lock();
    return taken;
  }

  bool empty();
  // The same, for a caller that holds `mutex()`.
  bool empty_locked() const { return buffers_.empty(); }
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // A new thread token; a counter past 32 bits is a failed invariant.
  uint32_t next_thread_token();

  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  Buffers buffers_;
  Threads threads_;
  std::atomic<uint64_t> generation_{1};
  std::atomic<uint64_t> next_token_{1};
};

}  // namespace vexa
