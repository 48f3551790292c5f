// Storing finished traces: completing a capture (streamed to its snapshot
// file, or built in memory) and handing it to the host package's database
// module `vexa.db`.
//
// Contract: call with the interpreter lock held; the file work runs with it
// released. Failures return false / nullopt with a Python exception set (an
// I/O error of the container surfaces as OSError or a subclass).
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container/trace_metadata.h"
#include "core/container/container_bytes.h"
#include "core/container/frame_store.h"
#include "core/container/trace_capture.h"

namespace vexa {

using ThreadStores = std::vector<std::pair<std::string, container::FrameStore>>;

// vexa.db.save_v3_trace_chunks(trace_id, (bytes,), db_path=Path, ignore_errors=True, timeout=...)
bool save_v3_container_bytes(std::string_view trace_id, std::span<const uint8_t> bytes,
                             const std::string& db_path, uint64_t timeout);

// vexa.db._save_trace_metadata(trace_id, db_path=Path, ignore_errors=True, created_at=None, timeout=...)
bool save_trace_metadata(std::string_view trace_id, const std::string& db_path, uint64_t timeout);

// Lays out every store and finishes `capture` with the prepared records, with
// the interpreter lock released.
bool finish_streamed_capture(container::TraceCapture& capture, ThreadStores& stores, PreparedTrace prepared);

// The whole container as bytes, built in memory.
std::optional<container::Bytes> build_trace_bytes(std::string_view trace_id, double start_time,
                                                  const ThreadStores& stores,
                                                  const std::map<std::string, uint32_t>& tokens,
                                                  std::span<const container::PublishedValue> values,
                                                  const PreparedTrace& prepared);

// Stores `stores` (a cut-out sub-tree, or a trace kept in memory) as a trace
// of its own through a fresh capture. An OSError of the file work is logged
// as "Failed to save trace <id> to file: <error>" and the trace is skipped:
// the result is then true and `written` (when given) false.
bool save_v3_trace_from_parts(const TraceDescription& description,
                              const std::map<std::string, ThreadInfo>& threads,
                              const std::map<std::string, uint32_t>& tokens, ThreadStores& stores,
                              std::span<const container::PublishedValue> values, const std::string& db_path,
                              uint64_t timeout, bool* written = nullptr);

// vexa.db._save_segment_link(segment_id, parent_id, db_path=Path, timeout=...):
// the segment cut out of the trace `parent_id`, so that listings and
// removals keep them together.
bool save_segment_link(std::string_view segment_id, std::string_view parent_id, const std::string& db_path,
                       uint64_t timeout);

// Logs "Failed to save trace <id> to file: <type>: <message>" for the current
// exception (which is cleared) when it is an OSError and returns true;
// returns false, leaving it set, for any other exception.
bool log_failed_save_if_os_error(std::string_view trace_id);

}  // namespace vexa
