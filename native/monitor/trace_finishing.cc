// Ending a trace: everything recorded so far is taken from the live monitor
// in one step, a fresh capture is opened so that recording goes on at once,
// and what was taken becomes a finished container, returned as bytes or
// stored through the host package's database module.
#include <Python.h>

#include "container/finished_trace.h"
#include "monitor/live_trace.h"
#include "core/container/process_stamp.h"
#include "core/ids/trace_id.h"
#include "monitor/monitor.h"
#include "python/errors.h"
#include "python/gil.h"

namespace vexa {

std::shared_ptr<container::TraceCapture> Monitor::current_capture() {
  std::lock_guard lock(capture_mutex_);
  return capture_;
}

std::optional<TraceInputs> Monitor::take_trace_inputs() {
  TraceInputs inputs = vexa::take_trace_inputs(LiveTrace{
      flush_lock_, trace_id_mutex_, trace_id_, root_trace_id_,
      [&] {
        std::lock_guard timestamp(timestamp_mutex_);
        return start_time_;
      },
      registry_, capture_mutex_, capture_, db_path_,
      // The open sub-trees pointed into the stores just taken.
      [&] { reset_subtree_tracking(); }});
  inputs.values = value_interning_.snapshot_ids(inputs.capture->published_value_ids());
  return inputs;
}

std::optional<std::string> Monitor::trace_name_for_full_capture(const TraceInputs& inputs) {
  auto lock = py::lock_releasing_gil(trace_name_mutex_);
  return trace_name_from_stores(inputs, building_thread_key_, trace_name_);
}

std::optional<FinishedTrace> Monitor::finish_trace_inputs() {
  auto inputs = take_trace_inputs();
  if (!inputs) return std::nullopt;
  auto tokens = snapshot_thread_tokens(*inputs, [&] { return registry_.next_thread_token(); });
  if (!tokens) return std::nullopt;
  TraceDescription description;
  description.trace_name = trace_name_for_full_capture(*inputs);
  description.current_thread_key = building_thread_key_;
  description.source = source_;
  description.config = &config_;
  description.use_monitoring = true;
  return prepare_finished_trace(std::move(*inputs), std::move(*tokens), std::move(description));
}

PyObject* Monitor::build_trace() {
  if (panicked()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Vexa stopped tracing after an internal error; no trace is available");
    return nullptr;
  }
  auto trace = finish_trace_inputs();
  if (!trace) return nullptr;
  return finished_trace_bytes(*trace);
}

bool Monitor::save() {
  if (panicked()) return true;
  auto save_mutex = save_lock_.for_this_process();
  auto save_guard = py::lock_releasing_gil(*save_mutex);
  auto trace = finish_trace_inputs();
  if (!trace) return false;
  return store_finished_trace(*trace, db_path_, sqlite_busy_timeout_);
}

bool Monitor::set_timestamp(double value) {
  {
    std::lock_guard lock(timestamp_mutex_);
    start_time_ = value;
  }
  const std::string id = trace_id();
  auto next = container::TraceCapture::for_trace(db_path_, id, value);
  std::lock_guard registry(registry_.mutex());
  if (!registry_.empty_locked()) return true;  // frames already recorded keep their capture
  std::lock_guard capture_lock(capture_mutex_);
  capture_ = std::move(next);
  return true;
}

}  // namespace vexa
