/*
 * Walks the object graph that a repr would print, turning each fact the text depends on into a
 * Guard, or refusing the object. `record` resets the walk state and calls `repr_dep`, which
 * follows builtin containers itself and hands any other object to `object_dep`. `object_dep`
 * dispatches on the type's repr slot to the audit's verdict for the `__repr__` code. Verdicts
 * drive `apply_fields`, which replays the attribute paths, globals and method calls that certified
 * code reads, through `attribute`, `method_result`, `global_is` and the property helpers. The
 * result is kGuards, kRefused with a reason, or kPending when some code object has no verdict yet
 * and was queued in `pending_`.
 */
#include "repr_reuse/recorder.h"

#include <algorithm>
#include <string_view>

#include "python/args.h"
#include "repr_reuse/canon.h"

namespace vexa::repr_reuse {
namespace {

// Marks an object that is still being walked, so meeting it again means a cycle. Once its walk
// finishes, the entry holds its subtree height instead.
constexpr uint32_t kOnPath = UINT32_MAX;
constexpr int64_t kMaxIntBits = 2000;  // far below any int-to-str digit limit

// Immutable builtins whose repr needs no guard of its own. Only large ints among them are refused.
bool is_leaf(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  return object == Py_None || type == &PyBool_Type || type == &PyFloat_Type || type == &PyUnicode_Type ||
         type == &PyBytes_Type || type == &PyComplex_Type || type == &PyLong_Type;
}

Guard guard_of(GuardKind kind, PyObject* subject, PyObject* expected = nullptr) {
  Guard guard;
  guard.kind = kind;
  // The guard takes its own references, so it keeps its subject and expected object alive.
  guard.subject = py::Ref::borrow(subject);
  guard.expected = py::Ref::borrow(expected);
  return guard;
}

}  // namespace

RecStatus Rec::record(PyObject* object) {
  // Every per-walk set starts empty, so nothing from the previous object carries over. `pending_`
  // is not cleared here and keeps collecting code objects across calls.
  guards_.clear();
  followed_.clear();
  typed_.clear();
  versioned_.clear();
  recursion_guarded_.clear();
  depth_ = 0;
  deepest_ = 0;
  max_depth_ = 0;
  is_pending_ = false;
  reason_ = nullptr;
  // With `root_` known, guards on the recorded object itself leave their subject null, so the
  // cache entry can hold that object weakly.
  root_ = object;
  const bool ok = repr_dep(object);
  root_ = nullptr;
  // Pending takes precedence over refusal. In that case the guards are not cleared and no reason
  // is set.
  if (is_pending_) return RecStatus::kPending;
  if (!ok) {
    if (reason_ == nullptr) reason_ = "internal";
    guards_.clear();
    return RecStatus::kRefused;
  }
  return RecStatus::kGuards;
}

bool Rec::repr_dep(PyObject* object) {
  // The guard would print "..." for it: a text not worth keeping.
  if (recursion_guarded_.contains(object)) return refuse("recursion guard set repr'd");
  // Checked before more guards are added, so an entry stays near kMaxGuards guards at most.
  if (guards_.size() > kMaxGuards) return refuse("graph too large");
  if (is_leaf(object)) {
    if (Py_TYPE(object) == &PyLong_Type) {
      // A negative bit count means _PyLong_NumBits failed. Beyond kMaxIntBits the int is refused
      // as well; for example, 2**2000 has 2001 bits.
      const int64_t bits = int64_t(_PyLong_NumBits(object));
      if (bits < 0) {
        PyErr_Clear();
        return refuse("huge int");
      }
      if (bits > kMaxIntBits) return refuse("huge int");
    }
    return true;
  }
  auto seen = followed_.find(object);
  if (seen != followed_.end()) {
    // A cycle prints "[...]" or recurses without end: not followed.
    if (seen->second == kOnPath || depth_ + seen->second > kMaxDepth) return refuse("graph too deep");
    return true;
  }
  if (depth_ + 1 > kMaxDepth) return refuse("graph too deep");
  // Entering: the object is marked as on the path, the outer depth values are saved, and this
  // subtree's deepest level starts at its own level.
  followed_[object] = kOnPath;
  const uint32_t entry_depth = depth_;
  const uint32_t outer_deepest = deepest_;
  depth_ = entry_depth + 1;
  deepest_ = depth_;

  bool ok = true;
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyTuple_Type || type == &PyFrozenSet_Type) {
    // Immutable: the identity of the container pins its items.
    if (type == &PyTuple_Type) {
      // Tuples and frozensets get no guard of their own. Their items are walked so that mutable
      // items inside get guards.
      for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(object); ++i) ok = repr_dep(PyTuple_GET_ITEM(object, i));
    } else {
      py::Ref iterator = py::Ref::steal(PyObject_GetIter(object));
      // A failed iterator turns into a refusal, since `refuse` returns false.
      ok = bool(iterator) || refuse("internal");
      while (ok) {
        py::Ref member = py::Ref::steal(PyIter_Next(iterator.get()));
        if (!member) break;
        ok = repr_dep(member.get());
      }
      if (PyErr_Occurred()) {
        PyErr_Clear();
        ok = refuse("internal");
      }
    }
  } else if (type == &PyList_Type) {
    // The snapshot is added before the items are walked, so the list's guard comes before the
    // guards on its items.
    Guard guard = guard_of(GuardKind::kListItems, object);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
      guard.items.push_back(py::Ref::borrow(PyList_GET_ITEM(object, i)));
    }
    add(guard);
    for (const py::Ref& item : guard.items) {
      if (!(ok = repr_dep(item.get()))) break;
    }
  } else if (type == &PyDict_Type) {
    Guard guard = guard_of(GuardKind::kDictItems, object);
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(object, &position, &key, &value)) {
      guard.items.push_back(py::Ref::borrow(key));
      guard.items.push_back(py::Ref::borrow(value));
    }
    add(guard);
    for (const py::Ref& item : guard.items) {
      if (!(ok = repr_dep(item.get()))) break;
    }
  } else if (type == &PySet_Type) {
    Guard guard = guard_of(GuardKind::kSetItems, object);
    py::Ref iterator = py::Ref::steal(PyObject_GetIter(object));
    ok = bool(iterator) || refuse("internal");
    while (ok) {
      py::Ref member = py::Ref::steal(PyIter_Next(iterator.get()));
      if (!member) break;
      // Members are collected first, so the set is walked in the same order its guard will
      // compare.
      guard.items.push_back(std::move(member));
    }
    if (PyErr_Occurred()) {
      PyErr_Clear();
      ok = refuse("internal");
    }
    if (ok) {
      add(guard);
      for (const py::Ref& item : guard.items) {
        if (!(ok = repr_dep(item.get()))) break;
      }
    }
  } else {
    ok = object_dep(object);
  }

  // The height of the object's subtree, itself included.
  followed_[object] = deepest_ - entry_depth;
  // `max_depth_` keeps the deepest level of the whole walk. `deepest_` goes back to the larger of
  // the outer value and this subtree's, so the parent sees its children's depth. For example,
  // entering at 2 and reaching 5 stores a height of 3.
  max_depth_ = std::max(max_depth_, deepest_);
  deepest_ = std::max(outer_deepest, deepest_);
  depth_ = entry_depth;
  return ok;
}

