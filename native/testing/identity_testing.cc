// Test access to frame identity, call stacks, qualified names, frame paths
// and line numbers.
#include <Python.h>

#include <cstring>
#include <memory>
#include <optional>

#include "core/ids/clock.h"
#include "core/ids/frame_id.h"
#include "core/ids/trace_id.h"
#include "python/errors.h"
#include "python/ref.h"
#include "records/call_frames.h"
#include "records/code_lines.h"
#include "records/frame_path_cache.h"
#include "records/line_table_check.h"
#include "records/qualname.h"
#include "testing/registry.h"

namespace vexa::testing {
namespace {

// Exposes frame ids, trace ids, timestamps, the call-frame stack, qualified-name lookup, the frame
// path cache, line-number lookup and the line-table check to Python tests. Two process-wide
// objects hold state between calls. The first is a CallFrames stack that call_site updates and
// call_frames_reset replaces. The second is a FramePathCache that stays null until
// path_cache_reset creates it; the path functions that check it raise RuntimeError before then.
// Frame arguments pass check_frame, or PyFrame_Check in call_site, before any cast to
// PyFrameObject.
PyObject* text(std::string_view value) {
  return PyUnicode_FromStringAndSize(value.data(), Py_ssize_t(value.size()));
}

// The id must be a str whose UTF-8 form is exactly FrameId::kLength bytes; a non-str or a wrong
// length raises ValueError, unless the UTF-8 conversion already raised its own error.
bool parse_frame_id(PyObject* object, FrameId& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_Check(object) ? PyUnicode_AsUTF8AndSize(object, &size) : nullptr;
  if (data == nullptr || size != Py_ssize_t(FrameId::kLength)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "a frame id is a 30-character str");
    return false;
  }
  // The bytes are taken verbatim, with no check of which characters they are.
  std::memcpy(out.bytes.data(), data, FrameId::kLength);
  return true;
}

bool check_frame(PyObject* frame) {
  if (PyFrame_Check(frame)) return true;
  PyErr_Format(PyExc_TypeError, "expected a frame, not %.200s", Py_TYPE(frame)->tp_name);
  return false;
}

// ---- identifiers ------------------------------------------------------------

PyObject* frame_id(PyObject*, PyObject*) { return text(FrameId::generate().view()); }
PyObject* trace_id(PyObject*, PyObject*) { return text(new_trace_id()); }
PyObject* record_timestamp(PyObject*, PyObject*) {
  return py::entry_point([] { return PyFloat_FromDouble(timestamp()); });
}

// ---- call frames ------------------------------------------------------------

CallFrames*& call_frames() {
  // The stack lives on the heap behind a static pointer returned by reference, so
  // call_frames_reset can delete it and store a fresh one.
  static CallFrames* frames = new CallFrames();
  return frames;
}

PyObject* call_frames_reset(PyObject*, PyObject*) {
  // Every caller reaches the stack through call_frames(), so the replacement is seen by the next
  // call.
  delete call_frames();
  call_frames() = new CallFrames();
  Py_RETURN_NONE;
}

// call_site(frame, kind, frame_id, with_lines=False) -> (caller id, line) or None
// Also pushes or pops the stack as the tracers do.
PyObject* call_site(PyObject*, PyObject* args) {
  PyObject *frame = nullptr, *id_object = nullptr;
  int kind = 0, with_lines = 0;
  // kind is passed on as an EventKind number, and with_lines uses p, so any truthy object enables
  // it.
  if (!PyArg_ParseTuple(args, "OiO|p", &frame, &kind, &id_object, &with_lines)) return nullptr;
  FrameId id;
  // The id is parsed before entry_point, so a bad id raises ValueError straight away.
  if (!parse_frame_id(id_object, id)) return nullptr;
  return py::entry_point([&]() -> PyObject* {
    CodeLines* lines = nullptr;
    // Line tables are built only for real frame objects; for anything else lines stays null.
    if (with_lines && PyFrame_Check(frame)) {
      // PyFrame_GetCode returns a new reference, which the Ref steals and drops at the end of the
      // block.
      py::Ref code = py::Ref::steal(reinterpret_cast<PyObject*>(
          PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame))));
      auto created = CodeLines::create(code.get());
      if (!created) return nullptr;
      // The stack borrows its tables: kept for the life of the process here.
      static auto* kept = new std::vector<std::shared_ptr<CodeLines>>();
      // Each call adds another table, so the vector grows with every with_lines call.
      kept->push_back(created);
      lines = created.get();
    }
    std::optional<UserCodeCallSite> site;
    // A false return is a failure with its exception set; a true return with an empty site gives
    // None.
    if (!call_frames()->get_user_code_call_site(EventFrame::of_object(frame), EventKind(kind), id, lines, site)) {
      return nullptr;
    }
    if (!site) Py_RETURN_NONE;
    py::Ref caller = py::Ref::steal(text(site->caller.view()));
    // The caller id comes back with any site, and the line is None when the site has no line.
    py::Ref line = site->line ? py::Ref::steal(PyLong_FromLong(*site->line)) : py::Ref::none();
    if (!caller || !line) return nullptr;
    return PyTuple_Pack(2, caller.get(), line.get());
  });
}

