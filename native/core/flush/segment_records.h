// The records segment flushing reads and writes: the marker record left in a
// thread's store where a run was cut out, and the name of a cut range.
//
// Thread safety: stateless; the store is read by the caller under its lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/container/frame_store.h"
#include "core/ids/frame_id.h"
#include "core/msgpack/writer.h"

namespace vexa::flush {

struct FlushedRun {
  std::string_view co_name;
  std::string_view flushed_trace_id;
  uint64_t bytes = 0;
  uint64_t segment_count = 0;
};

// The 7-entry "subtree_flushed" map: type, frame_id, co_name,
// flushed_trace_id, flushed_bytes, flushed_segment_count, timestamp.
msgpack::Bytes marker_record(const FlushedRun& run, const FrameId& frame_id, double timestamp);

// The "co_name" of the first frame record of [first, end) of `store`; else
// the first "co_name" of any record there; else "<unknown>". Records that
// cannot be read or decoded are passed over.
std::string extract_co_name_range(const container::FrameStore& store, uint64_t first, uint64_t end);

}  // namespace vexa::flush
