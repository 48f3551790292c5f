// The process-wide serializer state shared by every value encoder: what the
// encoder reads from the host's serializer module `vexa.serialize` and from
// the msgpack package.
//
// Contract: built once under the interpreter lock by the first successful
// `SerializerState::get`; a failure leaves the slot empty so the next call
// tries again. Read-only afterwards, never freed (it lives as long as the
// process), so encoders may keep a plain reference to it. The references it
// holds are strong.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/msgpack/writer.h"
#include "python/ref.h"
#include "values/builtin_reprs.h"

namespace vexa {

// Interned names the encoder looks up (module globals of `vexa.serialize`
// and a few attribute names), created once with the state.
struct GlobalNames {
  py::Ref datetime, date, time, decimal;
  py::Ref queryset_checked, queryset, get_queryset_class;
  py::Ref database_access_blocked, query_free_repr, module_repr;
  py::Ref dunder_module, dunder_qualname, dunder_name;
  py::Ref isoformat, bit_length, to_bytes, big, result_cache, model;
  py::Ref modules;               // "modules", the attribute of sys
  py::Ref django_query_module;   // "django.db.models.query"
  py::Ref strict_types_kwnames;  // ("strict_types",)
  py::Ref signed_kwnames;        // ("signed",)

  bool create();
};

struct SerializerState {
  py::Ref serialize_globals;  // the module dict of vexa.serialize
  py::Ref ext_type;           // msgpack.ExtType
  py::Ref timestamp_type;     // msgpack.Timestamp
  py::Ref packb;              // msgpack.packb
  // Deepest container nesting msgpack accepts: 1024 from msgpack 1.2 on, else 511.
  uint32_t max_depth = 511;
  PyTypeObject* method_type = nullptr;  // types.MethodType
  // `vexa.serialize._get_queryset_class` as the module defined it, and the
  // sys module it reads: while that very function is the module's finder,
  // its answer is known without calling it as long as Django's query module
  // is not in sys.modules (None, and nothing changed).
  py::Ref queryset_finder;
  py::Ref sys_module;
  // Whether the dict watcher on `serialize_globals` was installed; without
  // it the encoder's per-type classification cache stays off.
  bool globals_watched = false;
  BuiltinReprs builtin_reprs;
  GlobalNames names;

  // The shared state, building it on first use. Null with the import or
  // conversion error set when it cannot be built.
  static std::shared_ptr<const SerializerState> get();

  // The container depth limit for a msgpack version (major, minor).
  static uint32_t max_depth_for_msgpack(uint32_t major, uint32_t minor) {
    return (major > 1 || (major == 1 && minor > 1)) ? 1024 : 511;
  }

  // Encodes `value` (no interning) under an optional byte cap. A dict that
  // does not fit is encoded again entry by entry so that only its oversized
  // values become truncation markers, while the record-identifying keys
  // ("path", "frame_id", ...) keep their values whole. Null with a Python
  // exception set on failure. Used for plugin data.
  std::optional<msgpack::Bytes> dump_msgpack_capped(PyObject* value, bool lightweight,
                                                   std::optional<uint64_t> max_bytes) const;
};

}  // namespace vexa
