// `Guard`: one check that something a kept repr text was made from is
// unchanged. A recording (`Rec`) emits them in dependency order (an
// object's type before its version tag before its attributes), and
// `all_hold` evaluates them in that order, stopping at the first that fails,
// so no check runs on a premise that no longer holds.
//
// No check runs Python code: attribute reads are repeated only where the
// recording proved the interpreter's generic lookup finds a plain value or a
// slot, and container checks compare identities.
//
// Ownership: a guard holds strong references to what it compares (its
// subject, the expected objects, a snapshot's items); a null subject stands
// for the object whose repr is kept, which the caller passes in.
//
// Contract: interpreter lock held; `all_hold` runs with the cycle collector
// paused (see `GcPause`).
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <vector>

#include "python/ref.h"

namespace vexa::repr_reuse {

enum class GuardKind : uint8_t {
  kTypeIs,        // Py_TYPE(subject) is expected
  kVersionTag,    // the type `subject` still has version tag `tag`
  kTypeNames,     // the heap type `subject` still has __name__ key and __qualname__ extra
  kFunctionCode,  // the function `subject` still runs code `expected` through the plain call slot
  kFunctionName,  // the function `subject` still has __qualname__ `expected`
  kAttrIs,        // the generic lookup of `key` on `subject` gives `expected`
  kGlobalIs,      // the global `key` (globals `subject`, builtins `extra`) is `expected`
  kDictEntryIs,   // the dict `subject` maps `key` to `expected`
  kCellIs,        // the cell `subject` holds `expected`
  kNotRunning,    // (id(object `key`), this thread) is not in the set `subject`
  kListItems,     // the list `subject` holds exactly `items`
  kDictItems,     // the dict `subject` holds exactly `items` (key, value, ...), in order
  kSetItems,      // the set `subject` iterates exactly `items`
  kLength,        // the list, dict or set `subject` still holds `tag` items
  kMethodIs,      // the generic lookup of `key` on `subject` gives a method of `expected` bound to it
};

struct Guard {
  GuardKind kind = GuardKind::kTypeIs;
  uint32_t tag = 0;
  py::Ref subject;  // null: the object whose repr is kept
  py::Ref expected;
  py::Ref key;
  py::Ref extra;
  std::vector<py::Ref> items;
};

// The type's version tag, or 0 when it has no valid one (3.12 marks a valid
// tag with a flag; later interpreters clear the tag itself).
inline unsigned int version_tag(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030D0000
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
  return type->tp_version_tag;
}

// Whether every guard holds for `root` (the object whose repr is kept).
[[nodiscard]] bool all_hold(std::span<const Guard> guards, PyObject* root);

// The size a guard adds to its cache entry, in words.
[[nodiscard]] uint64_t guard_words(const Guard& guard);

// Pauses the cycle collector for its lifetime, so that no finaliser runs
// between the checks (and none of them can run Python code that way).
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace vexa::repr_reuse
