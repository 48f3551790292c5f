// NATIVE_ENCODES: how many native value encodes are in progress on the
// calling thread. The host serializer's database-query guard reads it (via
// `_native_encode_in_progress`) to let queries made by the encoder through.
//
// Thread safety: per thread; only its own thread touches it.
#pragma once

#include <cstdint>

namespace vexa {

inline thread_local uint32_t NATIVE_ENCODES = 0;

// Counts one encode in progress for the lifetime of the guard.
class NativeEncodeScope {
 public:
  NativeEncodeScope() { ++NATIVE_ENCODES; }
  ~NativeEncodeScope() { --NATIVE_ENCODES; }
  NativeEncodeScope(const NativeEncodeScope&) = delete;
  NativeEncodeScope& operator=(const NativeEncodeScope&) = delete;
};

}  // namespace vexa
