#include "values/type_ladder.h"

#include <memory>

#include "core/hot_tls.h"
#include "python/compat.h"
#include "values/serializer_state.h"

namespace vexa::type_ladder {
namespace {

// The table lives on the heap so that the module's thread-local block stays
// a few bytes (see core/hot_tls.h); the owner frees it at thread exit.
thread_local std::unique_ptr<detail::CacheEntry[]> t_cache_owner;

detail::CacheEntry* thread_cache() {
  if (detail::t_cache == nullptr) [[unlikely]] {
    t_cache_owner = std::make_unique<detail::CacheEntry[]>(detail::kCacheSize);
    detail::t_cache = t_cache_owner.get();
  }
  return detail::t_cache;
}

int globals_changed(PyDict_WatchEvent, PyObject*, PyObject* key, PyObject*) {
  // The encoder raises and lowers its own flag around every encode that
  // runs Python code; that must not invalidate the cache.
  if (key == nullptr || key != profiler_flag_key()) {
    GLOBALS_GENERATION.fetch_add(1, std::memory_order_seq_cst);
  }
  return 0;
}

// A global of the serializer module (borrowed), or null when absent or when
// the lookup failed (the error is dropped: the verdict then stays "ladder").
PyObject* lookup_global(const SerializerState& state, const py::Ref& key) {
  PyObject* value = PyDict_GetItemWithError(state.serialize_globals.get(), key.get());
  if (value == nullptr) PyErr_Clear();
  return value;
}

bool all_keys_str(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

bool is_subtype_of_global(const SerializerState& state, PyTypeObject* type,
                          const py::Ref& name) {
  PyObject* global = lookup_global(state, name);
  return global != nullptr && PyType_Check(global) &&
         PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(global));
}

Verdict compute_verdict(const SerializerState& state, PyTypeObject* type, bool lightweight) {
  static PyTypeObject* const kLadderBases[] = {&PyTuple_Type, &PySet_Type, &PyFrozenSet_Type,
                                               &PyDict_Type, &PyLong_Type};
  for (PyTypeObject* base : kLadderBases) {
    if (PyType_IsSubtype(type, base)) return Verdict::kLadder;
  }
  const GlobalNames& names = state.names;
  for (const py::Ref* name : {&names.datetime, &names.date, &names.time, &names.decimal}) {
    if (is_subtype_of_global(state, type, *name)) return Verdict::kLadder;
  }
  if (lightweight) return Verdict::kUnmatched;
  PyObject* checked = lookup_global(state, names.queryset_checked);
  if (checked == Py_True) {
    PyObject* queryset = lookup_global(state, names.queryset);
    if (queryset == Py_None) return Verdict::kUnmatched;
    if (queryset != nullptr && PyType_Check(queryset) &&
        !PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(queryset))) {
      return Verdict::kUnmatched;
    }
  } else if (checked == Py_False &&
             lookup_global(state, names.get_queryset_class) == state.queryset_finder.get()) {
    return Verdict::kUnlessQueryset;
  }
  return Verdict::kLadder;
}

}  // namespace

PyObject* profiler_flag_key() {
  static PyObject* key = PyUnicode_InternFromString("IN_VEXA_PROFILER");
  return key;
}

bool watch_globals(PyObject* module_dict) {
  if (profiler_flag_key() == nullptr) {
    PyErr_Clear();
    return false;
  }
  const int watcher = PyDict_AddWatcher(globals_changed);
  if (watcher < 0) {
    PyErr_Clear();
    return false;
  }
  if (PyDict_Watch(watcher, module_dict) < 0) {
    PyErr_Clear();
    PyDict_ClearWatcher(watcher);
    PyErr_Clear();
    return false;
  }
  return true;
}

namespace detail {

VEXA_HOT_TLS thread_local CacheEntry* t_cache = nullptr;

bool queryset_module_absent_slow(const SerializerState& state) {
  PyObject* sys_dict = PyModule_GetDict(state.sys_module.get());
  if (sys_dict == nullptr || !PyDict_CheckExact(sys_dict)) {
    PyErr_Clear();
    return false;
  }
  const uint64_t sys_version = py::compat::dict_version(sys_dict);
  // What the finder reads: `sys.modules`, then that mapping's entry.
  PyObject* modules = PyDict_GetItemWithError(sys_dict, state.names.modules.get());
  if (modules == nullptr || !PyDict_CheckExact(modules)) {
    PyErr_Clear();
    return false;
  }
  const uint64_t modules_version = py::compat::dict_version(modules);
  if (PyDict_GetItemWithError(modules, state.names.django_query_module.get()) != nullptr) return false;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  g_absent = AbsentAnswer{state.sys_module.get(), sys_dict, sys_version, modules, modules_version};
  return true;
}

Verdict classify_slow(const SerializerState& state, PyTypeObject* type, bool lightweight) {
  if (!state.globals_watched) return Verdict::kLadder;
  CacheEntry* set = cache_set(thread_cache(), type, lightweight);
  const uint64_t generation = GLOBALS_GENERATION.load(std::memory_order_seq_cst);
  for (size_t way = 0; way < kCacheWays; ++way) {
    if (entry_holds(set[way], type, lightweight, generation)) return set[way].verdict;
  }
  if (STR_KEYS_GENERATION.load(std::memory_order_seq_cst) != generation + 1) {
    GLOBALS_STR_KEYS = all_keys_str(state.serialize_globals.get());
    STR_KEYS_GENERATION.store(generation + 1, std::memory_order_seq_cst);
  }
  if (!GLOBALS_STR_KEYS) return Verdict::kLadder;
  // The ladder asks the type alone, so its answer holds while the type is
  // unchanged: its version tag says so (a type that cannot have one is not cached).
  if (!PyUnstable_Type_AssignVersionTag(type)) return Verdict::kLadder;
  const Verdict verdict = compute_verdict(state, type, lightweight);
  // The type's stale entry is replaced in place; otherwise the newer entry
  // moves to the second way and the new one takes the first.
  CacheEntry* entry = set[1].type == type ? &set[1] : &set[0];
  if (entry == &set[0] && set[0].type != type) set[1] = set[0];
  *entry = CacheEntry{type, generation, type->tp_version_tag, lightweight, verdict};
  return verdict;
}

}  // namespace detail
}  // namespace vexa::type_ladder
