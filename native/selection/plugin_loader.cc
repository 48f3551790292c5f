/*
 * Turns the host's list of plugin data dicts into a `PluginTable` keyed by code name.
 * `load_plugins` calls `vexa.plugins.load_plugin_data`, resolves the value-size cap once, then
 * walks the list. For each entry, `load_entry` checks the dict and builds its context, from
 * "build_context" or as a fresh dict. It then calls `build_processor` for each name in "co_names",
 * so one entry's processors share its context. Required keys use item lookup (KeyError when
 * missing); optional ones are read with dict lookups that treat missing as absent.
 */
#include "selection/plugin_loader.h"

#include "core/invariant.h"
#include "python/args.h"
#include "runtime/config.h"

namespace vexa {
namespace {

// Always returns false, so callers can `return not_a(...)` directly.
bool not_a(PyObject* value, const char* type_name) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to '%s'", Py_TYPE(value)->tp_name,
               type_name);
  return false;
}

// `PyUnicode_Check` also admits str subclasses.
bool text_of(PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) return not_a(value, "PyString");
  return py::str_to_utf8(value, out);
}

// A required key, read with the mapping's item lookup (KeyError when missing).
bool required_text(PyObject* entry, const char* key, std::string& out) {
  py::Ref value = py::Ref::steal(PyObject_GetItem(entry, py::Ref::steal(PyUnicode_FromString(key)).get()));
  return value && text_of(value.get(), out);
}

// An optional key, read with dict.get: absent when missing. Present, it must
// be a str (None included in what is refused).
bool optional_text(PyObject* entry, const char* key, std::optional<std::string>& out) {
  // Reset first, so an absent key leaves nothing behind. A missing key returns true unless an
  // exception is already pending.
  out.reset();
  PyObject* value = PyDict_GetItemString(entry, key);  // borrowed
  if (value == nullptr) return !PyErr_Occurred();
  std::string text;
  if (!text_of(value, text)) return false;
  out = std::move(text);
  return true;
}

// "call" / "process": absent when missing or None; callability is the
// caller's concern when the plugin runs.
py::Ref get_callable(PyObject* entry, const char* key) {
  PyObject* value = PyDict_GetItemString(entry, key);  // borrowed
  if (value == nullptr || value == Py_None) return {};
  return py::Ref::borrow(value);
}

// A missing or None "events" leaves `out` empty, which makes the processor accept every event.
// Every item must be a str.
bool accepted_events(PyObject* entry, std::optional<std::vector<std::string>>& out) {
  out.reset();
  PyObject* value = PyDict_GetItemString(entry, "events");  // borrowed
  if (value == nullptr || value == Py_None) return !PyErr_Occurred();
  py::Ref items = py::Ref::steal(PySequence_Fast(value, "plugin \"events\" must be a sequence of str"));
  if (!items) return false;
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    std::string name;
    if (!text_of(PySequence_Fast_GET_ITEM(items.get(), i), name)) return false;
    names.push_back(std::move(name));
  }
  out = std::move(names);
  return true;
}

// Each call builds a whole new processor from the entry, reading every key again. With only
// `call_type` "c" and `return_type` "r", the fallbacks give unwind "r", resume "c", yield "r" and
// throw "r". Adding `unwind_type` "u" makes throw "u" as well.
bool build_processor(PyObject* entry, const py::Ref& context, const std::optional<uint64_t>& max_value_bytes,
                     std::shared_ptr<PluginProcessor>& out) {
  PluginProcessor::Options options;
  std::string call_type, return_type;
  if (!required_text(entry, "path_fragment", options.path_fragment) ||
      !required_text(entry, "call_type", call_type) || !required_text(entry, "return_type", return_type)) {
    return false;
  }
  std::optional<std::string> unwind_type, resume_type, yield_type, throw_type;
  if (!optional_text(entry, "unwind_type", unwind_type) || !optional_text(entry, "resume_type", resume_type) ||
      !optional_text(entry, "yield_type", yield_type) || !optional_text(entry, "throw_type", throw_type) ||
      !optional_text(entry, "subtype", options.subtype)) {
    return false;
  }
  // Kinds without a type of their own take their counterpart's: unwind and
  // yield the return's, resume the call's, throw the unwind's.
  const std::string unwind = unwind_type.value_or(return_type);
  // Slots are indexed by the kind's numeric value, one for each of the six kinds.
  options.record_types[uint8_t(EventKind::kCall)] = call_type;
  options.record_types[uint8_t(EventKind::kReturn)] = return_type;
  options.record_types[uint8_t(EventKind::kUnwind)] = unwind;
  options.record_types[uint8_t(EventKind::kResume)] = resume_type.value_or(call_type);
  options.record_types[uint8_t(EventKind::kYield)] = yield_type.value_or(return_type);
  options.record_types[uint8_t(EventKind::kThrow)] = throw_type.value_or(unwind);
  options.matches = get_callable(entry, "call");
  options.process = get_callable(entry, "process");
  // `get_callable` returns null for a missing key without reporting an error, so a pending
  // exception is checked here.
  if (PyErr_Occurred() || !accepted_events(entry, options.events)) return false;
  options.context = context;
  options.serializer = SerializerState::get();
  // Without a serializer state the entry fails, and loading stops.
  if (!options.serializer) return false;
  options.max_value_bytes = max_value_bytes;
  out = std::make_shared<PluginProcessor>(std::move(options));
  return true;
}

