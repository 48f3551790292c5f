// Frame capture: the records that the collecting route gathered for one
// event are appended to the thread's frame store, and the thread's markers
// follow the test traces of one-trace-per-test mode, in which a "start_test"
// record begins a new trace and each "end_test" record saves it.
#include <Python.h>

#include <algorithm>

#include "container/labelled_append.h"
#include "core/ids/clock.h"
#include "core/ids/trace_id.h"
#include "core/container/process_stamp.h"
#include "core/container/trace_naming.h"
#include "monitor/monitor.h"
#include "python/errors.h"
#include "python/gil.h"
#include "runtime/error_reporting.h"

namespace vexa {
namespace {

using container::kStartTestLabel;
using container::kEndTestLabel;

}  // namespace

bool Monitor::push_frame_data(MonitorThreadState& state, std::vector<container::Bytes> records,
                              std::span<const std::string> labels, bool final, container::Appended& appended,
                              bool& armed) {
  armed = false;
  if (records.size() != labels.size()) {
    PyErr_SetString(PyExc_RuntimeError, "frame data/type count mismatch");
    return false;
  }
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
    appended = *result;
    break;
  }
  if (!flusher_.enabled()) return true;
  armed = count_flush_bytes(state, appended.bytes);
  // The last records of a test trace close the test's sub-tree.
  return !(final && armed) || close_test_subtree(state, appended.next);
}

bool Monitor::push_frames_call(MonitorThreadState& state, CollectedRecords collected, const std::string& co_name) {
  auto& [records, labels] = collected;
  if (one_trace_per_test_) {
    const auto start = std::ranges::find(labels, kStartTestLabel);
    if (start != labels.end()) {
      // The test's trace begins with its start record; what came before it
      // in this event belonged to no test.
      const auto skipped = start - labels.begin();
      records.erase(records.begin(), records.begin() + skipped);
      labels.erase(labels.begin(), labels.begin() + skipped);
      start_test_trace();
    }
  }
  container::Appended appended;
  bool armed = false;
  if (!push_frame_data(state, std::move(records), labels, false, appended, armed)) return false;
  // With sub-tree flushing armed, the stored "frame" record opens a sub-tree.
  const auto frame = std::ranges::find(labels, container::kFrameLabel);
  if (!armed || frame == labels.end()) return true;
  const uint64_t frame_index = appended.index + uint64_t(frame - labels.begin());
  return track_subtree(state, EventKind::kCall, co_name, frame_index, appended.next, appended.bytes, true);
}

bool Monitor::push_frames_return(MonitorThreadState& state, CollectedRecords collected, bool flush_now,
                                 const std::string& co_name) {
  auto& [records, labels] = collected;
  // The frame record first, then the plugin records of the same exit.
  std::ranges::reverse(records);
  std::ranges::reverse(labels);
  container::Appended appended;
  bool armed = false;
  // The frame record leads, so the first append holds it (when there is one).
  const bool has_frame = std::ranges::find(labels, container::kFrameLabel) != labels.end();
  std::optional<container::Appended> frame_part;
  size_t first = 0;
  if (one_trace_per_test_) {
    for (size_t i = 0; i < labels.size(); ++i) {
      if (labels[i] != kEndTestLabel) continue;
      // The test's trace ends with this record: store up to it and save.
      std::vector<container::Bytes> part(std::make_move_iterator(records.begin() + first),
                                         std::make_move_iterator(records.begin() + i + 1));
      const bool pushed = push_frame_data(state, std::move(part),
                                          std::span(labels).subspan(first, i + 1 - first), true, appended, armed);
      first = i + 1;
      const bool saved = pushed && save();
      if (saved) reset_subtree_tracking();
      unwind_test_markers();
      if (!saved) return false;
    }
  }
  if (first < records.size()) {
    std::vector<container::Bytes> rest(std::make_move_iterator(records.begin() + first),
                                       std::make_move_iterator(records.end()));
    if (!push_frame_data(state, std::move(rest), std::span(labels).subspan(first), false, appended, armed)) {
      return false;
    }
    if (first == 0) frame_part = appended;
  }
  // With sub-tree flushing armed, the exit closes the frame's sub-tree (a
  // test trace saved meanwhile has reset the tracking: nothing is open).
  if (!armed || !has_frame || !frame_part) return true;
  return track_subtree(state, EventKind::kReturn, co_name, frame_part->index, frame_part->next, frame_part->bytes,
                       flush_now);
}

bool Monitor::after_recorded_exit(EventKind kind, MonitorThreadState& state, bool stored) {
  if (stored) return true;
  py::Ref error = py::fetch_exception();
  if (!error_reporting::reaches_program(error.get())) {
    py::restore_exception(std::move(error));
    return false;
  }
  if (kind == EventKind::kYield) {
    // A generator's suspension must not raise.
    error_reporting::log_error(error.get());
    return true;
  }
  exit_recorded(kind, state);
  py::restore_exception(std::move(error));
  return false;
}

void Monitor::exit_recorded(EventKind kind, MonitorThreadState& state) {
  if (kind != EventKind::kReturn) return;
  const EventFrame frame = EventFrame::current(interpreter_frames_);
  if (frame) state.frame_ids.abandon(frame.key());
}

void Monitor::start_test_trace() {
  auto flush_mutex = flush_lock_.for_this_process();
  auto flush = py::lock_releasing_gil(*flush_mutex);
  // Each test trace is its own root. Its start is the test's start: the
  // monitor's creation time would date every test of a run alike.
  const std::string id = new_trace_id();
  const double started = timestamp();
  {
    std::lock_guard ids(trace_id_mutex_);
    trace_id_ = id;
    root_trace_id_ = id;
  }
  {
    std::lock_guard lock(timestamp_mutex_);
    start_time_ = started;
  }
  {
    std::lock_guard lock(trace_name_mutex_);
    trace_name_ = name_;
  }
  auto next = container::TraceCapture::for_trace(db_path_, id, started);
  std::shared_ptr<container::TraceCapture> previous;
  FrameBufferRegistry::Taken discarded = registry_.take_all([&] {
    std::lock_guard capture_lock(capture_mutex_);
    // A capture kept in memory, or inherited across a fork, must not hand
    // its successor a writer of its own.
    if (capture_->keeps_in_memory() || !is_current_process(capture_->process_stamp())) {
      capture_->keep_in_memory();
      next->keep_in_memory();
    }
    previous = std::exchange(capture_, std::move(next));
  });
  // The frames recorded since the last test belong to no test.
  for (auto& [key, buffer] : discarded.buffers) {
    auto lock = py::lock_releasing_gil(buffer->mutex);
    buffer->store.reset();
  }
  {
    // The test's end unwinds each thread's markers down to this start; a
    // thread without markers has nothing to keep from the unwinding.
    auto lock = py::lock_releasing_gil(markers_mutex_);
    for (auto& [key, list] : markers_) list.emplace_back(TestStartMarker{});
  }
  reset_subtree_tracking();
}

void Monitor::unwind_test_markers() {
  auto lock = py::lock_releasing_gil(markers_mutex_);
  for (auto it = markers_.begin(); it != markers_.end();) {
    auto& list = it->second;
    while (!list.empty() && std::holds_alternative<TracePointMarker>(list.back())) list.pop_back();
    if (!list.empty()) list.pop_back();  // the test's start
    it = list.empty() ? markers_.erase(it) : std::next(it);
  }
}

}  // namespace vexa
