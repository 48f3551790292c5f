/*
 * Works out a frame's current line two ways: a per-code table built from co_lines() that maps each
 * 2-byte instruction unit to a line, and the interpreter's own answer through
 * PyFrame_GetLineNumber or f_lineno. The table is consulted only while the process-wide line-table
 * check reports the layout supported. The checking variants run that check if it never ran, and
 * otherwise give an empty answer. The free functions try the table first when a CodeLines is
 * given, then fall back to the interpreter. On the interpreter-frame route they use an existing
 * frame object rather than making one.
 */
#include "records/code_lines.h"

#include <limits>

#include "core/invariant.h"
#include "records/interpreter_layout.h"
#include "records/line_table_check.h"

namespace vexa {
namespace {

using State = lines::LineTableCheckState;

// Whether the table may be trusted now; a check that was never run is run
// here (a retry after an inconclusive one is left to tracer construction).
bool table_trusted() {
  // Any state other than supported or not-run, an inconclusive one included, reads as untrusted
  // here.
  const uint8_t state = co_monitoring::check_state().load();
  if (state == State::kSupported) return true;
  if (state == State::kNotRun) return co_monitoring::run_check(State::kNotRun);
  return false;
}

// -1 is a valid result, so only a pending exception marks a conversion failure; an in-range
// failure keeps PyLong_AsLongLong's exception, while 2147483648 sets OverflowError here.
bool to_i32(PyObject* value, int32_t& out) {
  const long long number = PyLong_AsLongLong(value);
  if (number == -1 && PyErr_Occurred()) return false;
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "line number out of range for a 32-bit integer");
    return false;
  }
  out = int32_t(number);
  return true;
}

// The all-ones return is ambiguous in the same way, so failure is judged by PyErr_Occurred alone.
bool to_u64(PyObject* value, uint64_t& out) {
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = number;
  return true;
}

// `f_lineno` when the interpreter has no line for the frame: None is no
// line, anything else is converted by `convert`.
template <typename T, typename Convert>
bool attribute_line(PyFrameObject* frame, std::optional<T>& out, Convert&& convert) {
  // Reached only after PyFrame_GetLineNumber gave a negative line; a failing attribute read leaves
  // its exception set.
  const py::Ref value =
      py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(frame), "f_lineno"));
  if (!value) return false;
  if (value.is_none()) {
    out.reset();
    return true;
  }
  T line{};
  if (!convert(value.get(), line)) return false;
  out = line;
  return true;
}

}  // namespace

// co_firstlineno is read and range-checked before construction, so a bad value yields null with an
// exception instead of an object.
std::shared_ptr<CodeLines> CodeLines::create(PyObject* code) {
  const py::Ref first = py::Ref::steal(PyObject_GetAttrString(code, "co_firstlineno"));
  if (!first) return nullptr;
  int32_t first_line = 0;
  if (!to_i32(first.get(), first_line)) return nullptr;
  return std::shared_ptr<CodeLines>(new CodeLines(py::Ref::borrow(code), first_line));
}

// The try_to_lock attempt skips releasing the interpreter lock when nobody else is building.
// built_ is re-read under the mutex because the previous holder may have finished the table. A
// failed build leaves built_ false, so the next caller tries again.
const std::vector<int32_t>* CodeLines::build_once() {
  // Wait for a concurrent builder without holding the interpreter lock: the
  // builder needs it for its Python calls.
  std::unique_lock lock(build_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    Py_BEGIN_ALLOW_THREADS
    lock.lock();
    Py_END_ALLOW_THREADS
  }
  if (built_.load(std::memory_order_acquire)) return &table_;
  if (!build()) return nullptr;
  // Pairs with the acquire load in lines(): a reader that sees true also sees the moved-in table_.
  built_.store(true, std::memory_order_release);
  return &table_;
}

// The table is built in a local vector and moved in only on success. co_lines() ranges are in
// bytes, so (4, 10, 7) sets slots 2, 3 and 4 to 7. Slots no range reaches, and ranges whose line
// is None, stay -1.
bool CodeLines::build() {
  const py::Ref ranges = py::Ref::steal(PyObject_CallMethod(code_.get(), "co_lines", nullptr));
  if (!ranges) return false;
  const py::Ref iterator = py::Ref::steal(PyObject_GetIter(ranges.get()));
  if (!iterator) return false;
  std::vector<int32_t> table;
  while (py::Ref item = py::Ref::steal(PyIter_Next(iterator.get()))) {
    if (!PyTuple_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "co_lines() item must be a tuple, not %.200s",
                   Py_TYPE(item.get())->tp_name);
      return false;
    }
    if (PyTuple_GET_SIZE(item.get()) != 3) {
      PyErr_Format(PyExc_ValueError, "co_lines() item must have 3 elements, not %zd",
                   PyTuple_GET_SIZE(item.get()));
      return false;
    }
    uint64_t start = 0, end = 0;
    if (!to_u64(PyTuple_GET_ITEM(item.get(), 0), start) ||
        !to_u64(PyTuple_GET_ITEM(item.get(), 1), end)) {
      return false;
    }
    PyObject* line_object = PyTuple_GET_ITEM(item.get(), 2);
    int32_t line = -1;
    if (line_object != Py_None && !to_i32(line_object, line)) return false;
    const uint64_t s = start / 2, e = end / 2;
    if (s > e) fail_invariant("co_lines() range starts after its end");
    // The table grows with -1 filler, so ranges need not arrive in order.
    if (e > table.size()) table.resize(size_t(e), -1);
    for (uint64_t i = s; i < e; ++i) table[size_t(i)] = line;
  }
  // PyIter_Next returns null both at the end and on error; only a pending exception means failure.
  if (PyErr_Occurred()) return false;
  table.shrink_to_fit();
  table_ = std::move(table);
  return true;
}

