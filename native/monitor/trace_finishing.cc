// Ending a trace: everything recorded so far is taken from the live monitor
// in one step, a fresh capture is opened so that recording goes on at once,
// and what was taken becomes a finished container, returned as bytes or
// stored through the host package's database module.
#include <Python.h>

#include "container/trace_metadata.h"
#include "container/trace_persistence.h"
#include "core/container/process_stamp.h"
#include "core/container/trace_naming.h"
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
    // The open sub-trees pointed into the stores just taken.
    reset_subtree_tracking();
  }
  inputs.values = value_interning_.snapshot_ids(inputs.capture->published_value_ids());
  auto lock = py::lock_releasing_gil(thread_table_mutex_);
  inputs.threads = thread_table_;
  return inputs;
}

std::map<std::string, uint32_t> Monitor::snapshot_thread_tokens(const TraceInputs& inputs, bool& ok) {
  ok = true;
  std::map<std::string, uint32_t> tokens;
  for (const auto& [key, store] : inputs.stores) tokens.emplace(key, store.thread_token());
  for (const auto& [key, thread] : inputs.threads) {
    if (tokens.contains(key)) continue;
    try {
      tokens.emplace(key, registry_.next_thread_token());
    } catch (const InvariantError&) {
      PyErr_SetString(PyExc_RuntimeError, "Vexa exhausted its per-capture thread token space");
      ok = false;
      return {};
    }
  }
  return tokens;
}

std::optional<std::string> Monitor::trace_name_for_full_capture(const TraceInputs& inputs) {
  const container::FrameStore* building = nullptr;
  for (const auto& [key, store] : inputs.stores) {
    if (key == building_thread_key_) building = &store;
  }
  auto lock = py::lock_releasing_gil(trace_name_mutex_);
  if (trace_name_) return trace_name_;
  if (building == nullptr) return std::nullopt;
  // The index holds what the records would say, without decoding them; the
  // records are read only when a labelled record could not be observed.
  const container::FrameStore& store = *building;
  if (!store.name_index().available()) return container::name_from_records(store);
  trace_name_ = container::name_from_index(store.name_index(), store.len());
  return trace_name_;
}

std::optional<FinishedTrace> Monitor::finish_trace_inputs() {
  auto inputs = take_trace_inputs();
  if (!inputs) return std::nullopt;
  bool ok = false;
  auto tokens = snapshot_thread_tokens(*inputs, ok);
  if (!ok) return std::nullopt;
  TraceDescription description;
  description.trace_id = inputs->trace_id;
  description.trace_name = trace_name_for_full_capture(*inputs);
  description.current_thread_key = building_thread_key_;
  description.start_time = inputs->start_time;
  description.root_trace_id = inputs->root_trace_id;
  description.source = source_;
  description.config = &config_;
  description.use_monitoring = true;
  auto prepared = prepare_v3_trace_from_parts(description, inputs->threads, tokens);
  if (!prepared) return std::nullopt;
  return FinishedTrace{std::move(*inputs), std::move(tokens), std::move(*prepared)};
}

PyObject* Monitor::build_trace() {
  if (panicked()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Vexa stopped tracing after an internal error; no trace is available");
    return nullptr;
  }
  auto trace = finish_trace_inputs();
  if (!trace) return nullptr;
  const TraceInputs& inputs = trace->inputs;
  auto bytes = build_trace_bytes(inputs.trace_id, inputs.start_time, inputs.stores, trace->tokens, inputs.values.values,
                                 trace->prepared);
  if (!bytes) return nullptr;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), Py_ssize_t(bytes->size()));
}

bool Monitor::save() {
  if (panicked()) return true;
  auto save_mutex = save_lock_.for_this_process();
  auto save_guard = py::lock_releasing_gil(*save_mutex);
  auto trace = finish_trace_inputs();
  if (!trace) return false;
  TraceInputs& inputs = trace->inputs;

  bool stored;
  if (inputs.capture->keeps_in_memory()) {
    auto bytes = build_trace_bytes(inputs.trace_id, inputs.start_time, inputs.stores, trace->tokens, inputs.values.values,
                                 trace->prepared);
    stored = bytes && save_v3_container_bytes(inputs.trace_id, *bytes, db_path_, sqlite_busy_timeout_);
  } else {
    stored = finish_streamed_capture(*inputs.capture, inputs.stores, std::move(trace->prepared)) &&
             save_trace_metadata(inputs.trace_id, db_path_, sqlite_busy_timeout_);
  }
  if (stored) return true;
  return log_failed_save_if_os_error(inputs.trace_id);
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
