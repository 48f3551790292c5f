/*
 * Decides once per process whether the line table can stand in for `PyCode_Addr2Line`, by testing
 * a probe code object against the layout this build expects. `check_verdict` sets aside any
 * pending exception and first compares the code type's basic size. It then runs the probe script
 * in a fresh dict to obtain `sys.monitoring`, the probe code and a free tool id, and reads the
 * PY_START and LINE event masks. On 64-bit builds `raw_steps` compares raw words of the code
 * object with its attributes and with its weak-reference list, matches the `CodeLines` table
 * against the interpreter, and finally claims the tool to watch per-event bytes change as local
 * events are switched. Every path yields a verdict, and the caller's exception state is put back.
 */
#include "records/line_table_check.h"

#include <bit>
#include <vector>

#include "core/invariant.h"
#include "python/errors.h"
#include "python/ref.h"
#include "records/code_lines.h"
#include "records/interpreter_layout.h"

namespace vexa::co_monitoring {
namespace {

using lines::CheckVerdict;

// A step's outcome: go on, or end the check with a verdict. A Python error
// is reported as `kUnsupported` after the error has been discarded.
using Step = std::optional<CheckVerdict>;

// The empty `Step`: callers write `if (const Step s = ...)`, so only a verdict ends the check
// early.
constexpr Step kGoOn = std::nullopt;

// Every Python-level failure goes through here, so no exception outlives a step and the result is
// unsupported rather than an error.
Step failed() {
  PyErr_Clear();
  return CheckVerdict::kUnsupported;
}

// Filled by `prelude` and read by `raw_steps`; it keeps the script's namespace next to the objects
// fetched from it. `tool` is the free tool id, and the masks are the PY_START and LINE constants
// from `monitoring.events`.
struct Probe {
  py::Ref namespace_dict;
  py::Ref monitoring;
  py::Ref code;
  uint8_t tool = 0;
  uint32_t py_start_mask = 0;
  uint32_t line_mask = 0;
};

// The probe script binds every name asked for here, so after it runs successfully a missing name
// breaks an invariant rather than raising a Python error.
py::Ref lookup(PyObject* dict, const char* name) {
  PyObject* item = PyDict_GetItemString(dict, name);  // borrowed, never raises
  if (item == nullptr) fail_invariant("set above");
  return py::Ref::borrow(item);
}

// Returns false with an exception set on a missing attribute, a non-int, or a value wider than 32
// bits; `prelude` turns each of these into unsupported.
bool read_mask(PyObject* events, const char* name, uint32_t& out) {
  const py::Ref value = py::Ref::steal(PyObject_GetAttrString(events, name));
  if (!value) return false;
  const unsigned long mask = PyLong_AsUnsignedLong(value.get());
  // `(unsigned long)-1` is also a real value, so only `PyErr_Occurred` tells the error apart.
  if (mask == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  if (mask > 0xFFFFFFFFul) {
    PyErr_SetString(PyExc_OverflowError, "event mask out of range");
    return false;
  }
  out = uint32_t(mask);
  return true;
}

// Steps 2 to 5: run the probe script, pick a tool, look for line events
// already switched on, read the event masks.
Step prelude(Probe& probe) {
  // One dict serves as both globals and locals, so the script's top-level names end up in it.
  probe.namespace_dict = py::Ref::steal(PyDict_New());
  if (!probe.namespace_dict) return failed();
  PyObject* ns = probe.namespace_dict.get();
  const py::Ref ran = py::Ref::steal(PyRun_String(std::string(kProbeScript).c_str(),
                                                  Py_file_input, ns, ns));
  if (!ran) return failed();
  probe.monitoring = lookup(ns, "monitoring");
  probe.code = lookup(ns, "probe");
  const py::Ref tool = lookup(ns, "tool");
  const py::Ref ambient_line = lookup(ns, "ambient_line");

  // The script yields None when every tool id it tries is taken.
  if (tool.is_none()) return CheckVerdict::kUnsupported;
  const long tool_id = PyLong_AsLong(tool.get());
  if (tool_id == -1 && PyErr_Occurred()) return failed();
  // The id must fit the `uint8_t` field and the shift that derives `tool_bit`.
  if (tool_id < 0 || tool_id > 255) return CheckVerdict::kUnsupported;
  probe.tool = uint8_t(tool_id);

  const int ambient = PyObject_IsTrue(ambient_line.get());
  if (ambient < 0) return failed();
  // A tracer, or a tool with LINE events already on, changes the very instrumentation the later
  // steps inspect, so no judgement is possible.
  if (ambient == 1) return CheckVerdict::kInconclusive;

  const py::Ref events = py::Ref::steal(PyObject_GetAttrString(probe.monitoring.get(), "events"));
  if (!events || !read_mask(events.get(), "PY_START", probe.py_start_mask) ||
      !read_mask(events.get(), "LINE", probe.line_mask)) {
    return failed();
  }
  return kGoOn;
}

// Any other basic size means the raw offsets used below do not describe this code type, so the
// check stops before reading any raw word.
Step code_size_step() {
  const py::Ref size = py::Ref::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyCode_Type), "__basicsize__"));
  if (!size) return failed();
  const Py_ssize_t basic_size = PyLong_AsSsize_t(size.get());
  if (basic_size == -1 && PyErr_Occurred()) return failed();
  return basic_size == layout::kCode.basic_size ? kGoOn : Step(CheckVerdict::kUnsupported);
}