// Any other object, by its type's repr slot.
bool Rec::object_dep(PyObject* object) {
  const Canon& c = *canon();
  PyTypeObject* type = Py_TYPE(object);
  // Every object gets a type guard first, so the later checks on its type's repr rest on a fixed
  // type.
  if (!type_is(object)) return false;
  if (PyType_Check(object)) {
    // "<class 'module.qualname'>": the names, and __module__ in the class dict.
    if (type != &PyType_Type) return refuse("metaclass");
    return type_guard(reinterpret_cast<PyTypeObject*>(object));
  }
  if (type == &PyFunction_Type) {
    // A function prints its qualname and address. The guard keeps the function alive, so only the
    // qualname needs checking.
    add(guard_of(GuardKind::kFunctionName, object, reinterpret_cast<PyFunctionObject*>(object)->func_qualname));
    return true;
  }
  if (type == &PyCFunction_Type || type == &PyCMethod_Type) {
    // "<built-in function name>", or "<built-in method name of T object at
    // 0x..>": the name and the bound object are fixed, its type's name is not.
    PyObject* bound = PyCFunction_GET_SELF(object);
    // No bound object, or a module: only the fixed name is printed.
    if (bound == nullptr || PyModule_Check(bound)) return true;
    return type_is(bound) && type_guard(Py_TYPE(bound));
  }
  if (type == &PyMethod_Type) {
    // "<bound method qualname of repr(self)>"; the method's parts are fixed.
    PyObject* function = PyMethod_GET_FUNCTION(object);
    if (Py_TYPE(function) != &PyFunction_Type) return refuse("method of a non-function");
    PyObject* qualname = reinterpret_cast<PyFunctionObject*>(function)->func_qualname;
    if (!PyUnicode_CheckExact(qualname)) return refuse("type name is not an exact str");
    add(guard_of(GuardKind::kFunctionName, function, qualname));
    return repr_dep(PyMethod_GET_SELF(object));
  }
  // Object's default repr prints the type name and the address, so the type's guards are enough.
  if (type->tp_repr == c.object_repr) return type_guard(type);
  // Any other C-level repr cannot be followed and is refused.
  if (type->tp_repr != c.python_repr_slot) return refuse("C repr");
  if (!type_guard(type)) return false;
  PyObject* method = _PyType_Lookup(type, c.name_repr.get());  // borrowed; pinned by the version tag
  if (method == nullptr) return refuse("no __repr__");
  return repr_function(method, object);
}

