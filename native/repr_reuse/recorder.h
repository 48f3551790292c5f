// `Rec`: one recording of what an object's repr depends on. It follows the
// object graph the way the interpreter's reprs do, replaying the audit
// verdict of each Python-level `__repr__` it meets, and emits the guards
// that prove the text unchanged; or it refuses, with one of a fixed set of
// reasons, or ends pending when a code object has not been audited yet.
//
// Recording reads objects only in ways that run no Python code: attribute
// reads go through the generic lookup only after the class was seen to hold
// no descriptor other than a slot for the name.
//
// Contract: interpreter lock held, cycle collector paused (`GcPause`). A
// `Rec` is scratch state, reset by `record` and reused by its thread's cache.
#pragma once

#include <Python.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "python/ref.h"
#include "repr_reuse/guard.h"
#include "repr_reuse/verdicts.h"

namespace vexa::repr_reuse {

enum class RecStatus : uint8_t { kGuards, kRefused, kPending };

class Rec {
 public:
  static constexpr uint32_t kMaxDepth = 40;
  static constexpr size_t kMaxGuards = 65535;

  // Records the dependencies of `object`'s repr (its type's repr slot is the
  // Python-level one).
  [[nodiscard]] RecStatus record(PyObject* object);

  std::vector<Guard>& guards() { return guards_; }
  uint32_t max_depth() const { return max_depth_; }
  const char* reason() const { return reason_; }
  // Code objects met without a verdict; `audit` empties it.
  std::vector<py::Ref>& pending() { return pending_; }

 private:
  bool refuse(const char* reason) {
    if (reason_ == nullptr) reason_ = reason;
    return false;
  }
  bool repr_dep(PyObject* object);
  bool str_dep(PyObject* object);
  bool object_dep(PyObject* object);
  bool repr_function(PyObject* function, PyObject* self);
  // The class name reads of a `__repr__` (`type(self).__name__` and the like).
  bool class_names(PyObject* self);
  bool enum_repr(PyFunctionObject* function, PyObject* self);
  bool tuple_repr(const Verdict& verdict, PyFunctionObject* function, PyObject* self);
  // `returned`, when given, receives the value of the field the code
  // returns (a getter's result) instead of checking it as text.
  bool apply_fields(const Verdict& verdict, PyFunctionObject* function, PyObject* self,
                    py::Ref* returned = nullptr);
  // The value of the property `descriptor` on `base`, as its getter computes it.
  py::Ref property_value(PyObject* base, PyObject* descriptor);
  py::Ref enum_property_value(PyObject* base, PyObject* descriptor);
  // The result of calling the method `name` of `base` without arguments.
  py::Ref method_result(PyObject* base, PyObject* name);
  // What the getter, method or `__str__` `function` returns for `base`: the
  // value of the field it returns, or an exact str standing for the text it
  // assembles (only its type matters: its inputs are guarded).
  py::Ref computed_value(PyObject* function, PyObject* base, const char* not_function, const char* unsupported);
  // The verdict of a Python function's code (guarded); null when pending or refused.
  std::shared_ptr<const Verdict> function_verdict(PyObject* function, const char* refused);
  bool apply_guard_wrapper(const Verdict& verdict, PyFunctionObject* function, PyObject* self);
  bool type_is(PyObject* object);
  bool type_guard(PyTypeObject* type);
  // A new reference to the attribute `name` of `base`, or null (refused).
  py::Ref attribute(PyObject* base, PyObject* name);
  // A new reference to what the code's global `name` resolves to, or null.
  py::Ref global(PyFunctionObject* function, PyObject* name);
  bool global_is(PyFunctionObject* function, PyObject* name, PyObject* expected, const char* rebound);
  void add(Guard guard) { guards_.push_back(std::move(guard)); }

  std::vector<Guard> guards_;
  uint32_t depth_ = 0;
  uint32_t deepest_ = 0;  // the deepest level reached below the object being followed
  uint32_t max_depth_ = 0;
  PyObject* root_ = nullptr;
  // Objects followed: the depth below them (their subtree's height), or
  // kOnPath while they are being followed (a cycle).
  std::unordered_map<PyObject*, uint32_t> followed_;
  std::unordered_set<PyObject*> typed_;                 // objects whose type is guarded
  std::unordered_set<PyTypeObject*> versioned_;         // types whose version is guarded
  std::unordered_set<PyObject*> recursion_guarded_;     // objects inside their own recursion-guarded repr
  std::vector<py::Ref> pending_;
  bool is_pending_ = false;
  const char* reason_ = nullptr;
};

}  // namespace vexa::repr_reuse
