// Ending a trace: everything recorded so far is taken from the live monitor
// in one step, a fresh capture is opened so that recording goes on at once,
// and what was taken becomes a finished container, returned as bytes or
// stored through the host package's database module.
#include <Python.h>

#include "container/finished_trace.h"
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
  TraceInputs inputs;
  {
    auto flush_mutex = flush_lock_.for_this_process();
    auto flush = py::lock_releasing_gil(*flush_mutex);
    // The identifier lock is held only up to the swap of the capture: it is
    // taken by threads that hold the interpreter lock, so it must never be
    // held while this thread waits for a store's lock below.
    std::unique_lock ids(trace_id_mutex_);
    {
      std::lock_guard timestamp(timestamp_mutex_);
      inputs.start_time = start_time_;
    }
    FrameBufferRegistry::Buffers buffers = registry_.take_all([&] {
      std::lock_guard capture_lock(capture_mutex_);
      const bool forked_child = !is_current_process(capture_->process_stamp());
      if (forked_child) {
        // Never write into the parent's snapshot file: keep what was
        // recorded here in memory and start a trace of our own.
        capture_->keep_in_memory();
        trace_id_ = new_trace_id();
        root_trace_id_ = trace_id_;
      }
      inputs.trace_id = trace_id_;
      inputs.root_trace_id = root_trace_id_;
      // The next trace gets an identifier of its own, so that saving it
      // never replaces this one's file.
      trace_id_ = new_trace_id();
      auto next = container::TraceCapture::for_trace(db_path_, trace_id_, inputs.start_time);
      if (forked_child || capture_->keeps_in_memory()) next->keep_in_memory();
      inputs.capture = std::exchange(capture_, std::move(next));
    });
    ids.unlock();
    for (auto& [key, buffer] : buffers) {
      auto lock = py::lock_releasing_gil(buffer->mutex);
      if (!buffer->store) continue;
      container::FrameStore store = std::move(*buffer->store);
      buffer->store.reset();
      std::erase_if(inputs.stores, [&](const auto& entry) { return entry.first == key; });
      inputs.stores.emplace_back(key, std::move(store));
    }
  }
  auto lock = py::lock_releasing_gil(thread_table_mutex_);
  inputs.threads = thread_table_;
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
