// Test access to thread keys and the trace metadata records.
#include <Python.h>

#include "container/trace_metadata.h"
#include "python/args.h"
#include "python/errors.h"
#include "records/thread_key.h"
#include "runtime/config.h"
#include "testing/registry.h"

namespace vexa::testing {
namespace {

// Gives the thread object's key as get_thread_id builds it. The str is made from an explicit size,
// so it is not cut short at a zero byte, and a false result from get_thread_id comes back to
// Python as null.
PyObject* thread_key(PyObject*, PyObject* thread) {
  std::string key;
  if (!get_thread_id(thread, key)) return nullptr;
  return PyUnicode_FromStringAndSize(key.data(), Py_ssize_t(key.size()));
}

// None leaves `out` as it was, so an unset field stays empty. A non-str raises TypeError. `out` is
// assigned only after the UTF-8 conversion succeeds, so a failure never leaves half-set text.
bool optional_text(PyObject* value, std::optional<std::string>& out) {
  if (value == Py_None) return true;
  std::string text;
  if (!PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "expected str or None");
    return false;
  }
  if (!py::str_to_utf8(value, text)) return false;
  out = std::move(text);
  return true;
}

// prepare_trace(trace_id, name, thread_key, start, root, source, config, use_monitoring,
//               frames_of_interest, threads, tokens) -> (metadata bytes, [(token, bytes)])
PyObject* prepare_trace(PyObject*, PyObject* args) {
  return py::entry_point([&]() -> PyObject* {
    const char* trace_id;
    PyObject *name, *key, *root, *config_dict, *frames, *threads, *tokens;
    const char* source;
    double start;
    int use_monitoring;
    // Eleven positional arguments. trace_id and source go through "s", so they must be str without
    // embedded NULs. name, thread_key and root may be any object and are checked below.
    // use_monitoring is taken by truthiness. frames must be a list, and threads and tokens must be
    // dicts.
    if (!PyArg_ParseTuple(args, "sOOdOsO!pO!O!O!", &trace_id, &name, &key, &start, &root, &source,
                          &PyDict_Type, &config_dict, &use_monitoring, &PyList_Type, &frames,
                          &PyDict_Type, &threads, &PyDict_Type, &tokens)) {
      return nullptr;
    }
    // The config is parsed before the description is filled. `d.config` points into this local,
    // which lives until the lambda returns, so the pointer stays valid through
    // prepare_v3_trace_from_parts.
    auto config = Config::from_dict(config_dict);
    if (!config) return nullptr;
    TraceDescription d;
    d.trace_id = trace_id;
    d.start_time = start;
    d.source = source;
    d.config = &*config;
    d.use_monitoring = use_monitoring != 0;
    // Each of the three is either None, which leaves its optional empty, or a str.
    if (!optional_text(name, d.trace_name) || !optional_text(key, d.current_thread_key) ||
        !optional_text(root, d.root_trace_id)) {
      return nullptr;
    }
    // Each frame of interest must be a bytes object, and its contents are copied into the
    // description. The first element that is not bytes fails the whole call.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(frames); ++i) {
      char* data;
      Py_ssize_t size;
      if (PyBytes_AsStringAndSize(PyList_GET_ITEM(frames, i), &data, &size) < 0) return nullptr;
      d.frames_of_interest.emplace_back(data, data + size);
    }
    std::map<std::string, ThreadInfo> thread_map;
    std::map<std::string, uint32_t> token_map;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    // Thread keys are converted to UTF-8 and each value is turned into a ThreadInfo. A dict cannot
    // hold duplicate keys, so emplace never drops an entry.
    while (PyDict_Next(threads, &pos, &k, &v)) {
      std::string text;
      if (!py::str_to_utf8(k, text)) return nullptr;
      thread_map.emplace(std::move(text), ThreadInfo::of(v));
    }
    pos = 0;
    while (PyDict_Next(tokens, &pos, &k, &v)) {
      std::string text;
      if (!py::str_to_utf8(k, text)) return nullptr;
      // Token values are read as unsigned integers and narrowed to 32 bits before being stored
      // under their key.
      token_map.emplace(std::move(text), uint32_t(PyLong_AsUnsignedLong(v)));
    }
    auto prepared = prepare_v3_trace_from_parts(d, thread_map, token_map);
    if (!prepared) return nullptr;
    py::Ref records = py::Ref::steal(PyList_New(0));
    for (const auto& [token, payload] : prepared->threads) {
      // Each prepared thread becomes a (token, payload bytes) pair, with the token formatted as an
      // unsigned int.
      py::Ref item = py::Ref::steal(Py_BuildValue("(Iy#)", token, payload.data(), Py_ssize_t(payload.size())));
      if (!item || PyList_Append(records.get(), item.get()) < 0) return nullptr;
    }
    // The result is the metadata bytes followed by the list of per-thread records.
    return Py_BuildValue("(y#O)", prepared->metadata.data(), Py_ssize_t(prepared->metadata.size()),
                         records.get());
  });
}

