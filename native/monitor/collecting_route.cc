// The collecting route: events of code watched by plugin processors. The
// matching processors' records and (for included code) the frame record are
// collected for the event, then stored together by frame capture
// (frame_capture.cc): an entry's plugin records come before its frame
// record, an exit's after it.
#include <Python.h>

#include "core/container/trace_naming.h"
#include "monitor/monitor.h"
#include "python/errors.h"
#include "records/frame_writer.h"
#include "runtime/error_reporting.h"
#include "runtime/stack_guard.h"
#include "runtime/thread_hooks.h"

namespace vexa {

bool Monitor::build_frame_record(const EventFrame& frame, EventKind kind, PyObject* argument, MonitorThreadState& state,
                                 const CodeEventMetadata& metadata, std::optional<container::Bytes>& out,
                                 FrameId& id) {
  out.reset();
  if (!state.frame_ids.for_event(kind, frame.key(), id)) return true;
  std::optional<UserCodeCallSite> call_site;
  if (!state.call_frames.get_user_code_call_site(frame, kind, id, metadata.lines.get(), call_site)) {
    abandon_entry(kind, frame, state, nullptr);
    return false;
  }
  const PrecomputedCode precomputed = metadata.precomputed();
  const FrameRecordInput input = record_input(frame, kind, argument, state, metadata, id, call_site, precomputed);
  container::Bytes record;
  if (!write_frame_with_serializer_inner(record, input)) {
    abandon_entry(kind, frame, state, &id);
    return false;
  }
  out = std::move(record);
  return true;
}

Monitor::Collected Monitor::record_collecting(EventKind kind, PyObject* argument, MonitorThreadState& state,
                                              const CodeEventMetadata& metadata) {
  // The processors under the code's name apply when one of their path
  // fragments occurs in the file name. The table is an immutable snapshot,
  // so it stays valid while the processors run Python code.
  const std::shared_ptr<const PluginTable> table = plugin_table();
  const std::vector<std::shared_ptr<PluginProcessor>>* processors = nullptr;
  bool plugins_apply = false;
  if (metadata.has_processors) {
    if (auto found = table->find(metadata.co_name); found != table->end()) {
      processors = &found->second;
      for (const auto& processor : *processors) {
        if (processor->applies_to(metadata.co_filename)) {
          plugins_apply = true;
          break;
        }
      }
    }
  }
  // Nothing to record here, for a reason the idle filter sees as well: the
  // session need not be told that a location was switched off.
  if (!plugins_apply && !metadata.included) return Collected::kDisable;

  const EventFrame event_frame = EventFrame::current(interpreter_frames_);
  if (!event_frame) {
    PyErr_SetString(PyExc_RuntimeError, "a monitoring event arrived without a running frame");
    return Collected::kError;
  }
  if (is_exit(kind) && state.frame_ids.take_abandoned(event_frame.key())) return Collected::kNone;
  // The processors are handed the frame object.
  PyObject* frame = event_frame.object();  // borrowed: the event's frame keeps it
  if (frame == nullptr) return Collected::kError;

  // Processors, reprs and the host calls below run Python code that must
  // be neither recorded nor routed back here.
  thread_hooks::Suspension suspended;
  CollectedRecords collected;
  // A program-bound error of a processor at a return or unwind waits until
  // the event's records are stored, then replaces the event's outcome.
  py::Ref held;
  const auto finish = [&](Collected outcome) -> Collected {
    if (!held) return outcome;
    if (outcome == Collected::kError) {
      py::Ref error = py::fetch_exception();
      if (error && !error_reporting::reaches_program(error.get())) error_reporting::log_error(error.get());
    }
    py::restore_exception(std::move(held));
    return Collected::kError;
  };
  // True to go on with the next processor; false ends the event (error set).
  const auto processor_failed = [&]() -> bool {
    py::Ref error = py::fetch_exception();
    const bool reaches = error_reporting::reaches_program(error.get());
    if (reaches && (kind == EventKind::kReturn || kind == EventKind::kUnwind)) {
      if (!held) held = std::move(error);
      return true;
    }
    if (!reaches && omitting_values()) {
      error_reporting::log_error(error.get());
      return true;
    }
    py::restore_exception(std::move(error));
    abandon_entry(kind, event_frame, state, nullptr);
    return false;
  };

  if (plugins_apply) {
    for (const auto& processor : *processors) {
      if (!processor->applies_to(metadata.co_filename)) continue;
      const int matches = processor->matches_event(frame, kind, argument);
      if (matches < 0) {
        if (!processor_failed()) return finish(Collected::kError);
        continue;
      }
      if (matches == 0) continue;
      py::Ref call_stack = state.call_frames.get_bound();
      std::optional<PluginRecord> record;
      if (!call_stack ||
          !processor->process(frame, kind, argument, call_stack.get(), lightweight_repr_, record)) {
        if (!processor_failed()) return finish(Collected::kError);
        continue;
      }
      if (record) {
        collected.records.push_back(std::move(record->bytes));
        collected.labels.push_back(std::move(record->label));
      }
    }
  }

  FrameId id;
  bool has_frame_record = false;
  if (metadata.included) {
    std::optional<container::Bytes> record;
    if (!build_frame_record(event_frame, kind, argument, state, metadata, record, id)) return finish(Collected::kError);
    if (record) {
      has_frame_record = true;
      collected.records.push_back(std::move(*record));
      collected.labels.emplace_back(container::kFrameLabel);
    }
  }

  if (collected.records.empty()) {
    if (held || metadata.included) return finish(Collected::kNone);
    // Plugin-only code that no processor wanted: switched off for a reason
    // the idle filter cannot see, so the session must know.
    disabled_for_session_.store(true, std::memory_order_release);
    return Collected::kDisable;
  }

  bool stored;
  if (is_exit(kind)) {
    // The flush of a trace-point target's return waits until the trace
    // point has copied its records.
    const bool flush_now = !(kind == EventKind::kReturn && flusher_.enabled() &&
                             trace_point_targets_.contains(metadata.co_name));
    stored = push_frames_return(state, std::move(collected), flush_now, metadata.co_name);
    stored = after_recorded_exit(kind, state, stored);
  } else {
    stored = push_frames_call(state, std::move(collected), metadata.co_name);
    if (!stored) abandon_entry(kind, event_frame, state, has_frame_record ? &id : nullptr);
  }
  if (!stored) return finish(Collected::kError);
  if (has_trace_points()) {
    after_recorded(kind, metadata, state);
    const bool deferred = kind == EventKind::kReturn && flusher_.enabled() && state.flush.armed &&
                          trace_point_targets_.contains(metadata.co_name);
    if (deferred && !maybe_flush_segments_with_current_bytes(state) && !after_failed_flush(kind, state)) {
      return finish(Collected::kError);
    }
  }
  return finish(Collected::kNone);
}

}  // namespace vexa