// The entry must be a real dict, since the optional keys are read with `PyDict_` calls.
bool load_entry(PyObject* entry, PyObject* config_dict, const std::optional<uint64_t>& max_value_bytes,
                PluginTable& table) {
  if (!PyDict_Check(entry)) return not_a(entry, "PyDict");
  py::Ref co_names = py::Ref::steal(PyObject_GetItem(entry, py::Ref::steal(PyUnicode_FromString("co_names")).get()));
  if (!co_names) return false;
  py::Ref context;
  // "build_context" is called once per entry with the configuration dict, and must return a dict.
  // A missing or None value gives a fresh empty dict instead.
  if (py::Ref build = py::Ref::borrow(PyDict_GetItemString(entry, "build_context")); build && !build.is_none()) {
    context = py::Ref::steal(PyObject_CallOneArg(build.get(), config_dict));
    if (!context) return false;
    if (!PyDict_Check(context.get())) return not_a(context.get(), "PyDict");
  } else {
    if (PyErr_Occurred()) return false;
    context = py::Ref::steal(PyDict_New());
    if (!context) return false;
  }
  py::Ref names = py::Ref::steal(PyObject_GetIter(co_names.get()));
  if (!names) return false;
  // `PyIter_Next` returns null both at the end and on error; the final `PyErr_Occurred` tells the
  // two apart.
  while (py::Ref item = py::Ref::steal(PyIter_Next(names.get()))) {
    std::string co_name;
    if (!text_of(item.get(), co_name)) return false;
    std::shared_ptr<PluginProcessor> processor;
    // One processor per name, so each has its own frame id map. A name listed twice in "co_names"
    // gets two processors in its list.
    if (!build_processor(entry, context, max_value_bytes, processor)) return false;
    // The first use of a name creates its list. Processors from later entries are appended,
    // following the order of the list.
    table[co_name].push_back(std::move(processor));
  }
  return !PyErr_Occurred();
}

}  // namespace

// A missing host module or `load_plugin_data` is an invariant failure, not a returned error.
std::optional<PluginTable> load_plugins(PyObject* config_dict) {
  py::Ref module = py::Ref::steal(PyImport_ImportModule("vexa.plugins"));
  if (!module) {
    PyErr_Clear();
    fail_invariant("vexa.plugins should always be importable");
  }
  py::Ref load = py::Ref::steal(PyObject_GetAttrString(module.get(), "load_plugin_data"));
  if (!load) {
    PyErr_Clear();
    fail_invariant("load_plugin_data should exist");
  }
  py::Ref entries = py::Ref::steal(PyObject_CallOneArg(load.get(), config_dict));
  if (!entries) {
    PyErr_Clear();
    fail_invariant("load_plugin_data should be callable");
  }
  if (!PyList_Check(entries.get())) fail_invariant("load_plugin_data should return a list");

  std::optional<uint64_t> max_value_bytes;
  if (!resolve_max_value_bytes(config_dict, max_value_bytes)) return std::nullopt;
  PluginTable table;
  // The entry count is only a size hint: one entry may add several names, or names already
  // present.
  table.reserve(size_t(PyList_GET_SIZE(entries.get())));
  // A build_context may change the list it came from: walk it by index,
  // never past its length at the start.
  const Py_ssize_t initial = PyList_GET_SIZE(entries.get());
  // If the list shrinks from 3 to 2 during an entry, the loop stops after index 1. If it grows to
  // 5, only the first 3 are visited.
  for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(entries.get()); ++i) {
    // Held through a Ref while `load_entry` runs, since its "build_context" may remove it from the
    // list.
    py::Ref entry = py::Ref::borrow(PyList_GET_ITEM(entries.get(), i));
    if (!load_entry(entry.get(), config_dict, max_value_bytes, table)) return std::nullopt;
  }
  return table;
}

}  // namespace vexa