PyObject* call_frames_abandon(PyObject*, PyObject* id_object) {
  FrameId id;
  if (!parse_frame_id(id_object, id)) return nullptr;
  call_frames()->abandon(id);
  Py_RETURN_NONE;
}

PyObject* call_frames_bound(PyObject*, PyObject*) { return call_frames()->get_bound().release(); }

// ---- qualified names --------------------------------------------------------

PyObject* get_qualname(PyObject*, PyObject* frame) {
  py::Ref out;
  if (!vexa::get_qualname(frame, out)) return nullptr;
  // An empty out with a true return is a lookup that found nothing, and it becomes None.
  return out ? out.release() : Py_NewRef(Py_None);
}

// get_qualname_inner(frame): the search used without co_qualname.
PyObject* get_qualname_inner(PyObject*, PyObject* frame) {
  // f_code is read as an attribute, so any object with f_code can be passed, not just frames.
  py::Ref code = py::Ref::steal(PyObject_GetAttrString(frame, "f_code"));
  if (!code) return nullptr;
  py::Ref out;
  if (!vexa::get_qualname_inner(frame, code.get(), out)) return nullptr;
  return out ? out.release() : Py_NewRef(Py_None);
}

PyObject* get_qualname_module(PyObject*, PyObject* frame) {
  return vexa::get_qualname_module(frame).release();
}

PyObject* module_name_from_globals(PyObject*, PyObject* globals) {
  return vexa::module_name_from_globals(globals).release();
}

// ---- frame paths and lines --------------------------------------------------

FramePathCache*& path_cache() {
  // Null until path_cache_reset runs; have_cache guards the path functions.
  static FramePathCache* cache = nullptr;
  return cache;
}

// path_cache_reset(): a new cache for the current working directory.
PyObject* path_cache_reset(PyObject*, PyObject*) {
  // The new cache is created before the old one is deleted, so a failed create leaves the previous
  // cache in use.
  auto cache = FramePathCache::create();
  if (!cache) return nullptr;
  delete path_cache();
  // The created value is moved into a heap object that the static pointer owns.
  path_cache() = new FramePathCache(std::move(*cache));
  // The base directory of the new cache is returned so tests know what paths are relative to.
  return text(path_cache()->base_directory());
}

bool have_cache() {
  if (path_cache() != nullptr) return true;
  PyErr_SetString(PyExc_RuntimeError, "call path_cache_reset() first");
  return false;
}

// frame_path(frame) -> (path text, code, native eligible)
PyObject* frame_path(PyObject*, PyObject* frame) {
  if (!check_frame(frame) || !have_cache()) return nullptr;
  return py::entry_point([&]() -> PyObject* {
    FramePathCache::FramePath path;
    if (!path_cache()->frame_path_and_native_eligibility(reinterpret_cast<PyFrameObject*>(frame),
                                                         path)) {
      return nullptr;
    }
    py::Ref path_text = py::Ref::steal(text(path.path));
    if (!path_text) return nullptr;
    // O adds its own references to path.code and the text, so the tuple keeps them after path is
    // destroyed.
    return Py_BuildValue("(OOO)", path_text.get(), path.code.get(),
                         path.native_eligible ? Py_True : Py_False);
  });
}

