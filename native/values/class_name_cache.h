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
    const Entry& entry = entries_[slot(type)];
    return entry.type == type && entry.tag == tag && entry.qualname.get() == qualname_of(type) ? &entry.names
                                                                                                : nullptr;
  }

  // Remembers `name` for `type` at its current tag (nothing without one).
  void store(PyTypeObject* type, std::string_view name) {
    const unsigned int tag = type->tp_version_tag;
    if (tag == 0) return;
    Entry& entry = entries_[slot(type)];
    entry.type = type;
    entry.tag = tag;
    entry.qualname = py::Ref::borrow(qualname_of(type));
    entry.names.name.assign(name);
    entry.names.object_prefix = object_prefix_of(name);
  }

 private:
  static constexpr size_t kSize = 64;  // a power of two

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

  static size_t slot(PyTypeObject* type) {
    const auto address = reinterpret_cast<uintptr_t>(type);
    return ((address >> 4) ^ (address >> 12)) & (kSize - 1);
  }

  std::array<Entry, kSize> entries_;
};

}  // namespace vexa
