// Test-only access to the container writer: build containers in memory or
// stream them through the real writer thread, reorder a thread's records
// with drain/insert, and produce a genuine circuit-breaker prefix, so that the
// Python reader is tested against what the core writes.
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/container/container_bytes.h"
#include "core/container/frame_store.h"
#include "core/container/trace_capture.h"
#include "python/errors.h"
#include "python/ref.h"
#include "testing/registry.h"

namespace vexa::testing {
namespace {

using container::Bytes;

// Turns Python lists of per-thread records, published values, thread records and metadata into
// container writer inputs, where each ThreadInput carries one thread's key, token and record
// bytes. parse_input converts every argument while the GIL is held. Each entry point then releases
// the GIL and drives TraceCapture and FrameStore. build_container assembles bytes in memory, and
// write_container_file streams through the writer and can move a record range within a thread.
// write_stalled_prefix holds the writer behind a counting gate while records keep arriving. Native
// IoError failures become Python exceptions through raise.
struct ThreadInput {
  std::string key;
  uint32_t token = 0;
  std::vector<Bytes> records;
};

// Everything a container needs, held in C++ types so it can be read while the GIL is released;
// values and thread_records are (number, bytes) pairs kept in separate vectors.
struct ContainerInput {
  std::vector<ThreadInput> threads;
  std::vector<std::pair<uint32_t, Bytes>> values;
  std::vector<container::ThreadRecord> thread_records;
  Bytes metadata;
};

// Fills out from a bytes object; any other type makes PyBytes_AsStringAndSize fail with its
// TypeError, and false is returned.
bool bytes_of(PyObject* object, Bytes& out) {
  char* data;
  Py_ssize_t size;
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return false;
  out.assign(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + size);
  return true;
}

bool u32_of(PyObject* object, uint32_t& out) {
  const unsigned long value = PyLong_AsUnsignedLong(object);
  // -1 as unsigned long is both the error marker and a valid number, so PyErr_Occurred tells the
  // two apart.
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  // Where unsigned long is wider than 32 bits the range is checked here, e.g. 4294967296 raises
  // OverflowError.
  if (value > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value does not fit 32 bits");
    return false;
  }
  out = uint32_t(value);
  return true;
}

// threads: [(key, token, [record bytes])], values: [(id, bytes)],
// thread_records: [(token, bytes)], metadata: bytes.
bool parse_input(PyObject* threads, PyObject* values, PyObject* thread_records, PyObject* metadata,
                 ContainerInput& in) {
  py::Ref seq = py::Ref::steal(PySequence_Fast(threads, "threads must be a sequence"));
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* key;
    PyObject* token;
    PyObject* records;
    // U requires the key to be a str; the token and the records are checked by u32_of and
    // PySequence_Fast below.
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), i), "UOO", &key, &token, &records)) return false;
    ThreadInput thread;
    thread.key = PyUnicode_AsUTF8(key);
    if (!u32_of(token, thread.token)) return false;
    py::Ref items = py::Ref::steal(PySequence_Fast(records, "records must be a sequence"));
    if (!items) return false;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(items.get()); ++k) {
      if (!bytes_of(PySequence_Fast_GET_ITEM(items.get(), k), thread.records.emplace_back())) return false;
    }
    in.threads.push_back(std::move(thread));
  }
  // values and thread_records share one parsing loop, and the flag only picks which vector
  // receives each (number, bytes) pair.
  for (auto [object, is_value] : {std::pair{values, true}, std::pair{thread_records, false}}) {
    py::Ref pairs = py::Ref::steal(PySequence_Fast(object, "expected a sequence of (int, bytes)"));
    if (!pairs) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(pairs.get()); ++i) {
      PyObject* number;
      PyObject* payload;
      if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(pairs.get(), i), "OS", &number, &payload)) return false;
      uint32_t n;
      Bytes b;
      if (!u32_of(number, n) || !bytes_of(payload, b)) return false;
      if (is_value) {
        in.values.emplace_back(n, std::move(b));
      } else {
        in.thread_records.push_back({n, std::move(b)});
      }
    }
  }
  return bytes_of(metadata, in.metadata);
}

// Sets the Python exception for error and returns NULL so callers can return it directly.
PyObject* raise(const IoError& error) {
  py::raise_io_error(error);
  return nullptr;
}

