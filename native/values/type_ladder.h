// type_ladder: the per-thread classification cache of the encoder's leaf
// fallback, and the dict watcher that keeps it honest.
//
// For a value the encoder does not handle natively, the fallback runs a
// ladder of isinstance checks (tuple, set, frozenset, dict, datetime, date,
// time, int, Decimal, querysets) before taking the repr. For plain classes
// the answer depends only on the type and on the globals of `vexa.serialize`,
// so it is cached per thread, keyed by the type (and its version tag) and by
// the globals generation, which the dict watcher bumps on every change of
// that module dict except the encoder's own "IN_VEXA_PROFILER" flag.
//
// Thread safety: CACHE is per thread; the generations are atomics; the rest
// is touched only with the interpreter lock held.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace vexa {
struct SerializerState;
}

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

// Whether the serializer module's own queryset finder would answer None
// right now with nothing changed (Django's query module is not in
// sys.modules): the queryset rung then cannot match. False when unsure.
// Runs no Python code and never fails.
bool queryset_module_absent(const SerializerState& state);

// The verdict for `type`, from the cache or computed and cached. Types whose
// class or attribute lookup is not the generic one are never cached and get
// kLadder. Runs no Python code and never fails.
Verdict classify(const SerializerState& state, PyTypeObject* type, bool lightweight);

}  // namespace vexa::type_ladder
