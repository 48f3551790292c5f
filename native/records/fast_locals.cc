/*
 * Reads a function frame's bound locals straight from its interpreter frame's slots.
 * FastLocalsLayout::build classifies each slot of a code object as plain, cell or skipped, and
 * collect walks a frame's slots with that classification. SlotLocals turns the result into arrays
 * and read turns it into a dict. The raw layout is used only after verify has matched this reader
 * against f_locals on a probe generator frame; fast_locals_supported caches that verdict in
 * g_verified. A frame that fails the code or completeness test yields -1, so the caller takes the
 * public route.
 */
#include "records/fast_locals.h"

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "python/errors.h"
#include "records/interpreter_frame.h"
#include "records/interpreter_layout.h"

namespace vexa {
namespace {

#if VEXA_INTERPRETER_FRAMES
#define VEXA_FAST_LOCALS 1
// Slot kinds (co_localspluskinds) that hold a cell.
constexpr uint8_t kKindCell = 0x40;
constexpr uint8_t kKindFree = 0x80;
#else
#define VEXA_FAST_LOCALS 0
#endif

// 0 not checked, 1 verified, 2 the public route only.
std::atomic<uint8_t> g_verified{0};

#if VEXA_FAST_LOCALS
// The frame object's pointer to its interpreter frame, read at a raw offset; collect and verify
// reject a null one.
const char* interpreter_frame(PyFrameObject* frame) {
  return reinterpret_cast<const char*>(layout::word_at(frame, layout::kFrameInterpreterFrame));
}

// Whether the slots hold every local of the frame (see the header).
bool slots_are_complete(const char* iframe) {
#if PY_VERSION_HEX >= 0x030D0000
  // Complete when the frame has no frame object, or that object's extra-locals field is empty.
  const uint64_t frame = layout::word_at(iframe, layout::kInterpreterFrameObject);
  return frame == 0 || layout::word_at(reinterpret_cast<const void*>(frame), layout::kFrameExtraLocals) == 0;
#else
  // Complete when the interpreter frame has no locals dict of its own and its stacktop field is
  // non-zero.
  return layout::word_at(iframe, layout::kInterpreterLocals) == 0 &&
         layout::int_at(iframe, layout::kInterpreterStacktop) != 0;
#endif
}
#endif

}  // namespace

std::unique_ptr<FastLocalsLayout> FastLocalsLayout::create(PyObject* code) {
  if (!fast_locals_supported()) return nullptr;
  std::unique_ptr<FastLocalsLayout> layout = build(code);
  if (layout != nullptr) {
    // Only the exact value "1" turns from_slots_ off; any other value, or none, keeps it on.
    const char* through_dict = std::getenv("VEXA_LOCALS_THROUGH_DICT");
    layout->from_slots_ = through_dict == nullptr || std::string_view(through_dict) != "1";
  }
  return layout;
}

std::unique_ptr<FastLocalsLayout> FastLocalsLayout::build(PyObject* code) {
#if VEXA_FAST_LOCALS
  if (!PyCode_Check(code)) return nullptr;
  auto* typed = reinterpret_cast<PyCodeObject*>(code);
  // Only optimized code whose names tuple and kinds bytes both match co_nlocalsplus is accepted;
  // anything else takes the public route.
  if (!(typed->co_flags & CO_OPTIMIZED)) return nullptr;
  PyObject* names = typed->co_localsplusnames;
  PyObject* kinds = typed->co_localspluskinds;
  const Py_ssize_t count = typed->co_nlocalsplus;
  if (!PyTuple_CheckExact(names) || !PyBytes_CheckExact(kinds) || PyTuple_GET_SIZE(names) != count ||
      PyBytes_GET_SIZE(kinds) != count) {
    return nullptr;
  }
  std::unique_ptr<FastLocalsLayout> layout(new FastLocalsLayout());
  layout->code_ = code;
  layout->names_ = py::Ref::borrow(names);
  layout->slots_.reserve(size_t(count));
  std::unordered_set<std::string_view> seen;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* name = PyTuple_GET_ITEM(names, i);
    // One odd name (not an exact str, longer than 1024 code points, or not encodable) rejects the
    // whole code. The encoding error is cleared so null carries no exception.
    if (!PyUnicode_CheckExact(name) || PyUnicode_GET_LENGTH(name) > 1024) return nullptr;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) {
      PyErr_Clear();
      return nullptr;
    }
    const std::string_view view(text, size_t(size));
    if (!seen.insert(view).second) return nullptr;  // the dict would keep the first slot only
    const uint8_t kind = uint8_t(PyBytes_AS_STRING(kinds)[i]);
    // __builtins__ is left out of every read, whatever its kind.
    if (view == "__builtins__") {
      layout->slots_.push_back(kSkipped);
    } else {
      // Cell and free slots may hold a cell object, whose content collect reads instead.
      layout->slots_.push_back((kind & (kKindCell | kKindFree)) ? kCell : kPlain);
    }
  }
  return layout;