PyObject* build_container(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::entry_point([&]() -> PyObject* {
    static const char* names[] = {"trace_id", "timestamp", "threads", "values", "thread_records", "metadata", nullptr};
    const char* trace_id;
    double timestamp;
    PyObject *threads, *values, *thread_records, *metadata;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sdOOOS", const_cast<char**>(names), &trace_id, &timestamp,
                                     &threads, &values, &thread_records, &metadata)) {
      return nullptr;
    }
    ContainerInput in;
    // All parsing happens before the GIL is released, since Python objects must not be touched
    // once it is.
    if (!parse_input(threads, values, thread_records, metadata, in)) return nullptr;
    IoResult<Bytes> built = io_fail(IoError::other("the container build did not run"));
    Py_BEGIN_ALLOW_THREADS
    auto capture = container::TraceCapture::for_trace("unused/db", trace_id, timestamp);
    capture->keep_in_memory();
    std::vector<container::FrameStore> stores;
    std::unordered_map<std::string, uint32_t> tokens;
    for (auto& thread : in.threads) {
      // Stores are made in thread order, and append results are ignored here.
      auto& store = stores.emplace_back(capture, thread.token);
      for (auto& record : thread.records) (void)store.append_serialized(record);
      // With a repeated key the map keeps the later token, while both stores still go into named.
      tokens[thread.key] = thread.token;
    }
    std::vector<container::NamedStore> named;
    // Pointers into stores are taken only after the filling loop, because growth of the vector
    // during emplace_back would move the stores.
    for (size_t i = 0; i < stores.size(); ++i) named.push_back({in.threads[i].key, &stores[i]});
    std::vector<container::PublishedValue> published;
    for (auto& [id, bytes] : in.values) published.push_back({id, bytes});
    // build_container_bytes gets the stores by key, the key-to-token map, the values, the thread
    // records and the metadata; its result is checked only once the GIL is back.
    built = container::build_container_bytes(trace_id, timestamp, named, tokens, published, in.thread_records,
                                             in.metadata);
    Py_END_ALLOW_THREADS
    if (!built) return raise(built.error());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(built->data()), Py_ssize_t(built->size()));
  });
}

PyObject* write_container_file(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::entry_point([&]() -> PyObject* {
    static const char* names[] = {"db_path",        "trace_id", "timestamp",      "threads", "values",
                                  "thread_records", "metadata", "seal_threshold", "move",    nullptr};
    const char* db_path;
    const char* trace_id;
    double timestamp;
    PyObject *threads, *values, *thread_records, *metadata;
    // seal_threshold defaults to kArenaSealThreshold, and first, end and at stay -1 unless the
    // optional move tuple is given, which is what keeps the move step off.
    Py_ssize_t seal_threshold = Py_ssize_t(container::kArenaSealThreshold);
    Py_ssize_t first = -1, end = -1, at = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ssdOOOS|n(nnn)", const_cast<char**>(names), &db_path, &trace_id,
                                     &timestamp, &threads, &values, &thread_records, &metadata, &seal_threshold,
                                     &first, &end, &at)) {
      return nullptr;
    }
    ContainerInput in;
    if (!parse_input(threads, values, thread_records, metadata, in)) return nullptr;
    IoStatus status;
    std::string final_path;
    Py_BEGIN_ALLOW_THREADS
    auto capture = container::TraceCapture::for_trace(db_path, trace_id, timestamp);
    // The final path is taken from the capture before any write and is what a success returns.
    final_path = capture->final_path();
    // The writes run in a lambda so each early return still leaves through Py_END_ALLOW_THREADS; a
    // return between the macros would skip restoring the thread state.
    status = [&]() -> IoStatus {
      for (auto& [id, bytes] : in.values) {
        if (auto s = capture->publish_value(id, std::make_shared<const Bytes>(bytes)); !s) return s;
      }
      std::vector<container::ThreadLayout> layouts;
      for (auto& thread : in.threads) {
        container::FrameStore store(capture, thread.token, size_t(seal_threshold));
        for (auto& record : thread.records) {
          if (auto s = store.append_serialized(record); !s) return io_fail(s.error());
        }
        if (first >= 0) {
          // Records [first, end) move to `at`: the index's spans then differ from chunk order.
          auto drained = store.drain(uint64_t(first), uint64_t(end));
          if (!drained) return io_fail(drained.error());
          // For move=(1, 3, 0), records 1 and 2 are drained and then inserted again at position 0.
          if (auto s = store.insert_store(uint64_t(at), std::move(*drained)); !s) return s;
        }
        auto layout = store.layout();
        if (!layout) return io_fail(layout.error());
        layouts.push_back(std::move(*layout));
      }
      // finish receives the thread records, the metadata and every layout by move, so in is spent
      // after this call.
      return capture->finish(std::move(in.thread_records), std::move(in.metadata), std::move(layouts));
    }();
    Py_END_ALLOW_THREADS
    if (!status) return raise(status.error());
    return PyUnicode_FromStringAndSize(final_path.data(), Py_ssize_t(final_path.size()));
  });
}

