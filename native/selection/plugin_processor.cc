/*
 * Implements `PluginProcessor`: the path check, the event filter, the host predicate call and
 * record building. `process` builds a dict with frame id, timestamp, call site, type and optional
 * subtype, then merges the mapping from the host's "process" callable over it. It encodes the
 * result with the shared serializer under the size cap, labelled with the final "type". Plugin
 * frame ids link entry and exit events: an entry event stores a fresh id under the frame object's
 * address, and an exit event reads it back.
 */
#include "selection/plugin_processor.h"

#include <cstring>

#include "core/ids/clock.h"
#include "core/ids/frame_id.h"
#include "core/invariant.h"
#include "python/args.h"
#include "python/gil.h"
#include "records/code_lines.h"

namespace vexa {
namespace {

py::Ref new_text(std::string_view text) {
  return py::Ref::steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
}

// Stores a fixed key; with text keys this cannot fail short of memory.
bool set_item(PyObject* dict, const char* key, const py::Ref& value) {
  // A null value means its constructor already failed with an exception set. A MemoryError is
  // passed on; any other failure to store a text key is an invariant failure.
  if (!value) return false;
  if (PyDict_SetItemString(dict, key, value.get()) < 0) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    PyErr_Clear();
    fail_invariant("a string is always a valid dict key");
  }
  return true;
}

// NumPy's bool scalar answers like a bool without being one.
bool is_numpy_bool(PyObject* value) {
  // Compares type names, so NumPy is never imported; both spellings of the name are accepted.
  const char* name = Py_TYPE(value)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// The caller of the record's frame on the recorded call stack: the top entry,
// unless it carries the record's own frame id, then the one below it.
bool user_code_call_site(PyObject* call_stack, std::string_view frame_id, py::Ref& out) {
  // `out` starts as None. A missing or non-list stack, a malformed entry or a non-str id all leave
  // None and return true.
  out = py::Ref::none();
  if (call_stack == nullptr || !PyList_Check(call_stack)) return true;
  PyObject* caller = nullptr;
  PyObject* caller_id = nullptr;
  // At most the top two entries are read. In the stack `[(f0,"a"),(f1,"b"),(f2,"c")]`, frame id
  // "c" skips the top and picks f1 with "b"; frame id "x" picks f2. If both ids equal `frame_id`,
  // the site stays None.
  for (Py_ssize_t i = PyList_GET_SIZE(call_stack) - 1, looked = 0; i >= 0 && looked < 2; --i, ++looked) {
    PyObject* entry = PyList_GET_ITEM(call_stack, i);
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) return true;
    PyObject* id = PyTuple_GET_ITEM(entry, 1);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(id) ? PyUnicode_AsUTF8AndSize(id, &size) : nullptr;
    // A str whose UTF-8 conversion fails is an error; an id that is not a str just gives no call
    // site.
    if (text == nullptr) {
      if (PyErr_Occurred()) return false;
      return true;
    }
    if (std::string_view(text, size_t(size)) == frame_id) continue;
    caller = PyTuple_GET_ITEM(entry, 0);
    caller_id = id;
    break;
  }
  if (caller == nullptr) return true;
  if (Py_TYPE(caller) != &PyFrame_Type) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyFrame'", Py_TYPE(caller)->tp_name);
    return false;
  }
  std::optional<int32_t> line;
  // A frame without a line number gives `"line_number": None`.
  if (!frame_line_number_i32_with(reinterpret_cast<PyFrameObject*>(caller), nullptr, line)) return false;
  py::Ref site = py::Ref::steal(PyDict_New());
  if (!site) return false;
  if (!set_item(site.get(), "call_frame_id", py::Ref::borrow(caller_id)) ||
      !set_item(site.get(), "line_number", line ? py::Ref::steal(PyLong_FromLong(*line)) : py::Ref::none())) {
    return false;
  }
  out = std::move(site);
  return true;
}

}  // namespace

PluginProcessor::PluginProcessor(Options options)
    : options_(std::move(options)), fragment_finder_(options_.path_fragment) {}

// A shorter name is refused without a search. For example, the fragment "pkg/views/" against
// "a.py" returns false directly.
bool PluginProcessor::applies_to(std::string_view filename) const {
  return filename.size() >= options_.path_fragment.size() && fragment_finder_.matches(filename);
}

bool PluginProcessor::accepts(EventKind kind) const {
  // Names are compared with `event_name(kind)`, so configured names must match those strings
  // exactly.
  if (!options_.events) return true;
  const std::string_view name = event_name(kind);
  for (const auto& accepted : *options_.events) {
    if (accepted == name) return true;
  }
  return false;
}