PyMethodDef kMethods[] = {
    {"thread_key", thread_key, METH_O, nullptr},
    {"prepare_trace", prepare_trace, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Constructed during static initialisation, so this table is queued before the testing module is
// imported.
TestingFunctions registration(kMethods);

}  // namespace
}  // namespace vexa::testing

// Frame records written on demand for the calling frame's caller.
#include "core/ids/frame_id.h"
#include "records/frame_writer.h"
#include "records/interpreter_frame.h"
#include "values/serializer_state.h"

namespace vexa::testing {
namespace {

// frame_record(frame, event, value_kind, value, without_values, omit_return_locals) -> bytes
// value_kind: 0 none, 1 argument, 2 exception; event: 0..5 as the monitoring events.
PyObject* frame_record(PyObject*, PyObject* args) {
  return py::entry_point([&]() -> PyObject* {
    PyObject* frame;
    int event, value_kind, without_values, omit_return_locals;
    PyObject* value;
    // The frame argument must be a real frame object. event and value_kind are plain ints cast
    // straight to EventKind and ValueKind. The two flags are taken by truthiness.
    if (!PyArg_ParseTuple(args, "O!iiOpp", &PyFrame_Type, &frame, &event, &value_kind, &value,
                          &without_values, &omit_return_locals)) {
      return nullptr;
    }
    auto serializer = SerializerState::get();
    if (!serializer) return nullptr;
    // A fresh path cache is created for each call, so no path state carries over from one record
    // to the next.
    auto cache = FramePathCache::create();
    if (!cache) return nullptr;
    // PyFrame_GetCode returns a new reference, hence the steal. The record needs co_name as UTF-8
    // text.
    py::Ref code = py::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame))));
    py::Ref name = py::Ref::steal(PyObject_GetAttrString(code.get(), "co_name"));
    std::string co_name;
    if (!name || !py::str_to_utf8(name.get(), co_name)) return nullptr;
    // The call site starts empty, and anything the writer stores in it is discarded when the call
    // returns.
    std::optional<UserCodeCallSite> site;
    FrameRecordInput input;
    input.frame = EventFrame::of_object(frame);
    input.serializer = serializer.get();
    input.path_cache = &*cache;
    input.call_site = &site;
    input.value_kind = ValueKind(value_kind);
    input.value = value;
    input.event = EventKind(event);
    input.co_name = co_name;
    // A new id is generated on every call, so two records of the same frame carry different frame
    // ids.
    input.frame_id = FrameId::generate();
    input.omit_return_locals = omit_return_locals != 0;
    // 64u << 20 is 67,108,864 bytes, a 64 MiB cap on serialised value bytes.
    input.max_value_bytes = 64u << 20;
    msgpack::Bytes out;
    // without_values selects the writer that leaves out argument, local and return values.
    // Otherwise the full serializer path runs.
    const bool ok = without_values ? write_frame_without_values(out, input)
                                   : write_frame_with_serializer_inner(out, input);
    if (!ok) return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), Py_ssize_t(out.size()));
  });
}

// interpreter_frames_supported() -> whether events read interpreter frames
// (the layout check, run now if it has not run yet).
PyObject* interpreter_frames_supported(PyObject*, PyObject*) {
  return PyBool_FromLong(interpreter_frames::supported());
}

PyMethodDef kFrameRecordMethods[] = {
    {"frame_record", frame_record, METH_VARARGS, nullptr},
    {"interpreter_frames_supported", interpreter_frames_supported, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// This second table registers separately, and the module adds its functions alongside those above.
TestingFunctions frame_record_registration(kFrameRecordMethods);

}  // namespace
}  // namespace vexa::testing