#else
  (void)code;
  return nullptr;
#endif
}

Py_ssize_t FastLocalsLayout::collect(PyFrameObject* frame, PyObject** names, PyObject** values) const {
#if VEXA_FAST_LOCALS
  return collect(reinterpret_cast<const InterpreterFrame*>(interpreter_frame(frame)), names, values);
#else
  (void)frame, (void)names, (void)values;
  return -1;
#endif
}

Py_ssize_t FastLocalsLayout::collect(const InterpreterFrame* frame, PyObject** names, PyObject** values) const {
#if VEXA_FAST_LOCALS
  const char* iframe = reinterpret_cast<const char*>(frame);
  // A layout built for one code object is never applied to a frame running another: such a frame
  // yields -1.
  if (iframe == nullptr || layout::word_at(iframe, layout::kInterpreterCode) != reinterpret_cast<uintptr_t>(code_) ||
      !slots_are_complete(iframe)) {
    return -1;
  }
  // Slots start at a fixed offset; slots_ has co_nlocalsplus entries, so the walk covers exactly
  // the code's slots.
  auto* const* slots = reinterpret_cast<PyObject* const*>(iframe + layout::kInterpreterLocalsplus);
  Py_ssize_t count = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    PyObject* value = slots[i];
    if (value == nullptr || slots_[i] == kSkipped) continue;
    // A cell slot not yet holding a cell object passes its raw value through.
    if (slots_[i] == kCell && PyCell_Check(value)) {
      value = PyCell_GET(value);
      if (value == nullptr) continue;
    }
    names[count] = PyTuple_GET_ITEM(names_.get(), Py_ssize_t(i));
    values[count] = value;
    ++count;
  }
  return count;
#else
  (void)frame, (void)names, (void)values;
  return -1;
#endif
}

bool FastLocalsLayout::read(PyFrameObject* frame, py::Ref& out) const {
  out.reset();
  // Made first: its allocation may run a collection, and so Python code,
  // which must not come between reading the slots and using what they hold.
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return false;
  SlotLocals locals;
  // A frame that must take the public route returns true with out left null; only a dict failure
  // returns false.
  if (!locals.read(*this, frame)) return true;
  for (size_t i = 0; i < locals.size(); ++i) {
    if (PyDict_SetItem(dict.get(), locals.names()[i], locals.values()[i]) < 0) return false;
  }
  out = std::move(dict);
  return true;
}

namespace {

// Storage for frames with more slots than `SlotLocals` keeps inline, kept
// between frames. Taken while in use, so a nested reader makes its own.
thread_local std::unique_ptr<PyObject*[]> t_spare_slots;
thread_local size_t t_spare_capacity = 0;

}  // namespace

// names and values share one block of 2 * slots pointers, so 20 slots need 40, and a smaller block
// is replaced, not grown. The thread's spare is moved out, so a nested reader finds none and
// allocates its own.
void SlotLocals::take_spare(size_t slots) {
  if (!spare_) {
    spare_ = std::move(t_spare_slots);
    spare_capacity_ = std::exchange(t_spare_capacity, 0);
  }
  if (spare_capacity_ < 2 * slots) {
    spare_ = std::make_unique_for_overwrite<PyObject*[]>(2 * slots);
    spare_capacity_ = 2 * slots;
  }
  names_ = spare_.get();
  values_ = names_ + slots;
}

void SlotLocals::give_back_spare() {
  // Only a larger block replaces the thread's stored one, so the thread keeps its biggest.
  if (spare_capacity_ > t_spare_capacity) {
    t_spare_slots = std::move(spare_);
    t_spare_capacity = spare_capacity_;
  }
}

void SlotLocals::release() {
  held_ = false;
  // Lowered first: a finalizer run by a release sees no references to give back.
  const size_t size = std::exchange(size_, 0);
  for (size_t i = 0; i < size; ++i) Py_DECREF(values_[i]);
}

void SlotLocals::hold() {
  // Safe to call twice; after it the destructor drops one reference per value.
  if (held_) return;
  for (size_t i = 0; i < size_; ++i) Py_INCREF(values_[i]);
  held_ = true;
}