// Covers values that certified code passes to str(): builtins whose str is their repr, classes
// with a Python `__str__` certified to give a str, and classes using object's str, which are
// followed by their repr.
bool Rec::str_dep(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (is_leaf(object) || type == &PyTuple_Type || type == &PyList_Type || type == &PyDict_Type ||
      type == &PySet_Type || type == &PyFrozenSet_Type) {
    return repr_dep(object);  // str() of these is their repr
  }
  const Canon& c = *canon();
  if (type->tp_str == c.python_str_slot) {
    if (!type_is(object) || !type_guard(type)) return false;
    PyObject* method = _PyType_Lookup(type, c.name_str.get());  // borrowed; pinned by the version tag
    if (method == nullptr) return refuse("str of a non-builtin");
    py::Ref text = computed_value(method, object, "str of a non-builtin", "str of a non-builtin");
    if (!text) return false;
    // Only an exact str result is accepted. A getter's assembled text comes back as `some_text`,
    // which passes.
    return PyUnicode_CheckExact(text.get()) || refuse("operand not a str");
  }
  if (type->tp_str != c.object_str) return refuse("str of a non-builtin");
  if (!type_is(object) || !type_guard(type)) return false;
  // Both object's str and object's `__format__` must be in effect before the value's repr is what
  // gets followed.
  if (_PyType_Lookup(type, c.name_format.get()) != c.format_descriptor) return refuse("str of a non-builtin");
  return repr_dep(object);
}

bool Rec::type_is(PyObject* object) {
  // Each object gets at most one type guard per walk. The recorded object's own guard has a null
  // subject.
  if (!typed_.insert(object).second) return true;
  Guard guard = guard_of(GuardKind::kTypeIs, object == root_ ? nullptr : object,
                         reinterpret_cast<PyObject*>(Py_TYPE(object)));
  add(std::move(guard));
  return true;
}

bool Rec::type_guard(PyTypeObject* type) {
  if (!versioned_.insert(type).second) return true;
  // A type without a valid tag is asked for one. The tag is read again afterwards, so only a
  // nonzero tag is ever guarded.
  if (version_tag(type) == 0 && !PyUnstable_Type_AssignVersionTag(type)) return refuse("type has no version tag");
  if (version_tag(type) == 0) return refuse("type has no version tag");
  Guard version = guard_of(GuardKind::kVersionTag, reinterpret_cast<PyObject*>(type));
  version.tag = version_tag(type);
  add(std::move(version));
  // Heap types print names stored on the type object, so those names are pinned by identity.
  // Static types get only the version guard.
  if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
    auto* heap = reinterpret_cast<PyHeapTypeObject*>(type);
    if (!PyUnicode_CheckExact(heap->ht_qualname) || !PyUnicode_CheckExact(heap->ht_name)) {
      return refuse("type name is not an exact str");
    }
    Guard names = guard_of(GuardKind::kTypeNames, reinterpret_cast<PyObject*>(type));
    names.key = py::Ref::borrow(heap->ht_name);
    names.extra = py::Ref::borrow(heap->ht_qualname);
    add(std::move(names));
  }
  return true;
}

// Gets the audit verdict for a Python function's code. The function must use the plain call slot,
// and its code gets a kFunctionCode guard. Unknown code is queued and marks the recording pending,
// while known but uncertified code refuses; both return null.
std::shared_ptr<const Verdict> Rec::function_verdict(PyObject* function, const char* refused) {
  if (Py_TYPE(function) != &PyFunction_Type) {
    refuse(refused);
    return nullptr;
  }
  auto* f = reinterpret_cast<PyFunctionObject*>(function);
  if (f->vectorcall != canon()->function_vectorcall) {
    refuse("custom function vectorcall");
    return nullptr;
  }
  PyObject* code = f->func_code;
  add(guard_of(GuardKind::kFunctionCode, function, code));
  const VerdictLookup known = find_verdict(code);
  if (!known.known) {
    // Audited after this repr; the object is repr'd normally this time.
    pending_.push_back(py::Ref::borrow(code));
    is_pending_ = true;
    return nullptr;
  }
  if (!known.verdict) refuse("uncertified code");
  return known.verdict;
}

