#include "flush/segment_flusher.h"

#include <map>

#include "container/trace_persistence.h"
#include "core/flush/segment_records.h"
#include "core/ids/clock.h"
#include "core/ids/frame_id.h"
#include "core/ids/trace_id.h"
#include "core/invariant.h"
#include "flush/threshold.h"
#include "python/errors.h"
#include "python/gil.h"
#include "runtime/error_reporting.h"
#include "runtime/stack_guard.h"
#include "runtime/thread_hooks.h"

namespace vexa {

void SegmentFlusher::configure(std::optional<uint64_t> flush_subtree_bytes) {
  threshold_ = flush_subtree_bytes;
  arming_ = flush_arming_threshold(flush_subtree_bytes);
}

bool SegmentFlusher::count_lazily(FlushThreadState& flush, const container::FrameStore& store, uint64_t bytes) {
  renew(flush);
  if (flush.armed || arming_ == 0) {
    flush.bytes += bytes;
    flush.armed = true;
    return true;
  }
  if (flush.count_at == 0) flush.count_at = kLazyCountRecords;
  const uint64_t len = store.len();
  if (len < flush.count_at) return false;
  for (uint64_t index = flush.counted_to; index < len; ++index) {
    // A record that cannot be read is not counted: its store reports its
    // failure on the next append.
    if (auto record = store.frame_len(index)) flush.bytes += *record;
  }
  flush.counted_to = len;
  flush.count_at = len + kLazyCountRecords;
  flush.armed = flush.bytes >= arming_;
  return flush.armed;
}

void SegmentFlusher::track(const FlushThreadState& flush, const std::string& key, bool entry,
                           const std::string& co_name, uint64_t frame_index, uint64_t end_index,
                           uint64_t event_bytes) {
  auto lock = py::lock_releasing_gil(subtrees_mutex_);
  if (entry) {
    const uint64_t before = flush.bytes > event_bytes ? flush.bytes - event_bytes : 0;
    subtrees_.push_open_subtree(key, flush::OpenSubtree{co_name, std::nullopt, frame_index, before});
  } else if (auto popped = subtrees_.pop_open_subtree(key)) {
    const uint64_t bytes = flush.bytes > popped->bytes_at_entry ? flush.bytes - popped->bytes_at_entry : 0;
    subtrees_.record_closed_segment(key, popped->entry_index.value_or(0), end_index, bytes, popped->co_name);
  }
}

void SegmentFlusher::close_range(const std::string& key, uint64_t first, uint64_t end, uint64_t bytes,
                                 const std::string& co_name) {
  auto lock = py::lock_releasing_gil(subtrees_mutex_);
  subtrees_.record_closed_segment(key, first, end, bytes, co_name);
}

void SegmentFlusher::reset() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  {
    auto lock = py::lock_releasing_gil(subtrees_mutex_);
    subtrees_.clear();
  }
  auto lock = py::lock_releasing_gil(flushing_mutex_);
  flushing_threads_.clear();
}

bool SegmentFlusher::maybe_flush(FlushThreadState& flush, const std::string& key, const SegmentSaving& saving) {
  if (!threshold_) return true;
  const uint64_t threshold = *threshold_;
  if (flush.bytes < threshold) return true;
  // A save runs Python code and needs stack of its own.
  if (!room_to_flush()) return true;
  {
    auto lock = py::lock_releasing_gil(flushing_mutex_);
    if (!flushing_threads_.insert(key).second) return true;
  }
  // The segment's save runs the host's Python code: none of it is recorded.
  thread_hooks::Suspension suspended;
  bool ok = true;
  while (flush.bytes > threshold / 2) {
    std::optional<flush::ChosenRun> chosen;
    {
      auto lock = py::lock_releasing_gil(subtrees_mutex_);
      chosen = subtrees_.choose(key);
    }
    if (!chosen) break;
    const FlushStep step = flush_run(flush, key, *chosen, saving);
    if (step == FlushStep::kFailed) {
      ok = false;
      break;
    }
    if (step == FlushStep::kNotSaved) break;
    // A stale run (its records were taken meanwhile) is dropped too, so that
    // the loop moves on to the next candidate.
    auto lock = py::lock_releasing_gil(subtrees_mutex_);
    subtrees_.clear_flush_candidate(chosen->stack_index, key);
  }
  auto lock = py::lock_releasing_gil(flushing_mutex_);
  flushing_threads_.erase(key);
  return ok;
}

