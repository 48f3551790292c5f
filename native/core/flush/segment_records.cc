/*
 * Builds the marker record that stands where a run was cut out, and finds a name for a record
 * range by decoding each stored record in turn.
 */
#include "core/flush/segment_records.h"

#include <optional>

#include "core/msgpack/reader.h"

namespace vexa::flush {

msgpack::Bytes marker_record(const FlushedRun& run, const FrameId& frame_id, double timestamp) {
  msgpack::Bytes out;
  out.reserve(160 + run.co_name.size());
  // The header count must match the seven key-value pairs written below.
  msgpack::write_map_header(out, 7);
  msgpack::write_str(out, "type");
  msgpack::write_str(out, "subtree_flushed");
  msgpack::write_str(out, "frame_id");
  msgpack::write_str(out, frame_id.view());
  msgpack::write_str(out, "co_name");
  msgpack::write_str(out, run.co_name);
  msgpack::write_str(out, "flushed_trace_id");
  msgpack::write_str(out, run.flushed_trace_id);
  msgpack::write_str(out, "flushed_bytes");
  msgpack::write_uint(out, run.bytes);
  msgpack::write_str(out, "flushed_segment_count");
  msgpack::write_uint(out, run.segment_count);
  msgpack::write_str(out, "timestamp");
  msgpack::write_f64(out, timestamp);
  return out;
}

std::string extract_co_name_range(const container::FrameStore& store, uint64_t first, uint64_t end) {
  std::optional<std::string> any_name;
  container::Bytes scratch;
  // The range is clamped to the store's length, and one scratch buffer serves every read.
  for (uint64_t i = first; i < end && i < store.len(); ++i) {
    auto record = store.frame(i, scratch);
    if (!record) continue;
    auto decoded = msgpack::decode(*record, msgpack::kDefaultNestingLimit);
    if (!decoded) continue;
    const msgpack::Value* name = decoded->find("co_name");
    const std::string* text = name != nullptr ? name->as_str() : nullptr;
    if (text == nullptr) continue;
    const msgpack::Value* type = decoded->find("type");
    const std::string* kind = type != nullptr ? type->as_str() : nullptr;
    // A frame record's name ends the search at once; otherwise the first name of any type is kept
    // as fallback, so a start_test "plugin" followed by a frame "run" still yields "run".
    if (kind != nullptr && *kind == "frame") return *text;
    if (!any_name) any_name = *text;
  }
  return any_name.value_or("<unknown>");
}

}  // namespace vexa::flush