bool Rec::repr_function(PyObject* function, PyObject* self) {
  const std::shared_ptr<const Verdict> verdict = function_verdict(function, "not a Python function");
  if (!verdict) return false;
  auto* f = reinterpret_cast<PyFunctionObject*>(function);
  // Each certified shape has its own replay. A constant text needs nothing beyond the
  // function-code guard already added.
  switch (verdict->shape) {
    case Shape::kConstant: return true;
    case Shape::kFields: return apply_fields(*verdict, f, self);
    case Shape::kReprlibGuard:
    case Shape::kThreadGuard: return apply_guard_wrapper(*verdict, f, self);
    case Shape::kEnumRepr: return enum_repr(f, self);
    case Shape::kTupleRepr: return tuple_repr(*verdict, f, self);
  }
  return refuse("not a repr");
}

// The value that a certified getter or method yields, as far as the text depends on it. That is
// either its returned field or `some_text` when the code assembles a str; other shapes refuse.
py::Ref Rec::computed_value(PyObject* function, PyObject* base, const char* not_function, const char* unsupported) {
  const Canon& c = *canon();
  // A call nests like a repr does; endless self-calls end here.
  if (depth_ + 1 > kMaxDepth) {
    refuse("graph too deep");
    return {};
  }
  const std::shared_ptr<const Verdict> verdict = function_verdict(function, not_function);
  if (!verdict) return {};
  if (verdict->shape == Shape::kConstant) return c.some_text;
  if (verdict->shape != Shape::kFields) {
    refuse(unsupported);
    return {};
  }
  // `depth_` is raised around the replay so the walk inside counts one level deeper. `deepest_`
  // records that level for the entry's depth.
  ++depth_;
  deepest_ = std::max(deepest_, depth_);
  py::Ref returned;
  const bool ok = apply_fields(*verdict, reinterpret_cast<PyFunctionObject*>(function), base, &returned);
  --depth_;
  if (!ok) return {};
  // Without a returned field the code assembles text (an exact str).
  return returned ? returned : c.some_text;
}

py::Ref Rec::property_value(PyObject* base, PyObject* descriptor) {
  const Canon& c = *canon();
  // `fget` is a plain member of the property (re-running __init__ can change it).
  py::Ref getter = py::Ref::steal(PyObject_GenericGetAttr(descriptor, c.name_fget.get()));
  if (!getter) PyErr_Clear();
  if (!getter || getter.is_none()) {
    refuse("property without getter");
    return {};
  }
  // The guard compares the property's current fget, by identity, with this getter.
  Guard fget = guard_of(GuardKind::kAttrIs, descriptor, getter.get());
  fget.key = c.name_fget;
  add(std::move(fget));
  return computed_value(getter.get(), base, "unsupported getter", "unsupported getter");
}

py::Ref Rec::enum_property_value(PyObject* base, PyObject* descriptor) {
  const Canon& c = *canon();
  // enum.property's own __get__ calls `fget(instance)` when it has one; its
  // `fget` lives in the descriptor's instance dict.
  PyTypeObject* type = Py_TYPE(descriptor);
  if (!type_is(descriptor) || !type_guard(type)) return {};
  // The type must still use enum.property's own `__get__` and define no class-level fget, so the
  // generic read below finds the value in the instance dict.
  if (_PyType_Lookup(type, c.name_get.get()) != c.enum_property_get || _PyType_Lookup(type, c.name_fget.get()) != nullptr) {
    refuse("enum property getter");
    return {};
  }
  py::Ref getter = py::Ref::steal(PyObject_GenericGetAttr(descriptor, c.name_fget.get()));
  if (!getter) PyErr_Clear();
  if (!getter || getter.is_none()) {
    refuse("enum property without getter");
    return {};
  }
  Guard fget = guard_of(GuardKind::kAttrIs, descriptor, getter.get());
  fget.key = c.name_fget;
  add(std::move(fget));
  return computed_value(getter.get(), base, "enum property getter", "unsupported getter");
}