SegmentFlusher::FlushStep SegmentFlusher::flush_run(FlushThreadState& flush, const std::string& key,
                                                    const flush::ChosenRun& chosen, const SegmentSaving& saving) {
  const flush::CandidateRun& run = chosen.run;
  auto flush_mutex = saving.flush_lock.for_this_process();
  auto flushing = py::lock_releasing_gil(*flush_mutex);
  std::shared_ptr<FrameBuffer> buffer = saving.registry.find(key);
  if (!buffer) return FlushStep::kStale;

  // Cut the run out; from here on, any failure puts it back.
  ThreadStores cut;
  std::shared_ptr<container::TraceCapture> capture;
  {
    auto lock = py::lock_releasing_gil(buffer->mutex);
    if (!buffer->store || run.first >= run.end || run.end > buffer->store->len()) return FlushStep::kStale;
    auto drained = buffer->store->drain(run.first, run.end);
    if (!drained) {
      py::raise_io_error(drained.error());
      return FlushStep::kFailed;
    }
    capture = buffer->store->capture();
    cut.emplace_back(key, std::move(*drained));
  }
  const auto restore = [&]() -> FlushStep {
    py::Ref error = py::fetch_exception();  // none when the save only skipped the segment
    {
      auto lock = py::lock_releasing_gil(buffer->mutex);
      if (!buffer->store || buffer->store->len() < run.first) {
        fail_invariant("frame buffer changed before flushed records could be restored");
      }
      if (auto restored = buffer->store->insert_store(run.first, std::move(cut.front().second)); !restored) {
        // The records are lost with the store's failure, which every later
        // append reports; the save's own error is the one told here.
        if (error) error_reporting::log_error(error.get());
        py::raise_io_error(restored.error());
        return FlushStep::kFailed;
      }
    }
    if (!error) return FlushStep::kNotSaved;
    py::restore_exception(std::move(error));
    return FlushStep::kFailed;
  };

  TraceDescription description = saving.describe(cut.front().second);
  description.trace_id = new_trace_id();
  description.start_time = timestamp();
  std::map<std::string, ThreadInfo> threads;
  if (auto thread = saving.registry.find_thread(key)) threads.emplace(key, std::move(*thread));
  const std::map<std::string, uint32_t> tokens{{key, cut.front().second.thread_token()}};
  const PublishedSnapshot values = saving.values.snapshot_ids(capture->published_value_ids());
  const container::Bytes marker = flush::marker_record(
      flush::FlushedRun{run.co_name, description.trace_id, run.bytes, run.count}, FrameId::generate(), timestamp());

  bool written = false;
  if (!save_v3_trace_from_parts(description, threads, tokens, cut, values.values, saving.db_path,
                                saving.busy_timeout, &written)) {
    return restore();
  }
  if (!written) {
    // The segment's file could not be written (the failure was logged):
    // the records stay where they were rather than be lost, and flushing
    // waits for the thread's next sub-tree.
    return restore();
  }
  if (!save_segment_link(description.trace_id, capture->trace_id(), saving.db_path, saving.busy_timeout)) {
    // The segment is saved and its marker will point to it; only listings
    // miss the link.
    py::Ref error = py::fetch_exception();
    error_reporting::log_error(error.get());
  }

  {
    auto lock = py::lock_releasing_gil(buffer->mutex);
    if (!buffer->store) {
      PyErr_Format(PyExc_RuntimeError, "missing frame buffer while finalizing flushed subtree %s", key.c_str());
      return FlushStep::kFailed;
    }
    if (buffer->store->len() < run.first) {
      PyErr_Format(PyExc_RuntimeError, "frame buffer changed while finalizing flushed subtree %s", key.c_str());
      return FlushStep::kFailed;
    }
    if (auto inserted = buffer->store->insert_frame(run.first, marker); !inserted) {
      py::raise_io_error(inserted.error());
      return FlushStep::kFailed;
    }
  }
  if (saving.after_flush) saving.after_flush(key, run.first, run.end);
  {
    auto lock = py::lock_releasing_gil(subtrees_mutex_);
    subtrees_.after_flush(key, run.end, run.end - run.first - 1, int64_t(run.bytes) - int64_t(marker.size()));
  }
  flush.bytes = (flush.bytes > run.bytes ? flush.bytes - run.bytes : 0) + marker.size();
  return FlushStep::kFlushed;
}

}  // namespace vexa
