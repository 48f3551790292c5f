/*
 * Keeps one verdict per code object, classifying each code object at most once while it stays
 * alive. `audit` calls `classify` on every pending code object not yet known, and `parse_verdict`
 * turns the result into a `Verdict`, reading fields or pairs according to the shape. `store` files
 * the verdict, or a null refusal, under the code object's address together with a weak reference
 * to it. `find_verdict` trusts a slot only while that weak reference still leads to the same
 * object. The table's mutex is held only inside `store` and `find_verdict`, never while `classify`
 * runs.
 */
#include "repr_reuse/verdicts.h"

#include <mutex>
#include <unordered_map>

#include "python/compat.h"
#include "repr_reuse/settings.h"

namespace vexa::repr_reuse {
namespace {

// The weak reference tells the code object this slot was made for apart from a later object at the
// same address.
struct VerdictSlot {
  py::Ref code_ref;  // weak reference to the code object
  std::shared_ptr<const Verdict> verdict;
};

struct VerdictTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, VerdictSlot> slots;
};

// Never freed; its references are released only with the process.
VerdictTable& verdicts() {
  static VerdictTable* table = new VerdictTable;
  return *table;
}

// Whether the weak reference still leads to `code`.
bool leads_to(PyObject* weak, PyObject* code) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* target = nullptr;
  // A failed dereference is cleared and leaves `target` null, so the slot reads as unknown instead
  // of raising.
  if (PyWeakref_GetRef(weak, &target) < 0) PyErr_Clear();
  Py_XDECREF(target);  // only the address is compared
#else
  PyObject* target = PyWeakref_GetObject(weak);  // borrowed
#endif
  // A dead weak reference yields null (3.13+) or Py_None (older), and neither equals a live
  // `code`, so the stale slot is ignored.
  return target == code;
}

bool malformed(const char* what) {
  PyErr_Format(PyExc_ValueError, "malformed repr verdict: %s", what);
  return false;
}

bool read_u32(PyObject* value, uint32_t& out) {
  const unsigned long number = PyLong_AsUnsignedLong(value);
  // Only -1 together with a pending error marks a failure; PyLong_AsUnsignedLong raises
  // OverflowError for a negative int and TypeError for a non-int.
  if (number == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  // Where unsigned long is 64 bits, a value such as 2**32 passes the conversion and is refused
  // here as malformed.
  if (number > UINT32_MAX) return malformed("number out of range");
  out = uint32_t(number);
  return true;
}

// The index of each name of `names` in the code's co_names.
bool read_names(PyObject* code, PyObject* names, std::vector<uint32_t>& out) {
  PyObject* co_names = reinterpret_cast<PyCodeObject*>(code)->co_names;
  py::Ref iterator = py::Ref::steal(PyObject_GetIter(names));
  if (!iterator) return false;
  while (py::Ref name = py::Ref::steal(PyIter_Next(iterator.get()))) {
    Py_ssize_t index = -1;
    // A linear search compared with Py_EQ, so an equal but distinct str still matches; the first
    // equal entry gives the index.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(co_names); ++i) {
      const int equal = PyObject_RichCompareBool(PyTuple_GET_ITEM(co_names, i), name.get(), Py_EQ);
      if (equal < 0) return false;
      if (equal) {
        index = i;
        break;
      }
    }
    if (index < 0) return malformed("a name that the code does not use");
    out.push_back(uint32_t(index));
  }
  // PyIter_Next returns null both when the iterator is exhausted and on error; only the pending
  // exception tells them apart.
  return !PyErr_Occurred();
}

bool read_fields(PyObject* code, PyObject* data, Verdict& verdict) {
  if (!PyTuple_Check(data) || PyTuple_GET_SIZE(data) != 2) return malformed("fields");
  py::Ref type_names = py::Ref::steal(PyObject_GetIter(PyTuple_GET_ITEM(data, 0)));
  if (!type_names) return false;
  // Only one item is pulled, since only whether the names iterable is empty matters.
  py::Ref first = py::Ref::steal(PyIter_Next(type_names.get()));
  if (PyErr_Occurred()) return false;
  verdict.reads_type_names = bool(first);
  py::Ref fields = py::Ref::steal(PyObject_GetIter(PyTuple_GET_ITEM(data, 1)));
  if (!fields) return false;
  while (py::Ref spec = py::Ref::steal(PyIter_Next(fields.get()))) {
    py::Ref items = py::Ref::steal(PySequence_Tuple(spec.get()));
    if (!items) return false;
    if (PyTuple_GET_SIZE(items.get()) != 3) return malformed("field");
    Field field;
    uint32_t kind = 0;
    uint32_t flags = 0;
    if (!read_u32(PyTuple_GET_ITEM(items.get(), 0), kind)) return false;
    // Kinds run from 0 to 11, the last being kCall plus kOperand.
    if (kind > kLastFieldKind) return malformed("field kind");
    if (!read_names(code, PyTuple_GET_ITEM(items.get(), 1), field.names)) return false;
    if (!read_u32(PyTuple_GET_ITEM(items.get(), 2), flags)) return false;
    // Only the two flag bits kFieldFromGlobal (1) and kFieldReturned (2) exist, so 0 to 3 are
    // valid.
    if (flags >= 4) return malformed("field flags");
    // Kinds 8 to 11 encode a call plus how its result is used; for example, 10 becomes kind kCall
    // with `used` kFormat (10 - 8 = 2).
    if (kind >= uint32_t(FieldKind::kCall)) {
      field.kind = FieldKind::kCall;
      field.used = FieldKind(kind - uint32_t(FieldKind::kCall));
    } else {
      field.kind = FieldKind(kind);
    }
    field.flags = uint8_t(flags);
    // Only a field read from self itself has no path.
    const bool needs_a_name = field.kind == FieldKind::kBuiltin || field.kind == FieldKind::kClass ||
                              field.kind == FieldKind::kCall || (field.flags & kFieldFromGlobal);
    if (field.names.empty() && needs_a_name) return malformed("field without names");
    verdict.fields.push_back(std::move(field));
  }
  return !PyErr_Occurred();
}

