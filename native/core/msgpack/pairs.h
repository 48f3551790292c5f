// Key/value pairs of MessagePack maps as the trace records use them: the key
// is always a string, optional values are written as nil.
//
// Thread safety: stateless; the output vector belongs to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/msgpack/writer.h"

namespace vexa::msgpack {

inline void write_str_pair(Bytes& out, std::string_view key, std::optional<std::string_view> text) {
  write_str(out, key);
  if (text) {
    write_str(out, *text);
  } else {
    write_nil(out);
  }
}

inline void write_int_pair(Bytes& out, std::string_view key, std::optional<uint64_t> number) {
  write_str(out, key);
  if (number) {
    write_uint(out, *number);
  } else {
    write_nil(out);
  }
}

inline void write_bool_pair(Bytes& out, std::string_view key, bool flag) {
  write_str(out, key);
  write_bool(out, flag);
}

inline void write_f64_pair(Bytes& out, std::string_view key, double number) {
  write_str(out, key);
  write_f64(out, number);
}

// An array of already-encoded records, copied unchanged.
inline void write_raw_frames(Bytes& out, const std::vector<Bytes>& records) {
  write_array_header(out, uint32_t(records.size()));
  for (const Bytes& record : records) out.insert(out.end(), record.begin(), record.end());
}

}  // namespace vexa::msgpack
