/*
 * Moves finished traces into storage. build_trace_bytes assembles a container in memory,
 * finish_streamed_capture completes a capture already on file, and save_v3_trace_from_parts copies
 * stores into a fresh capture. The save functions then call into vexa.db with keywords built by
 * db_call_keywords. Container work runs in a BlockingRegion without the interpreter lock, and
 * errors become Python exceptions only once the lock is held again. log_failed_save_if_os_error
 * decides whether an OSError is logged or propagates.
 */
#include "container/trace_persistence.h"

#include "core/container/blocking_region.h"
#include "python/errors.h"
#include "python/ref.h"
#include "runtime/error_reporting.h"

namespace vexa {
namespace {

// Gives an empty Ref, with the exception set, when any step fails.
py::Ref db_call_keywords(const std::string& db_path, uint64_t timeout, bool with_created_at) {
  py::Ref pathlib = py::Ref::steal(PyImport_ImportModule("pathlib"));
  if (!pathlib) return {};
  py::Ref path = py::Ref::steal(PyObject_CallMethod(pathlib.get(), "Path", "s#", db_path.data(),
                                                    Py_ssize_t(db_path.size())));
  if (!path) return {};
  py::Ref keywords = py::Ref::steal(PyDict_New());
  py::Ref timeout_object = py::Ref::steal(PyLong_FromUnsignedLongLong(timeout));
  // The chain stops at the first failed insertion; created_at is added only when asked for.
  if (!keywords || !timeout_object || PyDict_SetItemString(keywords.get(), "db_path", path.get()) < 0 ||
      PyDict_SetItemString(keywords.get(), "ignore_errors", Py_True) < 0 ||
      (with_created_at && PyDict_SetItemString(keywords.get(), "created_at", Py_None) < 0) ||
      PyDict_SetItemString(keywords.get(), "timeout", timeout_object.get()) < 0) {
    return {};
  }
  return keywords;
}

bool call_db(const char* function, py::Ref positional, py::Ref keywords) {
  // An empty argument means its construction already failed with an exception set, which is passed
  // on as false.
  if (!positional || !keywords) return false;
  py::Ref db = py::Ref::steal(PyImport_ImportModule("vexa.db"));
  if (!db) return false;
  py::Ref callable = py::Ref::steal(PyObject_GetAttrString(db.get(), function));
  if (!callable) return false;
  py::Ref result = py::Ref::steal(PyObject_Call(callable.get(), positional.get(), keywords.get()));
  // The call's return value is discarded; only whether it raised counts.
  return bool(result);
}

// Moves the payloads out of `prepared`, so each PreparedTrace can feed this only once.
std::vector<container::ThreadRecord> thread_records(PreparedTrace& prepared) {
  std::vector<container::ThreadRecord> records;
  records.reserve(prepared.threads.size());
  for (auto& [token, payload] : prepared.threads) records.push_back({token, std::move(payload)});
  return records;
}

}  // namespace

bool save_v3_container_bytes(std::string_view trace_id, std::span<const uint8_t> bytes,
                             const std::string& db_path, uint64_t timeout) {
  py::Ref data = py::Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), Py_ssize_t(bytes.size())));
  if (!data) return false;
  // The container goes in a one-element tuple, as a single chunk.
  py::Ref positional = py::Ref::steal(
      Py_BuildValue("(s#(O))", trace_id.data(), Py_ssize_t(trace_id.size()), data.get()));
  return call_db("save_v3_trace_chunks", std::move(positional), db_call_keywords(db_path, timeout, false));
}

bool save_trace_metadata(std::string_view trace_id, const std::string& db_path, uint64_t timeout) {
  py::Ref positional = py::Ref::steal(Py_BuildValue("(s#)", trace_id.data(), Py_ssize_t(trace_id.size())));
  return call_db("_save_trace_metadata", std::move(positional), db_call_keywords(db_path, timeout, true));
}

bool finish_streamed_capture(container::TraceCapture& capture, ThreadStores& stores, PreparedTrace prepared) {
  IoStatus status;
  {
    BlockingRegion unlocked;  // the interpreter lock is released from here on
    std::vector<container::ThreadLayout> layouts;
    layouts.reserve(stores.size());
    // Stops at the first store whose layout fails, and the capture is then left unfinished.
    for (auto& [key, store] : stores) {
      auto layout = store.layout();
      if (!layout) {
        status = io_fail(std::move(layout.error()));
        break;
      }
      layouts.push_back(std::move(*layout));
    }
    // Runs only if every layout succeeded. `prepared` is a by-value parameter, so its records and
    // metadata can be moved into the capture.
    if (status) status = capture.finish(thread_records(prepared), std::move(prepared.metadata), std::move(layouts));
  }
  // The error is raised only after the region ends, because raising needs the interpreter lock.
  if (!status) {
    py::raise_io_error(status.error());
    return false;
  }
  return true;
}