PyObject* path_cache_relative(PyObject*, PyObject* path) {
  if (!have_cache()) return nullptr;
  // Only a str works here, since PyUnicode_AsUTF8 raises for other types.
  const char* bytes = PyUnicode_AsUTF8(path);
  if (bytes == nullptr) return nullptr;
  return text(path_cache()->relative_path(bytes));
}

PyObject* path_cache_mark_unsupported(PyObject*, PyObject* code) {
  if (!have_cache()) return nullptr;
  return py::entry_point([&]() -> PyObject* {
    // The code object is identified by its address alone, so any object may be passed and no
    // reference is kept.
    path_cache()->mark_native_msgpack_unsupported(reinterpret_cast<uintptr_t>(code));
    Py_RETURN_NONE;
  });
}

PyObject* path_cache_size(PyObject*, PyObject*) {
  if (!have_cache()) return nullptr;
  return py::entry_point([] { return PyLong_FromSize_t(path_cache()->size()); });
}

PyObject* frame_line_number(PyObject*, PyObject* frame) {
  if (!check_frame(frame)) return nullptr;
  std::optional<uint64_t> line;
  if (!vexa::frame_line_number(reinterpret_cast<PyFrameObject*>(frame), line)) return nullptr;
  // No line yields None; otherwise the unsigned value becomes an int.
  if (!line) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*line);
}

// frame_line_number_i32_with(frame, code or None): with a fresh CodeLines
// of `code` when given.
PyObject* frame_line_number_i32_with(PyObject*, PyObject* args) {
  PyObject *frame = nullptr, *code = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &frame, &code) || !check_frame(frame)) return nullptr;
  return py::entry_point([&]() -> PyObject* {
    std::shared_ptr<CodeLines> lines;
    // With None, lines stays null and the lookup runs without a CodeLines table.
    if (code != Py_None) {
      lines = CodeLines::create(code);
      if (!lines) return nullptr;
    }
    std::optional<int32_t> line;
    if (!vexa::frame_line_number_i32_with(reinterpret_cast<PyFrameObject*>(frame), lines.get(), line)) {
      return nullptr;
    }
    if (!line) Py_RETURN_NONE;
    return PyLong_FromLong(*line);
  });
}

