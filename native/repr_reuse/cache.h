// The repr cache of one thread of one tracer (`Cache`), kept beside the
// thread's value interner (values/value_interning.h).
//
// `Cache::repr` stands in for `PyObject_Repr` in the encoder: for objects
// whose class has a Python-level `__repr__`, it keeps the text with the
// guards of a recording (`Rec`) and returns the kept text while they hold.
// A text is returned only once a second real repr produced it too
// (confirmed), and never while a repr is under way on the thread
// (`context_ok`). Objects that cannot be certified are repr'd normally,
// with exponential back-off per object and a negative table per type.
//
// Bounds: fewer than 8192 entries and 4 Mi words per cache, 131072 words
// per entry; the least recently used quarter goes when a bound is reached.
//
// Ownership: an entry holds strong references to what its guards compare
// (so no address can be reused under it) and a weak reference to its object
// when the type allows one, else a strong one. Entries leave on deopt,
// mismatch, eviction, and when the tracer's repr generation moves
// (`ValueInterning::release_repr_reuse`, at the end of a session); dropping
// them may run Python code, so it happens after the cache's borrow has ended.
//
// Contract: interpreter lock held. A cache serves its own thread only (any
// thread may clear it); a use while it is borrowed (a `__repr__` that
// encodes again) gets a plain repr. A cache must outlive every encoder that
// holds it.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/repr_reuse/backoff_table.h"
#include "python/ref.h"
#include "repr_reuse/guard.h"
#include "repr_reuse/recorder.h"
#include "repr_reuse/settings.h"

namespace vexa::repr_reuse {

class Cache {
 public:
  explicit Cache(const std::atomic<uint64_t>& generation) : generation_(generation) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The repr of `object` (new reference), or null with an exception set:
  // always the text `PyObject_Repr` would return now.
  PyObject* repr(PyObject* object) {
    if (!ENABLED.load(std::memory_order_relaxed)) [[likely]] return PyObject_Repr(object);
    return repr_timed(object);
  }

  // Drops every entry and both tables, unless the cache is borrowed. Any
  // thread holding the interpreter lock may call it: a cache is only ever
  // used under that lock, and is borrowed while it runs Python code.
  void clear();

 private:
  struct Entry {
    py::Ref holder;  // weak reference to the object, or the object
    bool weak = false;
    py::Ref text;
    std::vector<Guard> guards;
    uint32_t depth = 0;
    uint64_t cost_ns = 0;
    uint64_t stamp = 0;
    uint64_t words = 0;
    bool confirmed = false;
  };
  struct NegativeType {
    unsigned int version = 0;
  };

  [[gnu::noinline]] PyObject* repr_timed(PyObject* object);
  PyObject* repr_inner(PyObject* object, Outcome& outcome);
  PyObject* lookup(PyObject* object, Outcome& outcome);
  PyObject* record_and_repr(PyObject* object, Outcome& outcome);
  bool holds_object(const Entry& entry, PyObject* object) const;
  PyObject* verify(PyObject* object, std::unordered_map<uintptr_t, Entry>::iterator found);
  void strike(PyObject* object);
  void evict();
  void drop(Entry entry) { graveyard_.push_back(std::move(entry)); }
  void reset_tables();

  const std::atomic<uint64_t>& generation_;
  uint64_t seen_generation_ = 0;
  bool borrowed_ = false;
  std::unordered_map<uintptr_t, Entry> entries_;
  uint64_t total_words_ = 0;
  uint64_t clock_ = 0;
  BackoffTable backoff_;
  std::unordered_map<uintptr_t, NegativeType> negative_types_;
  Rec rec_;
  std::vector<Entry> graveyard_;  // dropped after the borrow ends
};

}  // namespace vexa::repr_reuse