// Streams records through a writer that stalls after `chunks_through` chunks,
// until the circuit breaker opens. Returns (error text, recovered prefix path or None).
PyObject* write_stalled_prefix(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::entry_point([&]() -> PyObject* {
    static const char* names[] = {"db_path", "trace_id", "record", "chunks_through", "values", nullptr};
    const char* db_path;
    const char* trace_id;
    PyObject* record_object;
    int chunks_through;
    PyObject* values = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ssSi|O", const_cast<char**>(names), &db_path, &trace_id,
                                     &record_object, &chunks_through, &values)) {
      return nullptr;
    }
    Bytes record;
    if (!bytes_of(record_object, record)) return nullptr;
    ContainerInput in;
    py::Ref empty = py::Ref::steal(PyList_New(0));
    py::Ref no_metadata = py::Ref::steal(PyBytes_FromStringAndSize("", 0));
    // parse_input is reused with empty threads, empty thread records and empty metadata, so only
    // values are converted.
    if (!empty || !no_metadata ||
        !parse_input(empty.get(), values ? values : empty.get(), empty.get(), no_metadata.get(), in)) {
      return nullptr;
    }
    // Gate counts writer commands: the hook lets passed grow up to allowed and then blocks until
    // allowed rises.
    struct Gate {
      std::mutex mutex;
      std::condition_variable cv;
      int allowed;
      int passed = 0;
    };
    auto gate = std::make_shared<Gate>();
    // allowed is chunks_through plus the number of values, e.g. 2 + 1 = 3 admitted calls before
    // the hook blocks.
    gate->allowed = chunks_through + int(in.values.size());
    IoError error;
    std::optional<std::string> prefix;
    Py_BEGIN_ALLOW_THREADS
    auto runtime = container::WriterRuntime::create({.stall_timeout = std::chrono::milliseconds(200),
                                                     .resident_budget = 256 * 1024,
                                                     .before_writer_command = [gate] {
                                                       std::unique_lock lock(gate->mutex);
                                                       // The hook waits while passed has reached allowed,
                                                       // then counts itself and wakes the appending loop
                                                       // that waits on the same condition variable.
                                                       gate->cv.wait(lock, [&] { return gate->passed < gate->allowed; });
                                                       ++gate->passed;
                                                       gate->cv.notify_all();
                                                     }});
    auto capture = container::TraceCapture::for_trace(db_path, trace_id, 2.0, runtime);
    for (auto& [id, bytes] : in.values) (void)capture->publish_value(id, std::make_shared<const Bytes>(bytes));
    container::FrameStore store(capture, 1, 16 * 1024);
    // Records are appended until an append fails or 100000 have gone in, and the first failure's
    // error is kept for the result.
    for (int i = 0; i < 100000; ++i) {
      auto appended = store.append_serialized(record);
      if (!appended) {
        error = appended.error();
        break;
      }
      // Once the store has chunks_through spans, appending pauses until the hook has admitted
      // every allowed call; after that the wait returns at once.
      if (store.spans().size() == size_t(chunks_through)) {
        // Let the writer store what it may before the queue fills.
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->passed >= gate->allowed; });
      }
    }
    // The prefix path is read while the gate is still closed.
    prefix = capture->recovered_prefix_path();
    {
      std::lock_guard lock(gate->mutex);
      // Raising allowed to INT32_MAX releases the writer for good, and the loop below polls every
      // millisecond until its thread has exited.
      gate->allowed = INT32_MAX;
      gate->cv.notify_all();
    }
    while (capture->writer_thread_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
    py::Ref text = py::Ref::steal(PyUnicode_FromStringAndSize(error.message.data(), Py_ssize_t(error.message.size())));
    py::Ref path = prefix ? py::Ref::steal(PyUnicode_FromStringAndSize(prefix->data(), Py_ssize_t(prefix->size())))
                          : py::Ref::none();
    if (!text || !path) return nullptr;
    return PyTuple_Pack(2, text.get(), path.get());
  });
}

// The cast through void (*)() lets the three-argument keyword functions sit in PyCFunction slots,
// and METH_KEYWORDS makes Python call them with kwargs.
PyMethodDef kFunctions[] = {
    {"build_container", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_container)),
     METH_VARARGS | METH_KEYWORDS,
     "build_container(trace_id, timestamp, threads, values, thread_records, metadata)\n--\n\n"
     "Container bytes built in memory from [(thread key, token, [records])]."},
    {"write_container_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_container_file)),
     METH_VARARGS | METH_KEYWORDS,
     "write_container_file(db_path, trace_id, timestamp, threads, values, thread_records, metadata, "
     "seal_threshold=524288, move=None)\n--\n\n"
     "Streams a container through the writer thread; returns its final path."},
    {"write_stalled_prefix", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_stalled_prefix)),
     METH_VARARGS | METH_KEYWORDS,
     "write_stalled_prefix(db_path, trace_id, record, chunks_through, values=())\n--\n\n"
     "Stalls the writer until the circuit breaker opens; returns (error text, prefix path or None)."},
    {nullptr, nullptr, 0, nullptr},
};

TestingFunctions registration(kFunctions);

}  // namespace
}  // namespace vexa::testing