int PluginProcessor::matches_event(PyObject* frame, EventKind kind, PyObject* argument) const {
  // Without a predicate every event matches. The predicate is called as `(frame, event name,
  // argument, context)`.
  if (!options_.matches) return 1;
  const std::string_view name = event_name(kind);
  py::Ref result = py::Ref::steal(PyObject_CallFunction(options_.matches.get(), "Os#OO", frame, name.data(),
                                                        Py_ssize_t(name.size()), argument,
                                                        options_.context.get()));
  if (!result) return -1;
  // Only a bool or a NumPy bool is accepted; an int such as 1 raises TypeError. A failing
  // `PyObject_IsTrue` gives -1.
  if (PyBool_Check(result.get())) return result.get() == Py_True;
  if (is_numpy_bool(result.get())) return PyObject_IsTrue(result.get());
  PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyBool'", Py_TYPE(result.get())->tp_name);
  return -1;
}

std::string PluginProcessor::plugin_frame_id(PyObject* frame, EventKind kind) const {
  const auto key = reinterpret_cast<uintptr_t>(frame);
  // An exit event whose frame has no stored id gets a fresh id, linked to no entry.
  if (is_exit(kind)) {
    // The map is shared by every thread that uses this processor, so every access goes through the
    // mutex.
    auto lock = py::lock_releasing_gil(frame_ids_mutex_);
    if (auto found = frame_ids_.find(key); found != frame_ids_.end()) return found->second;
    return std::string(FrameId::generate().view());
  }
  // The id is generated before the lock, which then covers only the map write.
  std::string id(FrameId::generate().view());
  auto lock = py::lock_releasing_gil(frame_ids_mutex_);
  frame_ids_[key] = id;
  return id;
}

bool PluginProcessor::process(PyObject* frame, EventKind kind, PyObject* argument, PyObject* call_stack,
                              bool lightweight_repr, std::optional<PluginRecord>& out) const {
  out.reset();
  // A refused kind is not an error: true with `out` empty.
  if (!accepts(kind)) return true;
  py::Ref record = py::Ref::steal(PyDict_New());
  if (!record) return false;
  // Computed first, because the call site lookup skips the stack entry that carries this id.
  const std::string frame_id = plugin_frame_id(frame, kind);
  if (!set_item(record.get(), "frame_id", new_text(frame_id)) ||
      !set_item(record.get(), "timestamp", py::Ref::steal(PyFloat_FromDouble(timestamp())))) {
    return false;
  }
  py::Ref site;
  // The site defaults to None, so "user_code_call_site" is always stored.
  if (!user_code_call_site(call_stack, frame_id, site) || !set_item(record.get(), "user_code_call_site", site)) {
    return false;
  }
  if (!set_item(record.get(), "type", new_text(options_.record_types[uint8_t(kind)]))) return false;
  if (options_.subtype && !set_item(record.get(), "subtype", new_text(*options_.subtype))) return false;

  if (options_.process) {
    const std::string_view name = event_name(kind);
    py::Ref data = py::Ref::steal(PyObject_CallFunction(options_.process.get(), "Os#OO", frame, name.data(),
                                                        Py_ssize_t(name.size()), argument,
                                                        options_.context.get()));
    if (!data) return false;
    // A dict is accepted directly; anything else is checked against `collections.abc.Mapping`. An
    // error from that check is reported as unraisable and counted as not a mapping, which then
    // raises TypeError.
    bool mapping = PyDict_Check(data.get());
    if (!mapping) {
      py::Ref abc = py::Ref::steal(PyImport_ImportModule("collections.abc"));
      py::Ref mapping_type = abc ? py::Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping")) : py::Ref();
      if (!mapping_type) return false;
      const int is_instance = PyObject_IsInstance(data.get(), mapping_type.get());
      if (is_instance < 0) PyErr_WriteUnraisable(data.get());
      mapping = is_instance > 0;
    }
    if (!mapping) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of 'Mapping'", Py_TYPE(data.get())->tp_name);
      return false;
    }
    // The update replaces existing keys, so the host's data can override "frame_id", "timestamp"
    // or "type". The type is therefore read only after the merge.
    if (PyDict_Update(record.get(), data.get()) < 0) return false;
  }

  PyObject* type = PyDict_GetItemString(record.get(), "type");  // borrowed
  // An update only adds or replaces keys, so the "type" set above is still present.
  if (type == nullptr) fail_invariant("type is always set");
  PluginRecord encoded;
  // The host may replace "type" with a non-str, which is refused here.
  if (!PyUnicode_Check(type)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'", Py_TYPE(type)->tp_name);
    return false;
  }
  if (!py::str_to_utf8(type, encoded.label)) return false;
  // Returns nothing with an exception set when encoding fails; that failure is returned as false.
  auto bytes = options_.serializer->dump_msgpack_capped(record.get(), lightweight_repr, options_.max_value_bytes);
  if (!bytes) return false;
  encoded.bytes = std::move(*bytes);
  out = std::move(encoded);
  return true;
}

}  // namespace vexa