// Gives the same answers as frame_line, but asks table_trusted before each use of the table. An
// untrusted table, or pointers other than 8 bytes, gives an empty answer so the caller asks the
// interpreter.
bool CodeLines::frame_line_checking(PyFrameObject* frame, std::optional<int32_t>& out) {
  out.reset();
  if (!table_trusted()) return true;
#if SIZEOF_VOID_P == 8
  if (layout::int_at(frame, layout::kFrameLinenoOffset) != 0) return true;  // set by a tracer
  {
    const py::Ref frame_code = py::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    if (frame_code.get() != code_.get()) return true;
  }
  const int lasti = PyFrame_GetLasti(frame);
  // No instruction has run yet; first_line_ stands in unless it is negative.
  if (lasti < 0) {
    if (first_line_ >= 0) out = first_line_;
    return true;
  }
  if (!table_trusted()) return true;
  return line_at(lasti, out);
#else
  (void)frame;
  return true;
#endif
}

#if VEXA_INTERPRETER_FRAMES
// Interpreter-frame twin of frame_line_checking. A tracer-set line is looked for only when a frame
// object already exists, since none is made here.
bool CodeLines::interpreter_line_checking(const InterpreterFrame* frame, std::optional<int32_t>& out) {
  out.reset();
  if (!table_trusted()) return true;
  const PyObject* object = interpreter_frames::frame_object(frame);
  if (object != nullptr && layout::int_at(object, layout::kFrameLinenoOffset) != 0) return true;
  if (interpreter_frames::code(frame) != code_.get()) return true;
  const int lasti = interpreter_frames::lasti(frame);
  if (lasti < 0) {
    if (first_line_ >= 0) out = first_line_;
    return true;
  }
  if (!table_trusted()) return true;
  return line_at(lasti, out);
}
#endif

namespace {

#if VEXA_INTERPRETER_FRAMES
// The interpreter's line of a running frame without a frame object, as
// `PyFrame_GetLineNumber` gives it for a new one (none when it is negative).
template <class Line>
bool interpreter_line_number(const InterpreterFrame* frame, std::optional<Line>& out) {
  const int line = PyUnstable_InterpreterFrame_GetLine(
      reinterpret_cast<struct _PyInterpreterFrame*>(const_cast<InterpreterFrame*>(frame)));
  if (line >= 0) {
    out = Line(line);
  } else {
    out.reset();
  }
  return true;
}
#endif

}  // namespace

// An existing frame object is preferred, so a line a tracer stored there is honoured. On the
// frame-object route, a null object() returns false with the exception materialise set.
bool frame_line_number(const EventFrame& frame, std::optional<uint64_t>& out) {
#if VEXA_INTERPRETER_FRAMES
  if (const InterpreterFrame* running = frame.interpreter()) [[likely]] {
    if (PyObject* object = interpreter_frames::frame_object(running)) {
      return frame_line_number(reinterpret_cast<PyFrameObject*>(object), out);
    }
    return interpreter_line_number(running, out);
  }
#endif
  auto* object = reinterpret_cast<PyFrameObject*>(frame.object());
  return object != nullptr && frame_line_number(object, out);
}

// An empty table answer falls through to the interpreter's line, while a table failure returns
// false at once.
bool frame_line_number_i32_with(const EventFrame& frame, CodeLines* lines, std::optional<int32_t>& out) {
#if VEXA_INTERPRETER_FRAMES
  if (const InterpreterFrame* running = frame.interpreter()) [[likely]] {
    PyObject* object = interpreter_frames::frame_object(running);
    if (object != nullptr) return frame_line_number_i32_with(reinterpret_cast<PyFrameObject*>(object), lines, out);
    if (lines != nullptr) {
      if (!lines->interpreter_line(running, out)) return false;
      if (out) return true;
    }
    return interpreter_line_number(running, out);
  }
#endif
  auto* object = reinterpret_cast<PyFrameObject*>(frame.object());
  return object != nullptr && frame_line_number_i32_with(object, lines, out);
}

int32_t stored_frame_lineno(const EventFrame& frame) {
#if VEXA_INTERPRETER_FRAMES
  if (const InterpreterFrame* running = frame.interpreter()) [[likely]] {
    PyObject* object = interpreter_frames::frame_object(running);
    // With no frame object there is no stored line; 0 is returned rather than making one.
    return object != nullptr ? stored_frame_lineno(reinterpret_cast<PyFrameObject*>(object)) : 0;
  }
#endif
  return stored_frame_lineno(reinterpret_cast<PyFrameObject*>(frame.object()));
}

bool frame_line_number(PyFrameObject* frame, std::optional<uint64_t>& out) {
  const int line = PyFrame_GetLineNumber(frame);
  if (line >= 0) {
    out = uint64_t(line);
    return true;
  }
  return attribute_line(frame, out, to_u64);
}

bool frame_line_number_i32_with(PyFrameObject* frame, CodeLines* lines,
                                std::optional<int32_t>& out) {
  if (lines != nullptr) {
    if (!lines->frame_line(frame, out)) return false;
    if (out) return true;
  }
  const int line = PyFrame_GetLineNumber(frame);
  if (line >= 0) {
    out = int32_t(line);
    return true;
  }
  return attribute_line(frame, out, to_i32);
}

}  // namespace vexa
