// Test access to saving a set of frame stores as a trace of its own.
#include <Python.h>

#include "container/trace_persistence.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/ref.h"
#include "runtime/config.h"
#include "testing/registry.h"

namespace vexa::testing {
namespace {

// save_trace_from_parts(db_path, trace_id, start, root_trace_id, threads, thread_objects) -> None
// threads: [(key, token, [record bytes])]; thread_objects: {key: threading.Thread}.
PyObject* save_trace_from_parts(PyObject*, PyObject* args) {
  // Lets tests save hand-made frame stores as a trace through save_v3_trace_from_parts. The one
  // entry point parses its arguments and builds a default Config from an empty dict. It then fills
  // one FrameStore per thread tuple through an in-memory TraceCapture and maps the thread_objects
  // dict through ThreadInfo::of. Finally it passes all of this, with the trace description, to the
  // save.
  return py::entry_point([&]() -> PyObject* {
    const char *db_path, *trace_id, *root;
    double start;
    PyObject *threads, *objects;
    // O! requires thread_objects to be a dict and raises TypeError otherwise.
    if (!PyArg_ParseTuple(args, "ssdsOO!", &db_path, &trace_id, &start, &root, &threads, &PyDict_Type, &objects)) {
      return nullptr;
    }
    py::Ref empty = py::Ref::steal(PyDict_New());
    auto config = Config::from_dict(empty.get());
    if (!config) return nullptr;
    TraceDescription description;
    description.trace_id = trace_id;
    description.start_time = start;
    description.root_trace_id = root;
    description.source = "test";
    // The description points at config, which lives until the save below has returned.
    description.config = &*config;

    // The stores are filled through a capture of their own, as a tracer's are.
    auto capture = container::TraceCapture::for_trace(db_path, trace_id, start);
    capture->keep_in_memory();
    ThreadStores stores;
    std::map<std::string, uint32_t> tokens;
    py::Ref items = py::Ref::steal(PySequence_Fast(threads, "threads must be a sequence"));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      const char* key;
      unsigned int token;
      PyObject* records;
      if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "sIO", &key, &token, &records)) return nullptr;
      container::FrameStore store(capture, token);
      py::Ref list = py::Ref::steal(PySequence_Fast(records, "records must be a sequence"));
      if (!list) return nullptr;
      for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(list.get()); ++k) {
        char* data;
        Py_ssize_t size;
        if (PyBytes_AsStringAndSize(PySequence_Fast_GET_ITEM(list.get(), k), &data, &size) < 0) return nullptr;
        // Each record is appended in its list order, and the first failed append becomes a Python
        // IO error.
        auto appended = store.append_serialized({reinterpret_cast<uint8_t*>(data), size_t(size)});
        if (!appended) {
          py::raise_io_error(appended.error());
          return nullptr;
        }
      }
      // A repeated key keeps the later token in tokens, while both stores are appended.
      tokens[key] = token;
      stores.emplace_back(key, std::move(store));
    }
    std::map<std::string, ThreadInfo> thread_map;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(objects, &pos, &k, &v)) thread_map.emplace(PyUnicode_AsUTF8(k), ThreadInfo::of(v));
    // A false return from the save is passed on as NULL.
    if (!save_v3_trace_from_parts(description, thread_map, tokens, stores, {}, db_path, 5)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyMethodDef kMethods[] = {
    {"save_trace_from_parts", save_trace_from_parts, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TestingFunctions registration(kMethods);

}  // namespace
}  // namespace vexa::testing