// Replays `base.name()` for a certified method. The class attribute must be a plain Python
// function, and the bound look-up must give that function bound to `base`, which kMethodIs then
// rechecks.
py::Ref Rec::method_result(PyObject* base, PyObject* name) {
  PyTypeObject* type = Py_TYPE(base);
  if (type == &PyUnicode_Type) {
    refuse("attribute of a str");
    return {};
  }
  // Only with the generic getattr do the type's MRO and the instance dict fully describe the
  // look-up.
  if (type->tp_getattro != PyObject_GenericGetAttr) {
    refuse("custom attribute access");
    return {};
  }
  if (!type_is(base) || !type_guard(type)) return {};
  PyObject* function = _PyType_Lookup(type, name);  // borrowed; pinned by the version tag
  if (function == nullptr) {
    refuse("missing attribute");
    return {};
  }
  if (Py_TYPE(function) != &PyFunction_Type) {
    refuse("method is not a function");
    return {};
  }
  py::Ref bound = py::Ref::steal(PyObject_GenericGetAttr(base, name));
  if (!bound) {
    PyErr_Clear();
    refuse("missing attribute");
    return {};
  }
  if (Py_TYPE(bound.get()) != &PyMethod_Type || PyMethod_GET_FUNCTION(bound.get()) != function ||
      PyMethod_GET_SELF(bound.get()) != base) {
    refuse("method shadowed by instance attribute");
    return {};
  }
  Guard method = guard_of(GuardKind::kMethodIs, base == root_ ? nullptr : base, function);
  method.key = py::Ref::borrow(name);
  add(std::move(method));
  return computed_value(function, base, "method is not a function", "unsupported getter");
}

// Resolves a global the way bytecode does: globals first, then the builtins when they are a dict.
// A look-up error in the globals skips the builtins. No guard is added here; `global_is` adds one.
py::Ref Rec::global(PyFunctionObject* function, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(function->func_globals, name);
  if (found == nullptr && !PyErr_Occurred() && PyDict_Check(function->func_builtins)) {
    found = PyDict_GetItemWithError(function->func_builtins, name);
  }
  if (found == nullptr) {
    if (PyErr_Occurred()) {
      PyErr_Clear();
      refuse("dict lookup failed");
    } else {
      refuse("global not found");
    }
    return {};
  }
  return py::Ref::borrow(found);
}

// Refuses when the name now resolves to another object. Otherwise it pins the name with a
// kGlobalIs guard over both dicts.
bool Rec::global_is(PyFunctionObject* function, PyObject* name, PyObject* expected, const char* rebound) {
  py::Ref found = global(function, name);
  if (!found) return false;
  if (found.get() != expected) return refuse(rebound);
  Guard guard = guard_of(GuardKind::kGlobalIs, function->func_globals, expected);
  guard.key = py::Ref::borrow(name);
  guard.extra = py::Ref::borrow(function->func_builtins);
  add(std::move(guard));
  return true;
}

// Replays one attribute read on `base`. Properties and enum properties are followed into their
// getter. Named-tuple fields are read directly with no guard. Other descriptors that have a
// `__get__` are refused, apart from slots. Plain values and slot contents are read and pinned with
// kAttrIs.
py::Ref Rec::attribute(PyObject* base, PyObject* name) {
  PyTypeObject* type = Py_TYPE(base);
  if (type == &PyUnicode_Type) {
    refuse("attribute of a str");
    return {};
  }
  if (type->tp_getattro != PyObject_GenericGetAttr) {
    refuse("custom attribute access");
    return {};
  }
  if (!type_is(base) || !type_guard(type)) return {};
  PyObject* descriptor = _PyType_Lookup(type, name);  // borrowed; pinned by the version tag
  // Member descriptors (`__slots__`) read a plain slot, so they pass as values even though they
  // have a `__get__`.
  const bool slot = descriptor != nullptr && Py_TYPE(descriptor) == &PyMemberDescr_Type;
  if (descriptor != nullptr && Py_TYPE(descriptor) == &PyProperty_Type) return property_value(base, descriptor);
  if (descriptor != nullptr && Py_TYPE(descriptor) == canon()->enum_property_type) {
    return enum_property_value(base, descriptor);
  }
  if (descriptor != nullptr && Py_TYPE(descriptor) == canon()->tuple_getter_type) {
    // A named tuple's field: an item of an immutable tuple, read in C.
    py::Ref item = py::Ref::steal(PyObject_GenericGetAttr(base, name));
    if (!item) {
      PyErr_Clear();
      // The empty item returned here tells the caller to stop.
      refuse("tuple getter out of range");
    }
    return item;
  }
  if (descriptor != nullptr && !slot && Py_TYPE(descriptor)->tp_descr_get != nullptr) {
    if (Py_TYPE(descriptor)->tp_descr_set != nullptr) {
      refuse("unsupported data descriptor");
    } else {
      refuse("attribute is a method or other descriptor");
    }
    return {};
  }
  py::Ref value = py::Ref::steal(PyObject_GenericGetAttr(base, name));
  if (!value) {
    PyErr_Clear();
    refuse(slot ? "unset slot" : "missing attribute");
    return {};
  }
  Guard guard = guard_of(GuardKind::kAttrIs, base == root_ ? nullptr : base, value.get());
  guard.key = py::Ref::borrow(name);
  add(std::move(guard));
  return value;
}

