// type_ladder: the per-thread classification cache of the encoder's leaf
// fallback, and the dict watcher that keeps it honest.
//
// For a value the encoder does not handle natively, the fallback runs a
// ladder of isinstance checks (tuple, set, frozenset, dict, datetime, date,
// time, int, Decimal, querysets) before taking the repr. The checks ask the
// value's type, never the value, so the answer depends only on the type and
// on the globals of `vexa.serialize`; it is cached per thread, keyed by the
// type (and its version tag) and by the globals generation, which the dict
// watcher bumps on every change of that module dict except the encoder's own
// "IN_VEXA_PROFILER" flag.
//
// Thread safety: CACHE is per thread; the generations are atomics; the rest
// is touched only with the interpreter lock held.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/flat/address_hash.h"
#include "core/hot_tls.h"
#include "python/compat.h"
#include "values/serializer_state.h"

namespace vexa::type_ladder {

enum class Verdict : uint8_t {
  kLadder,     // run the isinstance ladder
  kUnmatched,  // no rung can match: go straight to the repr
  // Only the queryset rung could match, and the finder it would ask is the
  // module's own: straight to the repr while `queryset_module_absent`.
  kUnlessQueryset,
};

inline std::atomic<uint64_t> GLOBALS_GENERATION{0};
// GLOBALS_GENERATION + 1 at the time GLOBALS_STR_KEYS was computed (0: never).
inline std::atomic<uint64_t> STR_KEYS_GENERATION{0};
// Whether every key of the serializer module dict is an exact str (so that
// looking globals up runs no Python code).
inline bool GLOBALS_STR_KEYS = false;

// The interned key "IN_VEXA_PROFILER" (null only if interning failed).
PyObject* profiler_flag_key();

// Watches the serializer module dict. False (never an exception) when the
// watcher cannot be installed; the classification cache then stays off.
bool watch_globals(PyObject* module_dict);

namespace detail {

// The last "absent" answer of `queryset_module_absent`: it holds while
// neither the sys module's dict nor sys.modules changed (their version
// tags, never 0 for a dict that has one). Guarded by the interpreter lock.
struct AbsentAnswer {
  PyObject* sys_module = nullptr;
  PyObject* sys_dict = nullptr;  // the module's, for as long as it lives
  uint64_t sys_version = 0;
  PyObject* modules = nullptr;
  uint64_t modules_version = 0;
};
inline AbsentAnswer g_absent;

struct CacheEntry {
  PyTypeObject* type = nullptr;
  uint64_t generation = 0;
  unsigned int version_tag = 0;
  bool lightweight = false;
  Verdict verdict = Verdict::kLadder;
};

// Two ways per set: two types that meet in a set are both kept (with one
// way, two classes of a program that met took turns evicting each other on
// every value, in some runs and not others).
inline constexpr unsigned kCacheSetBits = 7;
inline constexpr size_t kCacheWays = 2;
inline constexpr size_t kCacheSize = kCacheWays << kCacheSetBits;

// This thread's classification table (null until its first use).
extern VEXA_HOT_TLS thread_local CacheEntry* t_cache;

// The first of the set's entries for `type`.
inline CacheEntry* cache_set(CacheEntry* cache, PyTypeObject* type, bool lightweight) {
  return &cache[kCacheWays * address_hash(reinterpret_cast<uintptr_t>(type) ^ (uintptr_t(lightweight) << 4),
                                          kCacheSetBits)];
}

inline bool entry_holds(const CacheEntry& entry, PyTypeObject* type, bool lightweight, uint64_t generation) {
  return entry.type == type && type->tp_version_tag != 0 && entry.version_tag == type->tp_version_tag &&
         entry.generation == generation && entry.lightweight == lightweight;
}

bool queryset_module_absent_slow(const SerializerState& state);
Verdict classify_slow(const SerializerState& state, PyTypeObject* type, bool lightweight);

}  // namespace detail

// Whether the serializer module's own queryset finder would answer None
// right now with nothing changed (Django's query module is not in
// sys.modules): the queryset rung then cannot match. False when unsure.
// Runs no Python code and never fails.
inline bool queryset_module_absent(const SerializerState& state) {
  PyObject* const sys_module = state.sys_module.get();
  const detail::AbsentAnswer& last = detail::g_absent;
  if (last.sys_module == sys_module && last.sys_version != 0 &&
      py::compat::dict_version(last.sys_dict) == last.sys_version && last.modules_version != 0 &&
      py::compat::dict_version(last.modules) == last.modules_version) {
    return true;
  }
  return detail::queryset_module_absent_slow(state);
}

// The verdict for `type`, from the cache or computed and cached. Types whose
// class or attribute lookup is not the generic one are never cached and get
// kLadder. Runs no Python code and never fails.
inline Verdict classify(const SerializerState& state, PyTypeObject* type, bool lightweight) {
  detail::CacheEntry* const cache = detail::t_cache;
  if (state.globals_watched && cache != nullptr) [[likely]] {
    const detail::CacheEntry* set = detail::cache_set(cache, type, lightweight);
    const uint64_t generation = GLOBALS_GENERATION.load(std::memory_order_seq_cst);
    if (detail::entry_holds(set[0], type, lightweight, generation)) return set[0].verdict;
    if (detail::entry_holds(set[1], type, lightweight, generation)) return set[1].verdict;
  }
  return detail::classify_slow(state, type, lightweight);
}

}  // namespace vexa::type_ladder
