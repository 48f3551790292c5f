/*
 * Evaluates guards by reading each guard's subject (or the kept object, when the subject is null)
 * and comparing what it finds, by identity, with the references the guard keeps. Every Python
 * error from a look-up, iteration or allocation is cleared and counts as a failed guard, so
 * callers only ever see true or false. `all_hold` stops at the first false guard. Later checks,
 * which cast the subject to a type, function, cell or container, therefore run only while the
 * recorder's earlier type and version checks still hold.
 */
#include "repr_reuse/guard.h"

#include "python/ref.h"
#include "repr_reuse/canon.h"

namespace vexa::repr_reuse {
namespace {

// A dict look-up whose error counts as "absent, changed".
PyObject* lookup(PyObject* dict, PyObject* key, bool& failed) {
  PyObject* found = PyDict_GetItemWithError(dict, key);  // borrowed
  if (found == nullptr && PyErr_Occurred()) {
    PyErr_Clear();
    failed = true;
  }
  return found;
}

bool holds(const Guard& guard, PyObject* root) {
  PyObject* subject = guard.subject ? guard.subject.get() : root;
  switch (guard.kind) {
    case GuardKind::kTypeIs:
      // Compares the type pointer with the kept type. The kept reference stops that address from
      // being reused by another type.
      return reinterpret_cast<PyObject*>(Py_TYPE(subject)) == guard.expected.get();
    case GuardKind::kVersionTag: {
      auto* type = reinterpret_cast<PyTypeObject*>(subject);
      // A type modified since recording has a different tag, or 0, and fails.
      return version_tag(type) == guard.tag;
    }
    case GuardKind::kTypeNames: {
      auto* heap = reinterpret_cast<PyHeapTypeObject*>(subject);
      // Compares by identity, not equality: assigning an equal but new name string still fails the
      // guard.
      return heap->ht_name == guard.key.get() && heap->ht_qualname == guard.extra.get();
    }
    case GuardKind::kFunctionCode: {
      auto* function = reinterpret_cast<PyFunctionObject*>(subject);
      // Both the code object and the plain call slot must match, so a replaced `__code__` or a
      // custom vectorcall fails.
      return function->func_code == guard.expected.get() &&
             function->vectorcall == canon()->function_vectorcall;
    }
    case GuardKind::kFunctionName:
      return reinterpret_cast<PyFunctionObject*>(subject)->func_qualname == guard.expected.get();
    case GuardKind::kAttrIs: {
      PyObject* value = PyObject_GenericGetAttr(subject, guard.key.get());
      if (value == nullptr) {
        PyErr_Clear();
        return false;
      }
      Py_DECREF(value);  // only its identity is compared; the guard keeps the expected one alive
      return value == guard.expected.get();
    }
    case GuardKind::kGlobalIs: {
      bool failed = false;
      PyObject* found = lookup(subject, guard.key.get(), failed);
      if (failed) return false;
      // Falls back to the builtins only when the globals lack the key, as name resolution does. A
      // global that now shadows a builtin therefore fails.
      if (found == nullptr) found = lookup(guard.extra.get(), guard.key.get(), failed);
      return !failed && found == guard.expected.get();
    }
    case GuardKind::kDictEntryIs: {
      bool failed = false;
      PyObject* found = lookup(subject, guard.key.get(), failed);
      return !failed && found == guard.expected.get();
    }
    case GuardKind::kCellIs:
      return PyCell_GET(subject) == guard.expected.get();
    case GuardKind::kNotRunning: {
      // An empty set means no wrapped repr is running, so no key needs to be built.
      if (PySet_GET_SIZE(subject) == 0) return true;
      PyObject* object = guard.key ? guard.key.get() : root;
      // Mirrors the wrapper's own key, (id(object), get_ident()): the object's address as an int
      // and this thread's ident. The N format hands both new ints over to the tuple.
      py::Ref key = py::Ref::steal(Py_BuildValue("(NN)", PyLong_FromVoidPtr(object),
                                                 PyLong_FromUnsignedLong(PyThread_get_thread_ident())));
      if (!key) {
        PyErr_Clear();
        return false;
      }
      const int running = PySet_Contains(subject, key.get());
      if (running < 0) PyErr_Clear();
      // A look-up error leaves `running` at -1, which also fails the guard.
      return running == 0;
    }
    case GuardKind::kLength: {
      // The recorder puts length guards only on lists, dicts and sets, so anything that is not a
      // list or a dict is read as a set.
      const Py_ssize_t size = PyList_Check(subject) ? PyList_GET_SIZE(subject)
                              : PyDict_Check(subject) ? PyDict_GET_SIZE(subject)
                                                      : PySet_GET_SIZE(subject);
      return uint64_t(size) == guard.tag;
    }
    case GuardKind::kMethodIs: {
      // No instance attribute shadows the method: the lookup binds it anew.
      PyObject* value = PyObject_GenericGetAttr(subject, guard.key.get());
      if (value == nullptr) {
        PyErr_Clear();
        return false;
      }
      // The bound method must wrap the recorded function and this very subject. An instance
      // attribute of the same name yields another object and fails.
      const bool same = Py_TYPE(value) == &PyMethod_Type && PyMethod_GET_FUNCTION(value) == guard.expected.get() &&
                        PyMethod_GET_SELF(value) == subject;
      Py_DECREF(value);
      return same;
    }
    case GuardKind::kListItems: {
      const Py_ssize_t size = PyList_GET_SIZE(subject);
      if (size_t(size) != guard.items.size()) return false;
      for (Py_ssize_t i = 0; i < size; ++i) {
        if (PyList_GET_ITEM(subject, i) != guard.items[size_t(i)].get()) return false;
      }
      return true;
    }
    case GuardKind::kDictItems: {
      // The snapshot stores keys and values alternately, so a 3-item dict needs 6 refs.
      // PyDict_Next walks in the same insertion order in which the snapshot was taken.
      if (size_t(PyDict_GET_SIZE(subject)) * 2 != guard.items.size()) return false;
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      size_t at = 0;
      while (PyDict_Next(subject, &position, &key, &value)) {
        if (guard.items[at].get() != key || guard.items[at + 1].get() != value) return false;
        at += 2;
      }
      return at == guard.items.size();
    }
    case GuardKind::kSetItems: {
      if (size_t(PySet_GET_SIZE(subject)) != guard.items.size()) return false;
      py::Ref iterator = py::Ref::steal(PyObject_GetIter(subject));
      if (!iterator) {
        PyErr_Clear();
        return false;
      }
      size_t at = 0;
      // Members must come out in the recorded order. A set whose iteration order differs fails
      // even when it has the same members.
      while (PyObject* member = PyIter_Next(iterator.get())) {
        const bool same = at < guard.items.size() && guard.items[at].get() == member;
        Py_DECREF(member);
        if (!same) return false;
        ++at;
      }
      if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      return at == guard.items.size();
    }
  }
  // Reached only for a value outside the enum.
  return false;
}

}  // namespace

bool all_hold(std::span<const Guard> guards, PyObject* root) {
  for (const Guard& guard : guards) {
    if (!holds(guard, root)) return false;
  }
  return true;
}

// Four words for the fixed fields plus one per snapshot item, so a guard over a 10-item list
// counts 14.
uint64_t guard_words(const Guard& guard) { return 4 + guard.items.size(); }

}  // namespace vexa::repr_reuse
