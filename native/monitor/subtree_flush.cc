// Segment flushing of the monitoring tracer: its bookkeeping around the
// shared flusher (flush/segment_flusher.h). Besides what the profile-hook
// tracer does, a test's whole range and each assignment record close
// sub-trees, and the trace points of a flushed run are dropped.
#include <Python.h>

#include <algorithm>

#include "core/container/trace_naming.h"
#include "core/flush/segment_records.h"
#include "monitor/monitor.h"
#include "python/errors.h"
#include "python/gil.h"
#include "runtime/error_reporting.h"

namespace vexa {

bool Monitor::track_subtree(MonitorThreadState& state, EventKind kind, const std::string& co_name,
                            uint64_t frame_index, uint64_t end_index, uint64_t event_bytes, bool flush_now) {
  if (!state.thread_key) return true;
  const std::string& key = *state.thread_key;
  flusher_.track(state.flush, key, is_entry(kind), co_name, frame_index, end_index, event_bytes);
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
  flusher_.close_range(key, first, end, bytes, co_name);
  return maybe_flush_segments_with_current_bytes(state);
}

// The test's records become the run of the thread's root.
bool Monitor::close_test_subtree(MonitorThreadState& state, uint64_t end_index) {
  return close_range_subtree(state, 0, end_index, state.flush.bytes);
}

bool Monitor::close_assignment_subtree(MonitorThreadState& state, const container::Appended& stored) {
  return close_range_subtree(state, stored.index, stored.next, stored.bytes);
}

bool Monitor::maybe_flush_segments_with_current_bytes(MonitorThreadState& state) {
  if (!state.thread_key) return true;
  const SegmentSaving saving{
      registry_, flush_lock_, value_interning_, db_path_, sqlite_busy_timeout_,
      [&](const container::FrameStore& cut) {
        TraceDescription description;
        {
          // The trace's own name first, as when the trace is saved whole.
          auto lock = py::lock_releasing_gil(trace_name_mutex_);
          description.trace_name = trace_name_;
        }
        if (!description.trace_name) description.trace_name = container::name_from_records(cut);
        description.current_thread_key = building_thread_key_;
        description.root_trace_id = root_trace_id();
        description.source = source_;
        description.config = &config_;
        description.use_monitoring = true;
        return description;
      },
      [&](const std::string& key, uint64_t first, uint64_t end) {
        // Trace points inside the run lost their records; those after it moved.
        const uint64_t removed = end - first;
        auto lock = py::lock_releasing_gil(markers_mutex_);
        auto found = markers_.find(key);
        if (found == markers_.end()) return;
        std::erase_if(found->second, [&](const MarkerKind& marker_kind) {
          const auto* point = std::get_if<TracePointMarker>(&marker_kind);
          return point != nullptr && point->index >= first && point->index < end;
        });
        for (MarkerKind& marker_kind : found->second) {
          if (auto* point = std::get_if<TracePointMarker>(&marker_kind); point != nullptr && point->index >= end) {
            point->index -= removed - 1;
          }
        }
      }};
  return flusher_.maybe_flush(state.flush, *state.thread_key, saving);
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
