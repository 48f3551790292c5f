/*
 * Reads frame-filter pattern lists from the configuration's "filters" mapping, and decides for
 * each code object's file name whether a frame is traced. Python sequences of str become UTF-8
 * strings wrapped as `Finders`; yielding includes are added to an existing `Finders`. The verdict
 * combines `classify_file_name` with an attrs check. That check applies only to code with an empty
 * file name, which is excluded when a caller frame comes from attrs' factory file, found through
 * `sys._getframe` or the `f_back` chain.
 */
#include "selection/filters.h"

#include <string>
#include <vector>

#include "core/invariant.h"
#include "python/args.h"
#include "python/ref.h"

namespace vexa {

namespace {

// Any exception from the lookup is cleared and gives an empty list, not only KeyError. A str is
// refused before `PySequence_Fast`, which would otherwise accept it and yield one pattern per
// character.
std::optional<std::vector<std::string>> load_patterns(PyObject* filters, const char* key) {
  if (filters == nullptr) return std::vector<std::string>();
  py::Ref value = py::Ref::steal(PyObject_GetItem(filters, py::Ref::steal(PyUnicode_FromString(key)).get()));
  if (!value) {
    PyErr_Clear();
    return std::vector<std::string>();
  }
  if (PyUnicode_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "filters.%s must be a list of strings, not a single string", key);
    return std::nullopt;
  }
  // The message is empty because the failure is replaced just below by a TypeError naming the key
  // and type.
  py::Ref sequence = py::Ref::steal(PySequence_Fast(value.get(), ""));
  if (!sequence) {
    PyErr_Format(PyExc_TypeError, "filters.%s must be a list of strings, not %.200s", key,
                 Py_TYPE(value.get())->tp_name);
    return std::nullopt;
  }
  std::vector<std::string> patterns;
  // The sequence is a list or tuple here, so its size and items are read without further error
  // checks.
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
  patterns.reserve(size_t(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "filters.%s[%zd] must be a string, not %.200s", key, i,
                   Py_TYPE(item)->tp_name);
      return std::nullopt;
    }
    std::string pattern;
    if (!py::str_to_utf8(item, pattern)) return std::nullopt;
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

}  // namespace

std::optional<Finders> load_filters(PyObject* filters, const char* key) {
  auto patterns = load_patterns(filters, key);
  if (!patterns) return std::nullopt;
  return Finders(std::move(*patterns));
}

// A missing or null filters value, or a missing "all", leaves `everything` false. Only a real bool
// is accepted, so `"all": 1` fails with TypeError.
bool load_yielding_filters(PyObject* filters, Finders& include) {
  if (filters == nullptr) return true;
  auto paths = load_patterns(filters, "include_paths");
  if (!paths) return false;
  bool everything = false;
  py::Ref value = py::Ref::steal(PyObject_GetItem(filters, py::Ref::steal(PyUnicode_FromString("all")).get()));
  if (!value) {
    PyErr_Clear();
  } else if (!PyBool_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "filters.all must be true or false, not %.200s", Py_TYPE(value.get())->tp_name);
    return false;
  } else {
    everything = value.get() == Py_True;
  }
  include.set_yielding(std::move(*paths), everything);
  return true;
}

// Each failure is an invariant violation, not a Python error. An empty `co_filename` comes back as
// an empty string, and the attrs tests rely on that.
std::string frame_filename(PyObject* frame) {
  py::Ref code = py::Ref::steal(PyObject_GetAttrString(frame, "f_code"));
  if (!code) {
    PyErr_Clear();
    fail_invariant("A frame has a code object.");
  }
  py::Ref filename = py::Ref::steal(PyObject_GetAttrString(code.get(), "co_filename"));
  if (!filename) {
    PyErr_Clear();
    fail_invariant("A code object has a filename.");
  }
  std::string text;
  if (!PyUnicode_Check(filename.get()) || !py::str_to_utf8(filename.get(), text)) {
    PyErr_Clear();
    fail_invariant("A filename is a string.");
  }
  return text;
}

// A non-empty name is decided by `attrs_generated_name` alone. For an empty name it looks at the
// caller (depth 1), or the frame above it (depth 2) when the caller's file name is also empty. If
// both are empty, `attrs_factory_file("")` decides.
int attrs_filter_monitoring(std::string_view name) {
  if (!name.empty()) return attrs_generated_name(name) ? 1 : 0;
  py::Ref sys = py::Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return -1;
  std::string caller;
  for (int depth : {1, 2}) {
    py::Ref frame = py::Ref::steal(PyObject_CallMethod(sys.get(), "_getframe", "i", depth));
    if (!frame) {
      PyErr_Clear();  // not enough frames: not attrs-generated
      return 0;
    }
    caller = frame_filename(frame.get());
    if (!caller.empty()) break;
  }
  return attrs_factory_file(caller) ? 1 : 0;
}

// Step 0 checks `frame.f_back` and step 1 checks `f_back.f_back`. At step 1 the result is returned
// even when the file name is empty. A None `f_back` at either step gives false.
bool attrs_filter(std::string_view name, PyObject* frame) {
  if (!name.empty()) return attrs_generated_name(name);
  py::Ref current = py::Ref::borrow(frame);
  for (int step = 0; step < 2; ++step) {
    py::Ref back = py::Ref::steal(PyObject_GetAttrString(current.get(), "f_back"));
    if (!back) {
      PyErr_Clear();
      fail_invariant("A frame has an `f_back` attribute.");
    }
    if (back.is_none()) return false;
    const std::string caller = frame_filename(back.get());
    if (!caller.empty() || step == 1) return attrs_factory_file(caller);
    current = std::move(back);
  }
  return false;
}

// Worked cases: a name matched by an include pattern gives 1; a name the verdict excludes gives 0;
// a non-empty default name gives 1. An empty name gives 0 when attrs' factory generated it, and 1
// otherwise.
int include_frame(std::string_view name, const Finders& include, const Finders& ignore) {
  const FrameVerdict verdict = classify_file_name(name, include, ignore);
  if (verdict != FrameVerdict::kIncludedByDefault) {
    return verdict == FrameVerdict::kIncludedByPattern ? 1 : 0;
  }
  if (!name.empty()) return 1;
  const int attrs = attrs_filter_monitoring(name);
  if (attrs < 0) return -1;
  return attrs ? 0 : 1;
}

}  // namespace vexa