namespace {

#if VEXA_FAST_LOCALS
// A suspended generator frame with bound and unbound locals, a cell, a free
// variable, varargs and keyword arguments.
constexpr const char* kProbeScript =
    "import sys\n"
    "def probe_outer(a):\n"
    "    free = [a]\n"
    "    def probe(b, *rest, **named):\n"
    "        cell = b\n"
    "        gone = 1\n"
    "        del gone\n"
    "        def inner():\n"
    "            return cell, free\n"
    "        yield sys._getframe()\n"
    "        later = 5\n"
    "    return probe\n"
    "generator = probe_outer(1)(2, 3, k=4)\n"
    "frame = next(generator)\n";

bool verify() {
  py::Ref ns = py::Ref::steal(PyDict_New());
  if (!ns) return false;
  py::Ref ran = py::Ref::steal(PyRun_String(kProbeScript, Py_file_input, ns.get(), ns.get()));
  if (!ran) return false;
  PyObject* frame_object = PyDict_GetItemString(ns.get(), "frame");  // borrowed
  if (frame_object == nullptr || !PyFrame_Check(frame_object)) return false;
  auto* frame = reinterpret_cast<PyFrameObject*>(frame_object);
  py::Ref code = py::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  const char* iframe = interpreter_frame(frame);
  // The raw offsets must agree with the public objects: the interpreter frame points back to this
  // code and this frame object.
  if (iframe == nullptr || layout::word_at(iframe, layout::kInterpreterCode) != reinterpret_cast<uintptr_t>(code.get()) ||
      layout::word_at(iframe, layout::kInterpreterFrameObject) != reinterpret_cast<uintptr_t>(frame)) {
    return false;
  }
  const std::unique_ptr<FastLocalsLayout> layout = FastLocalsLayout::build(code.get());
  if (layout == nullptr) return false;
  py::Ref fast;
  if (!layout->read(frame, fast) || !fast) return false;
  // The public answer (on 3.12 this creates the frame's locals dict).
  py::Ref mapping = py::Ref::steal(PyObject_GetAttrString(frame_object, "f_locals"));
  if (!mapping) return false;
  py::Ref expected = py::Ref::steal(PyDict_New());
  if (!expected || PyDict_Update(expected.get(), mapping.get()) < 0) return false;
  // The probe's bound locals are b, rest, named, cell, inner and free, 6 in all; gone was deleted
  // and later is not yet bound. Both routes must then give the same names in the same order with
  // identical value objects.
  if (PyDict_GET_SIZE(expected.get()) != PyDict_GET_SIZE(fast.get()) || PyDict_GET_SIZE(fast.get()) != 6) return false;
  Py_ssize_t a = 0, b = 0;
  PyObject *key_a, *value_a, *key_b, *value_b;
  while (PyDict_Next(fast.get(), &a, &key_a, &value_a) && PyDict_Next(expected.get(), &b, &key_b, &value_b)) {
    if (PyUnicode_Compare(key_a, key_b) != 0 || value_a != value_b) return false;
  }
  if (PyErr_Occurred()) return false;
  // A frame whose locals reach beyond its slots is left to the public route.
#if PY_VERSION_HEX >= 0x030D0000
  if (layout::word_at(frame, layout::kFrameExtraLocals) != 0) return false;
  // Writing a name that is no slot through the proxy must fill the extra-locals field, and the
  // reader must then decline the frame.
  const py::Ref extra = py::Ref::steal(PyUnicode_FromString("extra"));
  if (!extra || PyObject_SetItem(mapping.get(), extra.get(), Py_None) < 0) return false;
  if (layout::word_at(frame, layout::kFrameExtraLocals) == 0) return false;
#else
  // Reading f_locals must have made the interpreter frame's own locals dict, which
  // slots_are_complete then rejects.
  if (layout::word_at(iframe, layout::kInterpreterLocals) != reinterpret_cast<uintptr_t>(mapping.get())) return false;
#endif
  // The reader must now decline: success with a null dict.
  if (!layout->read(frame, fast) || fast) return false;
  return true;
}
#endif

}  // namespace

bool fast_locals_supported() {
  uint8_t state = g_verified.load(std::memory_order_acquire);
  if (state == 0) [[unlikely]] {
#if VEXA_FAST_LOCALS
    // verify runs Python code that may raise. The caller's pending exception is saved and restored
    // around it, and anything verify leaves is discarded.
    py::Ref saved = py::fetch_exception();
    const bool ok = verify();
    PyErr_Clear();
    py::restore_exception(std::move(saved));
    // 1 means verified and 2 means the public route only; 0 lasts only until a verdict is stored.
    state = ok ? 1 : 2;
#else
    state = 2;
#endif
    g_verified.store(state, std::memory_order_release);
  }
  return state == 1;
}

}  // namespace vexa