#if SIZEOF_VOID_P == 8

// Checks `count` consecutive 8-byte words from byte offset `from`; for example, from = X and count
// = 3 checks X, X+8 and X+16.
bool words_zero(PyObject* code, size_t from, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (layout::word_at(code, from + 8 * i) != 0) return false;
  }
  return true;
}

// Steps 6 to 8: the name fields and the weak-reference list sit where the
// fast lookup assumes.
Step field_steps(PyObject* code) {
  // The four fields are consecutive pointers in this order; each attribute's object must be the
  // exact pointer stored at `kCodeFilenameOffset + 8*i`.
  const char* names[] = {"co_filename", "co_name", "co_qualname", "co_linetable"};
  for (size_t i = 0; i < 4; ++i) {
    const py::Ref value = py::Ref::steal(PyObject_GetAttrString(code, names[i]));
    if (!value) return failed();
    if (layout::word_at(code, layout::kCodeFilenameOffset + 8 * i) !=
        reinterpret_cast<uintptr_t>(value.get())) {
      return CheckVerdict::kUnsupported;
    }
  }
  // The list slot and the words after it must all be zero before any weak reference to the probe
  // exists.
  const size_t words = 1 + layout::kCode.zero_words_after_weakreflist;
  if (!words_zero(code, layout::kCodeWeakreflistOffset, words)) return CheckVerdict::kUnsupported;
  const py::Ref weakref = py::Ref::steal(PyImport_ImportModule("weakref"));
  if (!weakref) return failed();
  // A new weak reference must appear at the list head while the following words stay zero, which
  // shows the offset really is the list.
  py::Ref reference = py::Ref::steal(PyObject_CallMethod(weakref.get(), "ref", "O", code));
  if (!reference) return failed();
  const bool listed =
      layout::word_at(code, layout::kCodeWeakreflistOffset) ==
          reinterpret_cast<uintptr_t>(reference.get()) &&
      words_zero(code, layout::kCodeWeakreflistOffset + 8, words - 1);
  // Dropping the reference must empty the list again, so the check after it expects every word to
  // be zero once more.
  reference.reset();
  if (!listed || !words_zero(code, layout::kCodeWeakreflistOffset, words)) {
    return CheckVerdict::kUnsupported;
  }
  return kGoOn;
}

// Entry i is the line of code unit i, which sits at byte offset 2*i; for example, `table[3]` is
// compared with `PyCode_Addr2Line(code, 6)`.
bool table_matches_interpreter(PyObject* code, const std::vector<int32_t>& table) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] != PyCode_Addr2Line(reinterpret_cast<PyCodeObject*>(code), int(2 * i))) {
      return false;
    }
  }
  return true;
}

// The monitoring data pointer looks like one (and, on 3.14, the words
// before it hold what they should).
bool layout_ok(PyObject* code) {
  const uint64_t monitoring = layout::word_at(code, layout::kCode.monitoring);
  const bool pointer = monitoring >= (uint64_t{1} << 20) && monitoring % 8 == 0;
#if PY_VERSION_HEX >= 0x030E0000
  return layout::word_at(code, 152) == 0 && layout::word_at(code, 160) == 0 &&
         layout::word_at(code, 168) < (uint64_t{1} << 20) && pointer;
#else
  return pointer;
#endif
}

// Read raw; callers dereference it only after `layout_ok` has accepted the word.
const void* monitoring_data(PyObject* code) {
  return reinterpret_cast<const void*>(layout::word_at(code, layout::kCode.monitoring));
}

bool has_line_instrumentation(PyObject* code) {
  return layout::word_at(monitoring_data(code), layout::kCode.monitoring_lines) != 0;
}

// The mask replaces all local events of the probe code for this tool, and 0 switches them all off.
// False means an exception is set.
bool set_local_events(const Probe& probe, uint32_t mask) {
  const py::Ref result = py::Ref::steal(PyObject_CallMethod(
      probe.monitoring.get(), "set_local_events", "iOk", int(probe.tool), probe.code.get(),
      static_cast<unsigned long>(mask)));
  return bool(result);
}

