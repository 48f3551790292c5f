// `ClassNameCache`: the "module.qualname" a default repr prints for a type,
// remembered per type so that the repr of a plain object is a copy instead
// of a dict look-up of "__module__" and two UTF-8 conversions.
//
// An entry is keyed by the type's address and its version tag. The
// interpreter clears a type's tag whenever an attribute of the type is set
// (so also `__module__` and `__qualname__`) and never hands out a tag twice,
// so a type that changed, or a new type at a freed type's address, never
// matches an old entry. Types without a tag are not cached.
//
// Not thread-safe: each encoder (one per thread) owns one. Reading a type's
// tag needs the interpreter lock.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa {

class ClassNameCache {
 public:
  // The remembered name of `type`, or null.
  const std::string* find(PyTypeObject* type) const {
    const unsigned int tag = type->tp_version_tag;
    if (tag == 0) return nullptr;
    const Entry& entry = entries_[slot(type)];
    return entry.type == type && entry.tag == tag ? &entry.name : nullptr;
  }

  // Remembers `name` for `type` at its current tag (nothing without one).
  void store(PyTypeObject* type, std::string_view name) {
    const unsigned int tag = type->tp_version_tag;
    if (tag == 0) return;
    Entry& entry = entries_[slot(type)];
    entry.type = type;
    entry.tag = tag;
    entry.name.assign(name);
  }

 private:
  static constexpr size_t kSize = 64;  // a power of two

  struct Entry {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    std::string name;
  };

  static size_t slot(PyTypeObject* type) {
    const auto address = reinterpret_cast<uintptr_t>(type);
    return ((address >> 4) ^ (address >> 12)) & (kSize - 1);
  }

  std::array<Entry, kSize> entries_;
};

}  // namespace vexa
