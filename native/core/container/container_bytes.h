// Building a whole container in memory, for a trace whose chunks were kept in
// memory or when the caller wants the container as bytes.
//
// The layout matches the streamed file: header, value records, each thread's
// frame chunks (records re-read from the store and re-sealed into fresh
// 512 KiB chunks numbered from 0), thread records, metadata, index, footer.
// On any failure nothing is returned.
//
// Thread safety: reads the stores; the caller holds their locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/container/format.h"
#include "core/container/frame_store.h"

namespace vexa::container {

struct NamedStore {
  std::string thread_key;
  const FrameStore* store = nullptr;
};

struct PublishedValue {
  uint32_t value_id = 0;
  std::span<const uint8_t> bytes;  // standalone MessagePack encoding
};

IoResult<Bytes> build_container_bytes(std::string_view trace_id, double timestamp,
                                      std::span<const NamedStore> stores,
                                      const std::unordered_map<std::string, uint32_t>& thread_tokens,
                                      std::span<const PublishedValue> values,
                                      std::span<const ThreadRecord> thread_records, std::span<const uint8_t> metadata);

}  // namespace vexa::container