// Steps 11 and 12, with the tool claimed.
Step instrumentation_phases(const Probe& probe, const std::vector<int32_t>& table) {
  PyObject* code = probe.code.get();
  // Each per-event byte records tools as bits; tool 5 gives 0x20.
  const uint8_t tool_bit = uint8_t(1u << (probe.tool % 8));
  // The bit position of each mask is the index of that event's byte; for example, a mask of 0b100
  // gives index 2.
  const int start_index = std::countr_zero(probe.py_start_mask);
  const int line_index = std::countr_zero(probe.line_mask);

  // Phase one turns on PY_START only. The table must still match, no line instrumentation may
  // exist, PY_START's byte must be our bit alone, and LINE's byte must be zero.
  if (!set_local_events(probe, probe.py_start_mask)) return failed();
  if (!table_matches_interpreter(code, table)) return CheckVerdict::kInconclusive;
  if (!layout_ok(code) || has_line_instrumentation(code)) return CheckVerdict::kUnsupported;
  if (layout::byte_at(monitoring_data(code), size_t(start_index)) != tool_bit ||
      layout::byte_at(monitoring_data(code), size_t(line_index)) != 0) {
    return CheckVerdict::kUnsupported;
  }

  // Phase two replaces the mask with LINE alone, so line instrumentation must now exist and the
  // two bytes must have swapped.
  if (!set_local_events(probe, probe.line_mask)) return failed();
  if (!layout_ok(code) || !has_line_instrumentation(code)) return CheckVerdict::kUnsupported;
  if (layout::byte_at(monitoring_data(code), size_t(line_index)) != tool_bit ||
      layout::byte_at(monitoring_data(code), size_t(start_index)) != 0) {
    return CheckVerdict::kUnsupported;
  }
  // Where the interpreter's lookup follows the instrumentation it must now
  // disagree with the table somewhere (proving the instrumentation is the
  // one read above); where it does not, it must still agree everywhere.
  const bool matches = table_matches_interpreter(code, table);
  // When the layout says the lookup follows instrumentation, support needs `matches == false`;
  // otherwise it needs `matches == true`.
  return matches != layout::kCode.addr2line_follows_instrumentation ? CheckVerdict::kSupported
                                                                    : CheckVerdict::kUnsupported;
}

// The raw fields come first, then the exact code type. The `CodeLines` table must match before any
// event is enabled, and only then is the tool claimed.
CheckVerdict raw_steps(const Probe& probe) {
  PyObject* code = probe.code.get();
  if (const Step step = field_steps(code)) return *step;
  if (!PyCode_Check(code) || Py_TYPE(code) != &PyCode_Type) return CheckVerdict::kUnsupported;
  const auto code_lines = CodeLines::create(code);
  // `failed()` always carries a verdict, so dereferencing it is valid.
  if (!code_lines) return *failed();
  const std::vector<int32_t>* table = code_lines->lines();
  if (table == nullptr) return *failed();
  if (!table_matches_interpreter(code, *table)) return CheckVerdict::kUnsupported;

  const py::Ref claimed = py::Ref::steal(PyObject_CallMethod(
      probe.monitoring.get(), "use_tool_id", "is", int(probe.tool), "vexa line table check"));
  if (!claimed) return *failed();
  const Step phases = instrumentation_phases(probe, *table);
  // Ensures the release calls start with no exception pending, whatever the phases left behind.
  PyErr_Clear();
  // The tool is always given back once claimed.
  const bool released = set_local_events(probe, 0) &&
                        py::Ref::steal(PyObject_CallMethod(probe.monitoring.get(), "free_tool_id",
                                                           "i", int(probe.tool)));
  if (!released) return *failed();
  return phases.value_or(CheckVerdict::kUnsupported);
}

#endif

}  // namespace

// A 32-bit build that passes both early steps keeps the initial unsupported verdict. Anything
// raised is cleared before the saved exception is restored.
CheckVerdict check_verdict() {
  const py::Ref saved = py::fetch_exception();
  CheckVerdict verdict = CheckVerdict::kUnsupported;
  if (const Step step = code_size_step()) {
    verdict = *step;
  } else {
    Probe probe;
    if (const Step step_after = prelude(probe)) {
      verdict = *step_after;
    } else {
#if SIZEOF_VOID_P == 8
      verdict = raw_steps(probe);
#endif
    }
  }
  PyErr_Clear();
  py::restore_exception(saved);
  return verdict;
}

// Builds its own `Probe`, which is released on return; the same save, clear and restore keeps the
// caller's exception intact.
std::optional<CheckVerdict> probe_prelude_verdict() {
  const py::Ref saved = py::fetch_exception();
  Probe probe;
  const Step step = prelude(probe);
  PyErr_Clear();
  py::restore_exception(saved);
  return step;
}

bool run_check(uint8_t expected) {
  // The lambda computes the verdict only if the state decides the check should run.
  return check_state().run(expected, [] { return check_verdict(); });
}

}  // namespace vexa::co_monitoring
