// Ending a trace of the profiler: everything recorded so far is taken in one
// step, a fresh capture is opened so that recording goes on at once, and
// what was taken is finished as the monitor finishes its traces
// (container/finished_trace.h).
#include <Python.h>

#include "container/finished_trace.h"
#include "monitor/live_trace.h"
#include "profiler/profiler.h"
#include "python/errors.h"
#include "python/gil.h"

namespace vexa {

std::shared_ptr<container::TraceCapture> Profiler::current_capture() {
  std::lock_guard lock(capture_mutex_);
  return capture_;
}

std::string Profiler::trace_id() const {
  std::lock_guard lock(trace_id_mutex_);
  return trace_id_;
}

std::string Profiler::root_trace_id() const {
  std::lock_guard lock(trace_id_mutex_);
  return root_trace_id_;
}

TraceInputs Profiler::take_trace_inputs() {
  TraceInputs inputs = vexa::take_trace_inputs(LiveTrace{flush_lock_, trace_id_mutex_, trace_id_, root_trace_id_,
                                           [&] { return start_time_; }, registry_, capture_mutex_, capture_, db_path_,
                                           // The open sub-trees pointed into the stores just taken.
                                           [&] { flusher_.reset(); }});
  inputs.values = value_interning_.snapshot_ids(inputs.capture->published_value_ids());
  return inputs;
}

std::optional<FinishedTrace> Profiler::finish_trace_inputs() {
  TraceInputs inputs = take_trace_inputs();
  auto tokens = snapshot_thread_tokens(inputs, [&] { return registry_.next_thread_token(); });
  if (!tokens) return std::nullopt;
  TraceDescription description;
  {
    auto lock = py::lock_releasing_gil(trace_name_mutex_);
    description.trace_name = trace_name_from_stores(inputs, building_thread_key_, trace_name_);
  }
  description.current_thread_key = building_thread_key_;
  description.source = source_;
  description.config = &config_;
  description.use_monitoring = false;  // made by the profile-hook tracer
  return prepare_finished_trace(std::move(inputs), std::move(*tokens), std::move(description));
}

PyObject* Profiler::build_trace() {
  if (panicked()) {
    PyErr_SetString(PyExc_RuntimeError, "Vexa stopped tracing after an internal error; no trace is available");
    return nullptr;
  }
  auto trace = finish_trace_inputs();
  if (!trace) return nullptr;
  return finished_trace_bytes(*trace);
}

bool Profiler::save() {
  if (panicked()) return true;
  auto save_mutex = save_lock_.for_this_process();
  auto save_guard = py::lock_releasing_gil(*save_mutex);
  auto trace = finish_trace_inputs();
  if (!trace) return false;
  return store_finished_trace(*trace, db_path_, sqlite_busy_timeout_);
}

}  // namespace vexa