// code_lines_table(code) -> (first line, [line or -1 per instruction unit])
PyObject* code_lines_table(PyObject*, PyObject* code) {
  return py::entry_point([&]() -> PyObject* {
    const auto lines = CodeLines::create(code);
    if (!lines) return nullptr;
    // A null table is treated as a failure whose exception is already set.
    const std::vector<int32_t>* table = lines->lines();
    if (table == nullptr) return nullptr;
    py::Ref list = py::Ref::steal(PyList_New(Py_ssize_t(table->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < table->size(); ++i) {
      // PyList_SET_ITEM takes the item's reference; on failure the Ref frees the list with its
      // unset slots.
      PyObject* item = PyLong_FromLong((*table)[i]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
    }
    // O adds a reference for the tuple, and the Ref still releases its own when the lambda
    // returns.
    return Py_BuildValue("(iO)", int(lines->first_line()), list.get());
  });
}

// code_lines_frame_line(code, frame) -> the fast lookup's answer (None: ask
// the interpreter)
PyObject* code_lines_frame_line(PyObject*, PyObject* args) {
  PyObject *code = nullptr, *frame = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &code, &frame) || !check_frame(frame)) return nullptr;
  return py::entry_point([&]() -> PyObject* {
    const auto lines = CodeLines::create(code);
    if (!lines) return nullptr;
    std::optional<int32_t> line;
    if (!lines->frame_line(reinterpret_cast<PyFrameObject*>(frame), line)) return nullptr;
    if (!line) Py_RETURN_NONE;
    return PyLong_FromLong(*line);
  });
}

const char* verdict_name(lines::CheckVerdict verdict) {
  switch (verdict) {
    case lines::CheckVerdict::kSupported: return "supported";
    case lines::CheckVerdict::kUnsupported: return "unsupported";
    case lines::CheckVerdict::kInconclusive: return "inconclusive";
  }
  // Reached only for a value outside the three named verdicts.
  return "?";
}

// line_table_check_state() -> (state, inconclusive count)
PyObject* line_table_check_state(PyObject*, PyObject*) {
  auto& state = co_monitoring::check_state();
  // The state and the inconclusive count are both narrowed to int for the tuple.
  return Py_BuildValue("(ii)", int(state.load()), int(state.inconclusive_count()));
}

PyObject* run_line_table_check(PyObject*, PyObject* expected) {
  const long value = PyLong_AsLong(expected);
  if (value == -1 && PyErr_Occurred()) return nullptr;
  // The expected value is cut to its low 8 bits before run_check sees it, e.g. 257 becomes 1.
  return py::entry_point([&] { return PyBool_FromLong(co_monitoring::run_check(uint8_t(value))); });
}

PyObject* line_table_check_verdict(PyObject*, PyObject*) {
  return py::entry_point([] { return PyUnicode_FromString(verdict_name(co_monitoring::check_verdict())); });
}

// line_table_probe_prelude() -> "unsupported" / "inconclusive", or None
// when the check would go on to its layout steps.
PyObject* line_table_probe_prelude(PyObject*, PyObject*) {
  return py::entry_point([]() -> PyObject* {
    const auto verdict = co_monitoring::probe_prelude_verdict();
    // An empty verdict means the prelude settled nothing, and it gives None.
    if (!verdict) Py_RETURN_NONE;
    return PyUnicode_FromString(verdict_name(*verdict));
  });
}

PyObject* line_table_probe_script(PyObject*, PyObject*) { return text(co_monitoring::kProbeScript); }

// Table entries carry the Python names; timestamp maps to record_timestamp, which keeps the C++
// name apart from the timestamp() it calls.
PyMethodDef kMethods[] = {
    {"frame_id", frame_id, METH_NOARGS, nullptr},
    {"trace_id", trace_id, METH_NOARGS, nullptr},
    {"timestamp", record_timestamp, METH_NOARGS, nullptr},
    {"call_frames_reset", call_frames_reset, METH_NOARGS, nullptr},
    {"call_site", call_site, METH_VARARGS, nullptr},
    {"call_frames_abandon", call_frames_abandon, METH_O, nullptr},
    {"call_frames_bound", call_frames_bound, METH_NOARGS, nullptr},
    {"get_qualname", get_qualname, METH_O, nullptr},
    {"get_qualname_inner", get_qualname_inner, METH_O, nullptr},
    {"get_qualname_module", get_qualname_module, METH_O, nullptr},
    {"module_name_from_globals", module_name_from_globals, METH_O, nullptr},
    {"path_cache_reset", path_cache_reset, METH_NOARGS, nullptr},
    {"frame_path", frame_path, METH_O, nullptr},
    {"path_cache_relative", path_cache_relative, METH_O, nullptr},
    {"path_cache_mark_unsupported", path_cache_mark_unsupported, METH_O, nullptr},
    {"path_cache_size", path_cache_size, METH_NOARGS, nullptr},
    {"frame_line_number", frame_line_number, METH_O, nullptr},
    {"frame_line_number_i32_with", frame_line_number_i32_with, METH_VARARGS, nullptr},
    {"code_lines_table", code_lines_table, METH_O, nullptr},
    {"code_lines_frame_line", code_lines_frame_line, METH_VARARGS, nullptr},
    {"line_table_check_state", line_table_check_state, METH_NOARGS, nullptr},
    {"run_line_table_check", run_line_table_check, METH_O, nullptr},
    {"line_table_check_verdict", line_table_check_verdict, METH_NOARGS, nullptr},
    {"line_table_probe_prelude", line_table_probe_prelude, METH_NOARGS, nullptr},
    {"line_table_probe_script", line_table_probe_script, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TestingFunctions registration(kMethods);

}  // namespace
}  // namespace vexa::testing
