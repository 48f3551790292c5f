// Per-code verdicts of the host's audit module: how the reads of a
// `__repr__` (or of the functions it relies on) are to be certified.
//
// `classify(code)` (in `vexa/_repr_audit.py`) returns None (refused) or
// (shape, data):
// - shape 0: the text is a constant; nothing is read.
// - shape 1: data is (type names read, fields). The first is an iterable of
//   the names read on the object's class (only whether it yields anything
//   counts); each field is (kind, attribute path, flags) with the path's
//   names turned into indexes into the code's `co_names`. A property getter
//   is certified by the same verdict: its value is the field flagged
//   `kFieldReturned`, or an exact str when the code assembles text.
// - shapes 2 and 3: the recursion guard of `reprlib.recursive_repr` (2) and
//   of dataclasses' own copy using `_thread.get_ident` (3); data is a list of
//   (cell index of the running set, cell index of the wrapped function).
// - shape 4: `enum.Enum.__repr__`; no data.
// - shape 5: the `__repr__` of named tuples; data is [(cell index of the
//   "%r" template, 0)].
// A field of a call kind (`kCall` + kind) calls the method its path ends
// with; a field with an empty path reads `self` itself.
//
// `VERDICTS` maps a code object's address to its slot (a weak reference to
// the code, the verdict or none for a refusal); a slot whose code died is
// replaced when another code object takes the address.
//
// Contract: the interpreter lock is held for every call; the table's lock
// is held only for its own look-ups and inserts, never while Python code runs.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "python/ref.h"

namespace vexa::repr_reuse {

enum class FieldKind : uint32_t {
  kRepr = 0,      // repr() or ascii() of the value
  kStr = 1,       // str() of the value, or format() without a spec
  kFormat = 2,    // format() with a constant spec: an exact int, float, str or bool
  kOperand = 3,   // the value itself is text: an exact str
  kBuiltin = 4,   // a builtin the code calls, which must be the real one
  kLength = 5,    // len() of the value: an exact built-in container, str or bytes
  kTypeOf = 6,    // only the value's type counts (isinstance's first argument)
  kClass = 7,     // isinstance's class: a global bound to a plain class
  kCall = 8,      // plus kRepr, kStr, kFormat or kOperand: the result of a method call
};

inline constexpr uint32_t kLastFieldKind = uint32_t(FieldKind::kCall) + uint32_t(FieldKind::kOperand);

inline constexpr uint8_t kFieldFromGlobal = 1;  // the path starts at a global, not at self
inline constexpr uint8_t kFieldReturned = 2;    // the code returns the value itself

struct Field {
  FieldKind kind = FieldKind::kRepr;  // for a call: kCall, with `used` saying how its result is used
  FieldKind used = FieldKind::kRepr;
  std::vector<uint32_t> names;  // indexes into co_names
  uint8_t flags = 0;
};

enum class Shape : uint32_t {
  kConstant = 0,
  kFields = 1,
  kReprlibGuard = 2,
  kThreadGuard = 3,
  kEnumRepr = 4,
  kTupleRepr = 5,
};

struct Verdict {
  Shape shape = Shape::kConstant;
  bool reads_type_names = false;
  std::vector<Field> fields;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
};

// What is known of a code object: nothing yet, a refusal, or a verdict.
struct VerdictLookup {
  bool known = false;
  std::shared_ptr<const Verdict> verdict;  // null when refused
};

[[nodiscard]] VerdictLookup find_verdict(PyObject* code);

// Reads classify's result for `code`. Null verdict with no exception: the
// result was None (refused). Null with an exception: malformed.
[[nodiscard]] std::shared_ptr<const Verdict> parse_verdict(PyObject* code, PyObject* result);

// Runs the audit of each code object (a refusal when classify raises,
// counted under "internal"). False with an exception set only for a failure
// outside classify (no memory).
[[nodiscard]] bool audit(PyObject* classify, std::vector<py::Ref>& codes);

}  // namespace vexa::repr_reuse
