// `ClassNameCache`: the "module.qualname" a default repr prints for a type,
// remembered per type so that the repr of a plain object is a copy instead
// of a dict look-up of "__module__" and two UTF-8 conversions.
//
// An entry is keyed by the type's address, its version tag and, for heap
// types, its `__qualname__` object. The interpreter clears a type's tag when
// its dict changes (so when `__module__` is set) and never hands out a tag
// twice, so a changed type, or a new type at a freed type's address, never
// matches an old entry. Setting `__qualname__` does not clear the tag on
// 3.13, hence the qualname in the key; the entry holds a reference to it so
// that its address cannot come back as another name. Types without a tag
// are not cached.
//
// Not thread-safe: each encoder (one per thread) owns one. Needs the
// interpreter lock.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/flat/address_hash.h"
#include "python/ref.h"

namespace vexa {

class ClassNameCache {
 public:
  struct Names {
    std::string name;           // "module.qualname"
    std::string object_prefix;  // "<module.qualname object at ", the default repr up to the address
  };

  // The default repr of an instance of the class named `name`, up to the address.
  static std::string object_prefix_of(std::string_view name) {
    std::string prefix = "<";
    prefix.append(name);
    prefix.append(" object at ");
    return prefix;
  }

  // The remembered names of `type`, or null.
  const Names* find(PyTypeObject* type) const {
    const unsigned int tag = type->tp_version_tag;
    if (tag == 0) return nullptr;
    const Entry* set = &entries_[first_of_set(type)];
    if (holds(set[0], type, tag)) return &set[0].names;
    if (holds(set[1], type, tag)) return &set[1].names;
    return nullptr;
  }

  // Remembers `name` for `type` at its current tag (nothing without one).
  // The type's stale entry is replaced in place; otherwise the newer entry
  // moves to the second way and the new one takes the first.
  void store(PyTypeObject* type, std::string_view name) {
    const unsigned int tag = type->tp_version_tag;
    if (tag == 0) return;
    Entry* set = &entries_[first_of_set(type)];
    Entry* to = set[1].type == type ? &set[1] : &set[0];
    if (to == &set[0] && set[0].type != type) std::swap(set[0], set[1]);
    Entry& entry = *to;
    entry.type = type;
    entry.tag = tag;
    entry.qualname = py::Ref::borrow(qualname_of(type));
    entry.names.name.assign(name);
    entry.names.object_prefix = object_prefix_of(name);
  }

 private:
  // Two ways per set: two classes that meet in a set are both kept (with
  // one way, two classes of a program that met took turns evicting each
  // other on every value, in some runs and not others).
  static constexpr unsigned kSetBits = 5;
  static constexpr size_t kWays = 2;
  static constexpr size_t kSize = kWays << kSetBits;

  struct Entry {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    py::Ref qualname;  // heap types only
    Names names;
  };

  static PyObject* qualname_of(PyTypeObject* type) {
    return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) ? reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname
                                                  : nullptr;
  }

  static bool holds(const Entry& entry, PyTypeObject* type, unsigned int tag) {
    return entry.type == type && entry.tag == tag && entry.qualname.get() == qualname_of(type);
  }

  static size_t first_of_set(PyTypeObject* type) {
    return kWays * address_hash(reinterpret_cast<uintptr_t>(type), kSetBits);
  }

  std::array<Entry, kSize> entries_;
};

}  // namespace vexa