// For code that reads `self.__class__.__name__`. It needs a plain metaclass, guarded type and
// version, and object's own `__class__` descriptor, so the attribute gives the real type.
bool Rec::class_names(PyObject* self) {
  const Canon& c = *canon();
  PyTypeObject* type = Py_TYPE(self);
  if (Py_TYPE(type) != &PyType_Type) return refuse("metaclass");
  if (!type_is(self) || !type_guard(type)) return false;
  if (_PyType_Lookup(type, c.name_class.get()) != c.class_descriptor) return refuse("custom __class__");
  return true;
}

// Replays each field of a kFields verdict. Names are indices into the code's co_names, and an
// index out of range refuses. A field starts at `self` or at a guarded global, follows its
// attribute path, may end in a method call, and its value is then checked according to how the
// code uses it. When `returned` is given, the field flagged as returned is handed back instead of
// being checked.
bool Rec::apply_fields(const Verdict& verdict, PyFunctionObject* function, PyObject* self, py::Ref* returned) {
  const Canon& c = *canon();
  PyObject* names = reinterpret_cast<PyCodeObject*>(function->func_code)->co_names;
  const auto name_at = [&](uint32_t index) -> PyObject* {
    return index < uint32_t(PyTuple_GET_SIZE(names)) ? PyTuple_GET_ITEM(names, index) : nullptr;
  };
  if (verdict.reads_type_names && !class_names(self)) return false;
  for (const Field& field : verdict.fields) {
    if (field.kind == FieldKind::kBuiltin) {
      PyObject* first = name_at(field.names[0]);
      if (first == nullptr) return refuse("code names");
      std::string_view text;
      // A builtin field only pins a global, which must be the matching builtin. A name outside
      // `builtin_named` refuses.
      PyObject* expected = py::utf8_view(first, text) ? c.builtin_named(text) : nullptr;
      if (expected == nullptr) return refuse("not a repr");
      if (!global_is(function, first, expected, "global rebound")) return false;
      continue;
    }
    // A call's path ends with the method's name.
    const size_t path_end = field.names.size() - (field.kind == FieldKind::kCall ? 1 : 0);
    py::Ref value;
    size_t next = 0;
    // A global start takes the first name, and the path continues from the second. For
    // `config.style.width`, names[0] is config and the walk begins at index 1.
    if (field.flags & kFieldFromGlobal) {
      PyObject* first = name_at(field.names[0]);
      if (first == nullptr) return refuse("code names");
      value = global(function, first);
      if (!value || !global_is(function, first, value.get(), "global rebound")) return false;
      next = 1;
    } else {
      value = py::Ref::borrow(self);
    }
    for (size_t i = next; i < path_end; ++i) {
      PyObject* name = name_at(field.names[i]);
      if (name == nullptr) return refuse("code names");
      value = attribute(value.get(), name);
      if (!value) return false;
    }
    FieldKind used = field.kind;
    if (field.kind == FieldKind::kCall) {
      PyObject* name = name_at(field.names[path_end]);
      if (name == nullptr) return refuse("code names");
      value = method_result(value.get(), name);
      if (!value) return false;
      // A call's own kind is kCall. Its result is checked by the use recorded in `field.used`.
      used = field.used;
    }
    if (returned != nullptr && (field.flags & kFieldReturned)) {
      *returned = std::move(value);
      continue;
    }
    PyObject* v = value.get();
    PyTypeObject* type = Py_TYPE(v);
    switch (used) {
      case FieldKind::kRepr:
        if (!repr_dep(v)) return false;
        break;
      case FieldKind::kStr:
        if (!str_dep(v)) return false;
        break;
      case FieldKind::kFormat: {
        // Only int, float, str and bool can be formatted. These are leaves, so `repr_dep` only
        // checks the size of ints.
        if (type != &PyLong_Type && type != &PyFloat_Type && type != &PyUnicode_Type && type != &PyBool_Type) {
          return refuse("str of a non-builtin");
        }
        if (!repr_dep(v)) return false;
        break;
      }
      case FieldKind::kOperand:
        // An operand of concatenation or `%` must be an exact str.
        if (!PyUnicode_CheckExact(v)) return refuse("operand not a str");
        break;
      case FieldKind::kLength: {
        // The identity of the value is guarded; a mutable one keeps its size.
        if (type == &PyList_Type || type == &PyDict_Type || type == &PySet_Type) {
          const Py_ssize_t size = PyObject_Size(v);
          // A size beyond UINT32_MAX cannot fit in the guard's 32-bit tag.
          if (size < 0 || uint64_t(size) > UINT32_MAX) {
            PyErr_Clear();
            return refuse("int too large");
          }
          Guard length = guard_of(GuardKind::kLength, v);
          length.tag = uint32_t(size);
          add(std::move(length));
        } else if (type != &PyTuple_Type && type != &PyFrozenSet_Type && type != &PyUnicode_Type &&
                   type != &PyBytes_Type) {
          return refuse("not a repr");
        }
        break;
      }
      case FieldKind::kTypeOf:
        // isinstance() falls back to `__class__`, which must then be the type.
        if (type->tp_getattro != PyObject_GenericGetAttr) return refuse("custom attribute access");
        if (!type_is(v) || !type_guard(type)) return false;
        if (_PyType_Lookup(type, c.name_class.get()) != c.class_descriptor) return refuse("custom __class__");
        break;
      case FieldKind::kClass:
        // A plain class: no metaclass can answer isinstance() in Python.
        if (!PyType_Check(v)) return refuse("not a repr");
        if (type != &PyType_Type) return refuse("metaclass");
        break;
      // Builtin and call kinds are not uses of a value, so they refuse.
      case FieldKind::kBuiltin:
      case FieldKind::kCall: return refuse("not a repr");
    }
  }
  return true;
}