std::optional<container::Bytes> build_trace_bytes(std::string_view trace_id, double start_time,
                                                  const ThreadStores& stores,
                                                  const std::map<std::string, uint32_t>& tokens,
                                                  std::span<const container::PublishedValue> values,
                                                  const PreparedTrace& prepared) {
  std::vector<container::NamedStore> named;
  named.reserve(stores.size());
  for (const auto& [key, store] : stores) named.push_back({key, &store});
  // Keys, tokens and records are copied before the lock is released, so the build touches no
  // Python objects. Payloads are copied here because `prepared` is const.
  const std::unordered_map<std::string, uint32_t> token_map(tokens.begin(), tokens.end());
  std::vector<container::ThreadRecord> records;
  for (const auto& [token, payload] : prepared.threads) records.push_back({token, payload});
  IoResult<container::Bytes> bytes;
  {
    BlockingRegion unlocked;
    bytes = container::build_container_bytes(trace_id, start_time, named, token_map, values, records,
                                             prepared.metadata);
  }
  if (!bytes) {
    py::raise_io_error(bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

bool log_failed_save_if_os_error(std::string_view trace_id) {
  // For anything other than OSError or its subclasses, returns false with the exception still
  // pending.
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
  py::Ref error = py::fetch_exception();
  py::Ref text = py::Ref::steal(PyObject_Str(error.get()));
  const char* type_name = _PyType_Name(Py_TYPE(error.get()));
  // For trace abc failing with PermissionError "denied", the message reads "Failed to save trace
  // abc to file: PermissionError: denied".
  std::string message = "Failed to save trace " + std::string(trace_id) + " to file: " + type_name;
  if (text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 != nullptr) message += ": " + std::string(utf8, size_t(size));
  }
  // The exception is cleared before logging, so the warning runs with no error pending; a failure
  // to build its arguments is cleared as well.
  PyErr_Clear();
  py::Ref args = py::Ref::steal(Py_BuildValue("(s#)", message.data(), Py_ssize_t(message.size())));
  if (args) {
    error_reporting::log_warning(args.get(), nullptr);
  } else {
    PyErr_Clear();
  }
  return true;
}

bool save_v3_trace_from_parts(const TraceDescription& description,
                              const std::map<std::string, ThreadInfo>& threads,
                              const std::map<std::string, uint32_t>& tokens, ThreadStores& stores,
                              std::span<const container::PublishedValue> values, const std::string& db_path,
                              uint64_t timeout, bool* written) {
  // `written` starts false, so every early return reports nothing written.
  if (written != nullptr) *written = false;
  auto prepared = prepare_v3_trace_from_parts(description, threads, tokens);
  if (!prepared) return false;
  auto capture = container::TraceCapture::for_trace(db_path, description.trace_id, description.start_time);
  IoStatus status;
  {
    BlockingRegion unlocked;
    for (const auto& value : values) {
      // Each published value is copied into shared bytes owned by the capture.
      auto copy = std::make_shared<const container::Bytes>(value.bytes.begin(), value.bytes.end());
      status = capture->publish_value(value.value_id, std::move(copy));
      if (!status) break;
    }
    std::vector<container::ThreadLayout> layouts;
    for (auto& [key, store] : stores) {
      // A failed publish skips every store.
      if (!status) break;
      // Each store's frames are re-appended into a new store bound to the fresh capture under the
      // same thread token; scratch is the reused read buffer.
      container::FrameStore copy(capture, store.thread_token());
      container::Bytes scratch;
      for (uint64_t i = 0; i < store.len() && status; ++i) {
        auto record = store.frame(i, scratch);
        if (!record) {
          status = io_fail(std::move(record.error()));
          break;
        }
        auto appended = copy.append_serialized(*record);
        if (!appended) status = io_fail(std::move(appended.error()));
      }
      if (!status) break;
      auto layout = copy.layout();
      if (!layout) {
        status = io_fail(std::move(layout.error()));
        break;
      }
      layouts.push_back(std::move(*layout));
    }
    if (status) status = capture->finish(thread_records(*prepared), std::move(prepared->metadata), std::move(layouts));
  }
  if (!status) {
    py::raise_io_error(status.error());
    // Raises the I/O error, then applies the OSError rule: an OSError is logged and the trace
    // skipped with true, while anything else gives false.
    return log_failed_save_if_os_error(description.trace_id);
  }
  // `written` is set before registration, so it reports the container as written even if the
  // metadata call fails.
  if (written != nullptr) *written = true;
  return save_trace_metadata(description.trace_id, db_path, timeout);
}

bool save_segment_link(std::string_view segment_id, std::string_view parent_id, const std::string& db_path,
                       uint64_t timeout) {
  py::Ref positional = py::Ref::steal(Py_BuildValue("(s#s#)", segment_id.data(), Py_ssize_t(segment_id.size()),
                                                    parent_id.data(), Py_ssize_t(parent_id.size())));
  py::Ref keywords = db_call_keywords(db_path, timeout, false);
  // The segment link call gets no ignore_errors keyword; a failure to remove it returns false with
  // the exception set.
  if (keywords && PyDict_DelItemString(keywords.get(), "ignore_errors") < 0) return false;
  return call_db("_save_segment_link", std::move(positional), std::move(keywords));
}

}  // namespace vexa
