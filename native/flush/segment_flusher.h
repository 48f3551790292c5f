// Segment flushing, shared by both tracers: while a thread's buffered bytes
// pass the flush threshold, the largest run of closed sibling sub-trees is
// cut out of its frame store, saved as a trace of its own (a segment) and
// replaced by one "subtree_flushed" marker record pointing to it.
//
// Bookkeeping costs nothing beyond a byte count until the thread is armed
// (its bytes reached the arming threshold); from then on every recorded
// entry opens a sub-tree and every exit closes one (core/flush). The
// profile-hook tracer does not even count bytes before arming: it sums the
// store's record lengths every 1,024 records. The flush runs on the traced
// thread that closed a sub-tree, under the tracer's flush lock, so that it
// never overlaps the taking of a trace's inputs.
//
// Contract: needs the interpreter lock. Failures return false with a Python
// exception set. Lock order: the flush lock, then a thread's buffer; the
// sub-tree stacks and the flushing set are each taken alone, briefly.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "container/trace_metadata.h"
#include "core/container/fork_aware_mutex.h"
#include "core/container/frame_store.h"
#include "core/flush/open_subtrees.h"
#include "monitor/frame_buffer_registry.h"
#include "values/value_interning.h"

namespace vexa {

// One thread's segment-flushing bookkeeping: the bytes appended to its store
// since the last reset (less what was flushed, plus the markers left), and
// whether its sub-trees are tracked. Reset when the tracer's sub-tree
// tracking generation has moved on.
struct FlushThreadState {
  uint64_t generation = 0;
  uint64_t bytes = 0;
  bool armed = false;
  // Counting by store length before arming: the records counted so far and
  // the store length at which to count again (0: not started).
  uint64_t counted_to = 0;
  uint64_t count_at = 0;
};

// What a tracer lends its flusher to save a segment.
struct SegmentSaving {
  FrameBufferRegistry& registry;
  ForkAwareMutex& flush_lock;
  ValueInterning& values;
  const std::string& db_path;
  uint64_t busy_timeout;
  // The segment's description, but for its identifier and start time, given
  // its records; its name resolved as the tracer's trace names are.
  std::function<TraceDescription(const container::FrameStore& cut)> describe;
  // After a marker replaced the thread's records [first, end).
  std::function<void(const std::string& key, uint64_t first, uint64_t end)> after_flush;
};

class SegmentFlusher {
 public:
  // Records needed before the profile-hook tracer counts a store's bytes.
  static constexpr uint64_t kLazyCountRecords = 1024;

  // Flushing at `flush_subtree_bytes` (none: disabled); set once, when the
  // tracer is built.
  void configure(std::optional<uint64_t> flush_subtree_bytes);

  bool enabled() const { return threshold_.has_value(); }
  std::optional<uint64_t> threshold() const { return threshold_; }
  uint64_t arming_threshold() const { return arming_; }

  // Counts `bytes` just appended to the thread's store; whether its
  // sub-trees are tracked (armed). Only while flushing is enabled.
  bool count(FlushThreadState& flush, uint64_t bytes) {
    renew(flush);
    flush.bytes += bytes;
    if (!flush.armed && flush.bytes >= arming_) flush.armed = true;
    return flush.armed;
  }
  // The same, counting the store's records only every 1,024 until armed;
  // `bytes` were just appended. The caller holds the store's lock.
  bool count_lazily(FlushThreadState& flush, const container::FrameStore& store, uint64_t bytes);

  // Bookkeeping for an armed thread after one event's records were stored:
  // an entry opens a sub-tree at `frame_index`; an exit closes the top one
  // at `end_index`.
  void track(const FlushThreadState& flush, const std::string& key, bool entry, const std::string& co_name,
             uint64_t frame_index, uint64_t end_index, uint64_t event_bytes);
  // The records [first, end) as one closed sub-tree of the thread's
  // innermost open one (its root when none is open).
  void close_range(const std::string& key, uint64_t first, uint64_t end, uint64_t bytes, const std::string& co_name);

  // Cuts the largest runs out of the thread's store while its byte count is
  // above half the threshold, once it has reached the threshold.
  bool maybe_flush(FlushThreadState& flush, const std::string& key, const SegmentSaving& saving);

  // Forgets every open sub-tree; each thread's count starts again.
  void reset();

 private:
  enum class FlushStep : uint8_t { kFlushed, kStale, kNotSaved, kFailed };

  void renew(FlushThreadState& flush) const {
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    if (flush.generation != generation) [[unlikely]] flush = FlushThreadState{generation};
  }
  FlushStep flush_run(FlushThreadState& flush, const std::string& key, const flush::ChosenRun& chosen,
                      const SegmentSaving& saving);

  std::optional<uint64_t> threshold_;
  uint64_t arming_ = 0;
  std::atomic<uint64_t> generation_{1};
  std::mutex subtrees_mutex_;
  flush::OpenSubtreeStacks subtrees_;
  // Threads flushing now: a save's own Python code must not flush again.
  std::mutex flushing_mutex_;
  std::unordered_set<std::string> flushing_threads_;
};

}  // namespace vexa
