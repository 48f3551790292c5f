// On-return trace points: when a function named in the configuration's
// "trace_points" -> "on_return" list returns normally, the records from its
// call to its return are saved as a trace of their own (through the host
// package), while recording goes on.
#include <Python.h>

#include "monitor/monitor.h"
#include "python/errors.h"
#include "python/gil.h"
#include "runtime/error_reporting.h"
#include "runtime/thread_hooks.h"

namespace vexa {

// Runs after an event is recorded and acts only on calls, returns and unwinds of code whose name
// is a trace-point target, on a thread that has a key. A call pushes a marker holding the index of
// the store's last record and the registry generation; a return or unwind pops that marker, and
// only a normal return saves the records from that index to the end. For example, a store holding
// 5 records at the call gives index 4.
void Monitor::after_recorded(EventKind kind, const CodeEventMetadata& metadata, MonitorThreadState& state) {
  if (kind != EventKind::kCall && kind != EventKind::kReturn && kind != EventKind::kUnwind) return;
  if (!trace_point_targets_.contains(metadata.co_name) || !state.thread_key) return;
  const std::string& key = *state.thread_key;
  std::shared_ptr<FrameBuffer> buffer = registry_.find(key);

  if (kind == EventKind::kCall) {
    if (!buffer) return;
    const uint64_t generation = registry_.generation();
    uint64_t count = 0;
    {
      auto lock = py::lock_releasing_gil(buffer->mutex);
      // A different generation means the thread's stores were taken while this thread waited for
      // the lock, so a marker made now would not match the store it indexes.
      if (!buffer->store || registry_.generation() != generation) return;
      count = buffer->store->len();
    }
    // An empty store has no call record to start from, so no marker is pushed; the matching return
    // then finds no trace-point marker and saves nothing.
    if (count == 0) return;
    auto lock = py::lock_releasing_gil(markers_mutex_);
    markers_[key].emplace_back(TracePointMarker{count - 1, generation});
    return;
  }

  // The thread's last marker, when it is a trace point's.
  std::optional<TracePointMarker> marker;
  {
    auto lock = py::lock_releasing_gil(markers_mutex_);
    auto found = markers_.find(key);
    if (found != markers_.end() && !found->second.empty()) {
      // Only a trace-point marker on top of the thread's list is popped; any other kind of entry
      // stays where it is.
      if (auto* last = std::get_if<TracePointMarker>(&found->second.back())) {
        marker = *last;
        found->second.pop_back();
        if (found->second.empty()) markers_.erase(found);
      }
    }
  }
  // The marker is popped on an unwind as well, so markers stay paired with their calls even when
  // nothing is saved.
  if (!marker || kind != EventKind::kReturn || !buffer) return;  // an unwind saves nothing

  // Copy the target's records, from its call to its return.
  std::vector<container::Bytes> records;
  std::shared_ptr<container::TraceCapture> capture;
  {
    auto lock = py::lock_releasing_gil(buffer->mutex);
    // The marker is dropped when the stores have been taken since the call, or when its index no
    // longer lies inside the current store.
    if (!buffer->store || registry_.generation() != marker->generation || marker->index >= buffer->store->len()) return;
    if (buffer->store->failed()) {
      PyErr_SetString(PyExc_BrokenPipeError, "frame store writer failed");
    } else {
      capture = buffer->store->capture();
      // One scratch buffer is reused for every frame read; each record is copied out into its own
      // Bytes.
      container::Bytes scratch;
      for (uint64_t i = marker->index; i < buffer->store->len(); ++i) {
        auto record = buffer->store->frame(i, scratch);
        if (!record) {
          py::raise_io_error(record.error());
          // The loop stops at the first unreadable record and leaves the IO error set, so the
          // check below logs it and nothing is saved.
          break;
        }
        records.emplace_back(record->begin(), record->end());
      }
    }
  }
  // Failures are logged rather than raised, so a failed save never reaches the traced program.
  if (PyErr_Occurred() || !save_trace_point(key, std::move(records), capture.get(), metadata.co_name)) {
    py::Ref error = py::fetch_exception();
    error_reporting::log_error(error.get());
  }
}

bool Monitor::save_trace_point(const std::string& thread_key, std::vector<container::Bytes> records,
                               container::TraceCapture* capture, const std::string& co_name) {
  thread_hooks::Suspension suspended;  // the host's save must not be recorded
  py::Ref record_list = py::Ref::steal(PyList_New(0));
  if (!record_list) return false;
  for (const auto& record : records) {
    py::Ref bytes = py::Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(record.data()), Py_ssize_t(record.size())));
    if (!bytes || PyList_Append(record_list.get(), bytes.get()) < 0) return false;
  }
  py::Ref config = config_.to_host_dict();
  if (!config) return false;
  // The values the records may refer to: those published into their capture.
  py::Ref values = py::Ref::steal(PyList_New(0));
  if (!values) return false;
  if (capture != nullptr) {
    // Only values published into the records' own capture are sent; with no capture the list stays
    // empty.
    const PublishedSnapshot snapshot = value_interning_.snapshot_ids(capture->published_value_ids());
    for (const auto& value : snapshot.values) {
      // Each value becomes a tuple of an unsigned int id and a bytes object.
      py::Ref pair = py::Ref::steal(Py_BuildValue("(Iy#)", value.value_id, reinterpret_cast<const char*>(value.bytes.data()),
                                                  Py_ssize_t(value.bytes.size())));
      if (!pair || PyList_Append(values.get(), pair.get()) < 0) return false;
    }
  }
  py::Ref host = py::Ref::steal(PyImport_ImportModule("vexa.monitoring"));
  if (!host) return false;
  const std::string id = trace_id();
  // The format string fixes the argument order: thread key, records, function name, database path,
  // source, lightweight flag, trace id, config dict, busy timeout and values.
  py::Ref result = py::Ref::steal(PyObject_CallMethod(
      host.get(), "_save_trace_point_from_native", "s#Os#s#s#Os#OKO", thread_key.data(),
      Py_ssize_t(thread_key.size()), record_list.get(), co_name.data(), Py_ssize_t(co_name.size()),
      db_path_.data(), Py_ssize_t(db_path_.size()), source_.data(), Py_ssize_t(source_.size()),
      lightweight_repr_ ? Py_True : Py_False, id.data(), Py_ssize_t(id.size()), config.get(),
      static_cast<unsigned long long>(sqlite_busy_timeout_), values.get()));
  // False means the host call raised, and its exception is still set for the caller to log.
  return bool(result);
}

}  // namespace vexa
