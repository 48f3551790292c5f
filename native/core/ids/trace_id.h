// Trace identifiers: "trc_" followed by a fresh ULID's 26 characters.
//
// Thread safety: any thread.
#pragma once

#include <string>

#include "core/ids/ulid.h"

namespace vexa {

inline std::string new_trace_id() {
  std::string id = "trc_";
  id.resize(4 + Ulid::kTextLength);
  Ulid::generate().write_text(id.data() + 4);
  return id;
}

}  // namespace vexa
