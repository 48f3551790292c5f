// The process-wide serializer state shared by every value encoder: what the
// encoder reads from the host's serializer module `vexa.serialize` and from
// the msgpack package.
//
// Contract: built once under the interpreter lock by the first successful
// `SerializerState::get`; a failure leaves the slot empty so the next call
// tries again. Read-only afterwards, never freed (it lives as long as the
// process). The references it holds are strong.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "python/ref.h"

namespace vexa {

struct SerializerState {
  py::Ref serialize_globals;  // the module dict of vexa.serialize
  py::Ref ext_type;           // msgpack.ExtType
  py::Ref timestamp_type;     // msgpack.Timestamp
  py::Ref packb;              // msgpack.packb
  // Deepest container nesting msgpack accepts: 1024 from msgpack 1.2 on, else 511.
  uint32_t max_depth = 511;
  py::Ref object_class_descriptor;    // object.__dict__["__class__"]
  py::Ref object_getattribute;        // object.__dict__["__getattribute__"]
  PyTypeObject* method_type = nullptr;  // types.MethodType
  getattrofunc method_getattro = nullptr;
  getattrofunc type_getattro = nullptr;
  // Whether the dict watcher on `serialize_globals` was installed; without
  // it the encoder's per-type classification cache stays off.
  bool globals_watched = false;

  // The shared state, building it on first use. Null with the import or
  // conversion error set when it cannot be built.
  static std::shared_ptr<const SerializerState> get();

  // The container depth limit for a msgpack version (major, minor).
  static uint32_t max_depth_for_msgpack(uint32_t major, uint32_t minor) {
    return (major > 1 || (major == 1 && minor > 1)) ? 1024 : 511;
  }
};

}  // namespace vexa