bool Rec::enum_repr(PyFunctionObject* function, PyObject* self) {
  // "<%s.%s: %s>" % (self.__class__.__name__, self._name_, v_repr(self._value_))
  // with v_repr = self.__class__._value_repr_ or repr.
  const Canon& c = *canon();
  PyTypeObject* type = Py_TYPE(self);
  PyTypeObject* meta = Py_TYPE(type);
  if (!type_is(self) || !type_guard(type)) return false;
  if (_PyType_Lookup(type, c.name_class.get()) != c.class_descriptor) return refuse("custom __class__");
  // The class's own attribute lookup, through its metaclass (a class may be given another one).
  if (!type_is(reinterpret_cast<PyObject*>(type))) return false;
  if (meta->tp_getattro != PyType_Type.tp_getattro) return refuse("custom attribute access");
  if (!type_guard(meta)) return false;
  // The metaclass must not define `_value_repr_` and must keep type's own `__name__`, so reading
  // these on the class reaches the class itself.
  if (_PyType_Lookup(meta, c.name_value_repr.get()) != nullptr ||
      _PyType_Lookup(meta, c.name_name.get()) != c.type_name_descriptor) {
    return refuse("metaclass");
  }
  PyObject* value_repr = _PyType_Lookup(type, c.name_value_repr.get());  // pinned by the version tag
  if (value_repr == nullptr) return refuse("missing attribute");
  py::Ref name = attribute(self, c.name_member_name.get());
  if (!name) return false;
  if (!PyUnicode_CheckExact(name.get())) return refuse("operand not a str");
  py::Ref value = attribute(self, c.name_member_value.get());
  if (!value) return false;
  // A None `_value_repr_` means the builtin repr is used, so the global `repr` must still be that
  // builtin.
  if (value_repr == Py_None) {
    if (!global_is(function, c.name_repr_builtin.get(), c.builtin_repr.get(), "global rebound")) return false;
    return repr_dep(value.get());
  }
  // IntEnum, StrEnum and the like: the value type's own repr, of a value of exactly that type.
  for (PyTypeObject* base : {&PyLong_Type, &PyUnicode_Type, &PyFloat_Type}) {
    // Accepted only when the value's exact type owns that repr, so `repr_dep` sees a leaf.
    if (value_repr == _PyType_Lookup(base, c.name_repr.get()) && Py_TYPE(value.get()) == base) {
      return repr_dep(value.get());
    }
  }
  return refuse("unsupported type attribute");
}