bool read_pairs(PyObject* data, Verdict& verdict) {
  py::Ref iterator = py::Ref::steal(PyObject_GetIter(data));
  if (!iterator) return false;
  while (py::Ref pair = py::Ref::steal(PyIter_Next(iterator.get()))) {
    py::Ref items = py::Ref::steal(PySequence_Tuple(pair.get()));
    if (!items) return false;
    if (PyTuple_GET_SIZE(items.get()) != 2) return malformed("pair");
    uint32_t a = 0;
    uint32_t b = 0;
    if (!read_u32(PyTuple_GET_ITEM(items.get(), 0), a) || !read_u32(PyTuple_GET_ITEM(items.get(), 1), b)) {
      return false;
    }
    verdict.pairs.emplace_back(a, b);
  }
  if (PyErr_Occurred()) return false;
  // Exactly one pair is required: an empty list or two pairs are both malformed.
  if (verdict.pairs.size() != 1) return malformed("a closure shape takes one pair");
  return true;
}

void store(PyObject* code, py::Ref code_ref, std::shared_ptr<const Verdict> verdict) {
  VerdictTable& table = verdicts();
  std::lock_guard lock(table.mutex);
  // Plain assignment replaces any earlier slot at this address, including one left by a dead code
  // object.
  table.slots[reinterpret_cast<uintptr_t>(code)] = VerdictSlot{std::move(code_ref), std::move(verdict)};
}

}  // namespace

VerdictLookup find_verdict(PyObject* code) {
  VerdictTable& table = verdicts();
  std::lock_guard lock(table.mutex);
  auto found = table.slots.find(reinterpret_cast<uintptr_t>(code));
  // An absent slot and a stale slot both come back as unknown; the stale slot stays until `store`
  // overwrites it.
  if (found == table.slots.end() || !leads_to(found->second.code_ref.get(), code)) return {};
  return {true, found->second.verdict};
}

std::shared_ptr<const Verdict> parse_verdict(PyObject* code, PyObject* result) {
  if (result == Py_None) return nullptr;
  py::Ref items = py::Ref::steal(PySequence_Tuple(result));
  if (!items) return nullptr;
  if (PyTuple_GET_SIZE(items.get()) != 2) {
    malformed("not a (shape, data) pair");
    return nullptr;
  }
  uint32_t shape = 0;
  if (!read_u32(PyTuple_GET_ITEM(items.get(), 0), shape)) return nullptr;
  auto verdict = std::make_shared<Verdict>();
  PyObject* data = PyTuple_GET_ITEM(items.get(), 1);
  // The raw number is cast before it is checked, so the default branch is what refuses values
  // above 5; shapes 0 and 4 ignore their data.
  switch (Shape(shape)) {
    case Shape::kConstant: break;
    case Shape::kFields:
      if (!read_fields(code, data, *verdict)) return nullptr;
      break;
    case Shape::kReprlibGuard:
    case Shape::kThreadGuard:
    case Shape::kTupleRepr:
      if (!read_pairs(data, *verdict)) return nullptr;
      break;
    case Shape::kEnumRepr: break;
    default: malformed("unknown shape"); return nullptr;
  }
  // The shape is set only after its data was read successfully, so a partly read verdict is never
  // returned.
  verdict->shape = Shape(shape);
  return verdict;
}

bool audit(PyObject* classify, std::vector<py::Ref>& codes) {
  for (py::Ref& code : codes) {
    // A stored refusal also counts as known, so a code object that was refused is not classified
    // again.
    if (find_verdict(code.get()).known) continue;
    py::Ref code_ref = py::Ref::steal(PyWeakref_NewRef(code.get(), nullptr));
    // The weak reference is made before classify runs; a code object that cannot take one is left
    // unstored and stays unknown.
    if (!code_ref) {
      PyErr_Clear();
      continue;  // counted as "code without weak references" when recorded
    }
    std::shared_ptr<const Verdict> verdict;
    py::Ref result = py::Ref::steal(PyObject_CallOneArg(classify, code.get()));
    if (result) verdict = parse_verdict(code.get(), result.get());
    if (PyErr_Occurred()) {
      // Returning here leaves `codes` uncleared; code objects already stored are skipped through
      // `find_verdict` the next time.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;  // KeyboardInterrupt and the like
      PyErr_Clear();
      count_reason("internal");
      // An ordinary exception from classify or from parsing is stored as a refusal, so that code
      // object is not retried.
      verdict = nullptr;
    }
    store(code.get(), std::move(code_ref), std::move(verdict));
  }
  codes.clear();
  return true;
}

}  // namespace vexa::repr_reuse
