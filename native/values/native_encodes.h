// NATIVE_ENCODES: how many native value encodes on the calling thread have
// started running Python code of the program's own (a repr, an isoformat, a
// msgpack call). The host serializer's database-query guard reads it (via
// `_native_encode_in_progress`) to tell the encoder's calls from the
// program's own.
//
// Thread safety: per thread; only its own thread touches it.
#pragma once

#include <cstdint>

#include "core/hot_tls.h"

namespace vexa {

inline VEXA_HOT_TLS thread_local int32_t NATIVE_ENCODES = 0;

// Counts one encode in progress for the lifetime of the guard.
class NativeEncodeScope {
 public:
  NativeEncodeScope() { ++NATIVE_ENCODES; }
  ~NativeEncodeScope() { --NATIVE_ENCODES; }
  NativeEncodeScope(const NativeEncodeScope&) = delete;
  NativeEncodeScope& operator=(const NativeEncodeScope&) = delete;
};

}  // namespace vexa