// The `__repr__` generated for a named tuple. Its format string sits in a closure cell at the
// verdict's index.
bool Rec::tuple_repr(const Verdict& verdict, PyFunctionObject* function, PyObject* self) {
  // self.__class__.__name__ + repr_fmt % self, with repr_fmt "(a=%r, b=%r)".
  const uint32_t template_at = verdict.pairs[0].first;
  PyObject* closure = function->func_closure;
  if (closure == nullptr || !PyTuple_Check(closure) || template_at >= uint32_t(PyTuple_GET_SIZE(closure))) {
    return refuse("closure shape");
  }
  PyObject* cell = PyTuple_GET_ITEM(closure, template_at);
  if (Py_TYPE(cell) != canon()->cell_type) return refuse("not a cell");
  PyObject* format = PyCell_GET(cell);
  if (format == nullptr) return refuse("empty cell");
  if (!PyUnicode_CheckExact(format)) return refuse("format not a str");
  std::string_view text;
  if (!py::utf8_view(format, text)) return refuse("format not a str");
  // Each `%` must be followed by `r` or `%`, and the scan resumes two characters later. In "(a=%r,
  // b=%%)" both pass, while "%s" or a trailing "%" refuses.
  for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 2)) {
    if (at + 1 >= text.size() || (text[at + 1] != 'r' && text[at + 1] != '%')) return refuse("format not a str");
  }
  add(guard_of(GuardKind::kCellIs, cell, format));
  if (!PyTuple_Check(self)) return refuse("not a repr");
  if (!class_names(self)) return false;
  // Each item's repr fills one `%r`.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(self); ++i) {
    if (!repr_dep(PyTuple_GET_ITEM(self, i))) return false;
  }
  return true;
}

// A recursion-guard wrapper keeps a set of running keys and the wrapped function in two closure
// cells. It pins both cells and the `id` and `get_ident` globals (or `_thread` and its `get_ident`
// entry), then adds a kNotRunning guard. That guard is checked at once: if the wrapper would print
// its fill-in now, the text is refused. The wrapped function is then replayed with `self` marked,
// so meeting `self` again refuses.
bool Rec::apply_guard_wrapper(const Verdict& verdict, PyFunctionObject* function, PyObject* self) {
  const Canon& c = *canon();
  const auto [running_at, wrapped_at] = verdict.pairs[0];
  PyObject* closure = function->func_closure;
  if (closure == nullptr || !PyTuple_Check(closure) ||
      std::max(running_at, wrapped_at) >= uint32_t(PyTuple_GET_SIZE(closure))) {
    return refuse("closure shape");
  }
  PyObject* running_cell = PyTuple_GET_ITEM(closure, running_at);
  PyObject* wrapped_cell = PyTuple_GET_ITEM(closure, wrapped_at);
  if (Py_TYPE(running_cell) != c.cell_type || Py_TYPE(wrapped_cell) != c.cell_type) return refuse("not a cell");
  PyObject* running = PyCell_GET(running_cell);
  PyObject* wrapped = PyCell_GET(wrapped_cell);
  if (running == nullptr || wrapped == nullptr) return refuse("empty cell");
  if (Py_TYPE(running) != &PySet_Type) return refuse("closure shape");
  add(guard_of(GuardKind::kCellIs, running_cell, running));
  add(guard_of(GuardKind::kCellIs, wrapped_cell, wrapped));
  if (!global_is(function, c.name_id.get(), c.builtin_id.get(), "global rebound")) return false;
  if (verdict.shape == Shape::kReprlibGuard) {
    if (!global_is(function, c.name_get_ident.get(), c.get_ident.get(), "get_ident rebound")) return false;
  } else {
    if (!global_is(function, c.name_thread.get(), c.thread_module.get(), "_thread rebound")) return false;
    PyObject* module_dict = PyModule_GetDict(c.thread_module.get());
    PyObject* found = PyDict_GetItemWithError(module_dict, c.name_get_ident.get());
    // Compared by identity with the canonical get_ident. Any look-up error is cleared along with
    // the refusal.
    if (found != c.get_ident.get()) {
      PyErr_Clear();
      return refuse("get_ident rebound");
    }
    Guard guard = guard_of(GuardKind::kDictEntryIs, module_dict, found);
    guard.key = c.name_get_ident;
    add(std::move(guard));
  }
  Guard not_running = guard_of(GuardKind::kNotRunning, running);
  // For the recorded object the key stays null, and `holds` uses the object passed in at check
  // time.
  if (self != root_) not_running.key = py::Ref::borrow(self);
  add(not_running);
  // Evaluated now, against the set as it is during recording.
  if (!all_hold(std::span(&guards_.back(), 1), root_)) return refuse("recursive repr in progress");
  recursion_guarded_.insert(self);
  const bool ok = repr_function(wrapped, self);
  recursion_guarded_.erase(self);
  return ok;
}

}  // namespace vexa::repr_reuse
