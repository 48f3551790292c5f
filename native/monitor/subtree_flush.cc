// Segment flushing of the monitoring tracer: while a thread's buffered bytes
// pass the flush threshold, the largest run of closed sibling sub-trees is
// cut out of its frame store, saved as a trace of its own (a segment) and
// replaced by one "subtree_flushed" marker record pointing to it.
//
// Bookkeeping costs nothing beyond a byte count until the thread is armed
// (its bytes reached the arming threshold); from then on every recorded
// entry opens a sub-tree and every exit closes one (core/flush). The flush
// runs on the traced thread that closed a sub-tree, under the flush lock, so
// that it never overlaps the taking of a trace's inputs.
#include <Python.h>

#include <algorithm>

#include "container/trace_persistence.h"
#include "core/container/trace_naming.h"
#include "core/flush/segment_records.h"
#include "core/ids/clock.h"
#include "core/ids/trace_id.h"
#include "monitor/monitor.h"
#include "python/errors.h"
#include "python/gil.h"
#include "runtime/error_reporting.h"
#include "runtime/stack_guard.h"
#include "runtime/thread_hooks.h"

namespace vexa {

bool Monitor::track_subtree(MonitorThreadState& state, EventKind kind, const std::string& co_name,
                            uint64_t frame_index, uint64_t end_index, uint64_t event_bytes, bool flush_now) {
  if (!state.thread_key) return true;
  const std::string& key = *state.thread_key;
  FlushThreadState& counted = state.flush;
  {
    auto lock = py::lock_releasing_gil(subtrees_mutex_);
    if (is_entry(kind)) {
      const uint64_t before = counted.bytes > event_bytes ? counted.bytes - event_bytes : 0;
      subtrees_.push_open_subtree(key, flush::OpenSubtree{co_name, std::nullopt, frame_index, before});
    } else if (auto popped = subtrees_.pop_open_subtree(key)) {
      const uint64_t bytes = counted.bytes > popped->bytes_at_entry ? counted.bytes - popped->bytes_at_entry : 0;
      subtrees_.record_closed_segment(key, popped->entry_index.value_or(0), end_index, bytes, popped->co_name);
    }
  }
  return !flush_now || maybe_flush_segments_with_current_bytes(state);
}

bool Monitor::close_range_subtree(MonitorThreadState& state, uint64_t first, uint64_t end, uint64_t bytes) {
  if (!state.thread_key) return true;
  const std::string& key = *state.thread_key;
  std::shared_ptr<FrameBuffer> buffer = registry_.find(key);
  if (!buffer) return true;
  std::string co_name;
  {
    auto lock = py::lock_releasing_gil(buffer->mutex);
    if (!buffer->store) return true;
    co_name = flush::extract_co_name_range(*buffer->store, first, end);
  }
  {
    auto lock = py::lock_releasing_gil(subtrees_mutex_);
    subtrees_.record_closed_segment(key, first, end, bytes, co_name);
  }
  return maybe_flush_segments_with_current_bytes(state);
}

// The test's records become the run of the thread's root.
bool Monitor::close_test_subtree(MonitorThreadState& state, uint64_t end_index) {
  return close_range_subtree(state, 0, end_index, state.flush.bytes);
}

bool Monitor::close_assignment_subtree(MonitorThreadState& state, const container::Appended& stored) {
  return close_range_subtree(state, stored.index, stored.next, stored.bytes);
}

void Monitor::reset_subtree_tracking() {
  subtree_generation_.fetch_add(1, std::memory_order_acq_rel);
  {
    auto lock = py::lock_releasing_gil(subtrees_mutex_);
    subtrees_.clear();
  }
  auto lock = py::lock_releasing_gil(flushing_mutex_);
  flushing_threads_.clear();
}

bool Monitor::maybe_flush_segments_with_current_bytes(MonitorThreadState& state) {
  if (!flush_subtree_bytes_ || !state.thread_key) return true;
  const uint64_t threshold = *flush_subtree_bytes_;
  if (state.flush.bytes < threshold) return true;
  // A save runs Python code and needs stack of its own.
  if (!room_to_flush()) return true;
  const std::string key = *state.thread_key;
  {
    auto lock = py::lock_releasing_gil(flushing_mutex_);
    if (!flushing_threads_.insert(key).second) return true;
  }
  // The segment's save runs the host's Python code: none of it is recorded.
  thread_hooks::Suspension suspended;
  bool ok = true;
  while (state.flush.bytes > threshold / 2) {
    std::optional<flush::ChosenRun> chosen;
    {
      auto lock = py::lock_releasing_gil(subtrees_mutex_);
      chosen = subtrees_.choose(key);
    }
    if (!chosen) break;
    const FlushStep step = flush_run(state, key, *chosen);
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

Monitor::FlushStep Monitor::flush_run(MonitorThreadState& state, const std::string& key,
                                      const flush::ChosenRun& chosen) {
  const flush::CandidateRun& run = chosen.run;
  auto flush_mutex = flush_lock_.for_this_process();
  auto flushing = py::lock_releasing_gil(*flush_mutex);
  std::shared_ptr<FrameBuffer> buffer = registry_.find(key);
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

  TraceDescription description;
  description.trace_id = new_trace_id();
  description.trace_name = container::name_from_records(cut.front().second);
  description.current_thread_key = building_thread_key_;
  description.start_time = timestamp();
  description.root_trace_id = root_trace_id();
  description.source = source_;
  description.config = &config_;
  description.use_monitoring = true;
  std::map<std::string, ThreadInfo> threads;
  if (auto thread = registry_.find_thread(key)) threads.emplace(key, std::move(*thread));
  const std::map<std::string, uint32_t> tokens{{key, cut.front().second.thread_token()}};
  const PublishedSnapshot values = value_interning_.snapshot_ids(capture->published_value_ids());
  const container::Bytes marker = flush::marker_record(
      flush::FlushedRun{run.co_name, description.trace_id, run.bytes, run.count}, FrameId::generate(), timestamp());

  bool written = false;
  if (!save_v3_trace_from_parts(description, threads, tokens, cut, values.values, db_path_, sqlite_busy_timeout_,
                                &written)) {
    return restore();
  }
  if (!written) {
    // The segment's file could not be written (the failure was logged):
    // the records stay where they were rather than be lost, and flushing
    // waits for the thread's next sub-tree.
    return restore();
  }
  if (!save_segment_link(description.trace_id, capture->trace_id(), db_path_, sqlite_busy_timeout_)) {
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
  {
    // Trace points inside the run lost their records; those after it moved.
    const uint64_t removed = run.end - run.first;
    auto lock = py::lock_releasing_gil(markers_mutex_);
    if (auto found = markers_.find(key); found != markers_.end()) {
      std::erase_if(found->second, [&](const MarkerKind& marker_kind) {
        const auto* point = std::get_if<TracePointMarker>(&marker_kind);
        return point != nullptr && point->index >= run.first && point->index < run.end;
      });
      for (MarkerKind& marker_kind : found->second) {
        if (auto* point = std::get_if<TracePointMarker>(&marker_kind); point != nullptr && point->index >= run.end) {
          point->index -= removed - 1;
        }
      }
    }
  }
  {
    auto lock = py::lock_releasing_gil(subtrees_mutex_);
    subtrees_.after_flush(key, run.end, run.end - run.first - 1, int64_t(run.bytes) - int64_t(marker.size()));
  }
  FlushThreadState& counted = state.flush;
  counted.bytes = (counted.bytes > run.bytes ? counted.bytes - run.bytes : 0) + marker.size();
  return FlushStep::kFlushed;
}

bool Monitor::after_failed_flush(EventKind kind, MonitorThreadState& state) {
  py::Ref error = py::fetch_exception();
  if (error_reporting::reaches_program(error.get())) {
    if (kind == EventKind::kYield) {
      error_reporting::log_error(error.get());
      return true;
    }
    exit_recorded(kind, state);
  }
  py::restore_exception(std::move(error));
  return false;
}

}  // namespace vexa
