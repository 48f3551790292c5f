// Storing the records of one event in the thread's frame store, the test
// traces of one-trace-per-test mode (a "start_test" record begins a new
// trace, an "end_test" record saves it), and which storing errors reach the
// traced program.
#include <Python.h>

#include <algorithm>

#include "container/labelled_append.h"
#include "core/container/process_stamp.h"
#include "core/container/trace_naming.h"
#include "core/ids/clock.h"
#include "core/ids/trace_id.h"
#include "profiler/profiler.h"
#include "python/errors.h"
#include "python/gil.h"
#include "runtime/error_reporting.h"

namespace vexa {

bool Profiler::push_frame_data(ProfilerThreadState& state, bool is_return, const std::string& co_name,
                               std::vector<container::Bytes> records, std::span<const std::string> labels) {
  container::Appended stored;
  bool armed = false;
  for (;;) {
    if (!thread_buffer(state)) return false;
    std::shared_ptr<FrameBuffer> buffer = state.buffer;
    auto lock = py::lock_releasing_gil(buffer->mutex);
    if (state.buffer_generation != registry_.generation() || !buffer->store) {
      state.buffer.reset();  // taken while we waited: register again
      continue;
    }
    auto result = append_labelled(*buffer->store, std::move(records), labels);
    if (!result) {
      py::raise_io_error(result.error());
      return false;
    }
    stored = *result;
    armed = flusher_.enabled() && flusher_.count_lazily(state.flush, *buffer->store, stored.bytes);
    break;
  }
  // Only the frame's own record opens or closes a sub-tree.
  const auto frame = std::ranges::find(labels, container::kFrameLabel);
  if (!armed || frame == labels.end()) return true;
  return track_subtree(state, is_return, co_name, stored.index + uint64_t(frame - labels.begin()), stored);
}

bool Profiler::track_subtree(ProfilerThreadState& state, bool is_return, const std::string& co_name,
                             uint64_t frame_index, const container::Appended& stored) {
  const std::string& key = state.thread->key;
  flusher_.track(state.flush, key, !is_return, co_name, frame_index, stored.next, stored.bytes);
  const SegmentSaving saving{registry_,
                             flush_lock_,
                             value_interning_,
                             db_path_,
                             sqlite_busy_timeout_,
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
                               description.use_monitoring = false;  // made by the profile-hook tracer
                               return description;
                             },
                             nullptr};
  return flusher_.maybe_flush(state.flush, key, saving);
}

bool Profiler::push_frames(ProfilerThreadState& state, bool is_return, const std::string& co_name,
                           std::vector<container::Bytes> records, std::vector<std::string> labels) {
  if (is_return) {
    // A return stores the frame's own record first, then the plugin records
    // in the reverse order of their calls.
    std::ranges::reverse(records);
    std::ranges::reverse(labels);
  }
  if (!one_trace_per_test_) return push_frame_data(state, is_return, co_name, std::move(records), labels);
  size_t first = 0;  // where the records not yet stored begin
  const auto store_until = [&](size_t end) -> bool {
    std::vector<container::Bytes> part(std::make_move_iterator(records.begin() + first),
                                       std::make_move_iterator(records.begin() + end));
    const bool stored =
        push_frame_data(state, is_return, co_name, std::move(part), std::span(labels).subspan(first, end - first));
    first = end;
    return stored;
  };
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == container::kEndTestLabel) {
      // The test's trace ends with this record: store up to it and save.
      if (!store_until(i + 1) || !save()) return false;
      flusher_.reset();
    } else if (labels[i] == container::kStartTestLabel) {
      // What came before the test's start in this event belongs to no test.
      first = i;
      start_test_trace();
    }
  }
  if (first == records.size()) return true;
  return store_until(records.size());
}

bool Profiler::keep_recorded_event(bool stored, PyObject* frame, bool is_return, ProfilerThreadState& state) {
  if (stored) return true;
  py::Ref error = py::fetch_exception();
  if (!error || !error_reporting::reaches_program(error.get()) || !is_return) {
    py::restore_exception(std::move(error));
    return false;
  }
  if (may_resume(frame)) {
    // Nothing is raised at a suspension point.
    error_reporting::log_error(error.get());
    return true;
  }
  state.frame_ids.abandon(reinterpret_cast<uintptr_t>(frame));
  py::restore_exception(std::move(error));
  return false;
}

void Profiler::start_test_trace() {
  auto flush_mutex = flush_lock_.for_this_process();
  auto flush = py::lock_releasing_gil(*flush_mutex);
  // Each test trace is its own root, dated from the test's start.
  const std::string id = new_trace_id();
  const double started = timestamp();
  {
    std::lock_guard ids(trace_id_mutex_);
    trace_id_ = id;
    root_trace_id_ = id;
    start_time_ = started;
  }
  {
    std::lock_guard lock(trace_name_mutex_);
    trace_name_ = name_;
  }
  auto next = container::TraceCapture::for_trace(db_path_, id, started);
  FrameBufferRegistry::Taken discarded = registry_.take_all([&] {
    std::lock_guard capture_lock(capture_mutex_);
    // A capture kept in memory, or inherited across a fork, must not hand
    // its successor a writer of its own.
    if (capture_->keeps_in_memory() || !is_current_process(capture_->process_stamp())) {
      capture_->keep_in_memory();
      next->keep_in_memory();
    }
    capture_ = std::move(next);
  });
  // The records since the last test belong to no test.
  for (auto& [key, buffer] : discarded.buffers) {
    auto lock = py::lock_releasing_gil(buffer->mutex);
    buffer->store.reset();
  }
  flusher_.reset();
}

}  // namespace vexa
