// One trace being recorded: where its container goes, its writer thread,
// and the bookkeeping of published values.
//
// Frame stores commit sealed chunks (`commit_chunk`) and the value interner
// publishes values (`publish_value`); both are charged against the resident
// budget and queued for the writer thread, which is started by the first of
// them. `finish` has the writer append thread records, metadata, index and
// footer, then renames the snapshot file to `<dir of base path>/raw/<trace
// id>.vexa`. Nothing is created on disk before the writer starts.
//
// Keep-in-memory: entered on request or when the capture is used in a forked
// child of the process that made it. The writer (if any) is let go, later
// chunks stay in their handles' memory and later values are only marked;
// the trace is then built with `build_container_bytes` instead of `finish`.
//
// Circuit breaker: when the runtime's circuit opens, the capture is abandoned:
// closed, its writer detached with the file kept, and the durable prefix (a
// valid header and whole records, no index or footer) is reported.
//
// Ownership: shared by the tracer, every frame store of the trace and the
// writer's commands; lives until the last of them lets go.
// Thread safety: any thread. Lock order: a frame store's lock, then this
// capture's lock; a reservation is never requested under this lock. The
// waits of `finish` and of dropping the writer happen inside a blocking
// region (interpreter lock released).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/container/chunk_handle.h"
#include "core/container/fork_aware_mutex.h"
#include "core/container/format.h"
#include "core/container/process_stamp.h"
#include "core/container/trace_writer.h"
#include "core/container/writer_runtime.h"

namespace vexa::container {

class TraceCapture {
 public:
  static std::shared_ptr<TraceCapture> for_trace(std::string_view base_path, std::string_view trace_id,
                                                 double timestamp,
                                                 std::shared_ptr<WriterRuntime> runtime = WriterRuntime::process());
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  const std::string& trace_id() const { return trace_id_; }
  double timestamp() const { return timestamp_; }
  const std::string& final_path() const { return final_path_; }
  const std::string& snapshot_path() const { return snapshot_->path(); }
  const Bytes& header_payload() const { return header_payload_; }
  const std::shared_ptr<WriterRuntime>& runtime() const { return runtime_; }
  const ProcessStamp& process_stamp() const { return stamp_; }

  bool keeps_in_memory() const { return keep_in_memory_.load(std::memory_order_acquire); }
  void keep_in_memory();
  // Switches to keep-in-memory when running in a forked child of the creator.
  void check_process();

  // Hands a sealed chunk to the writer (or keeps it in memory) and returns
  // the handle the store's span will point at.
  IoResult<std::shared_ptr<ChunkHandle>> commit_chunk(const SealedChunk& chunk);

  // Writes one published value (its standalone MessagePack encoding) once per id.
  IoStatus publish_value(uint32_t value_id, std::shared_ptr<const Bytes> bytes);
  std::vector<uint32_t> published_value_ids();

  // Completes the container at `final_path()`.
  IoStatus finish(std::vector<ThreadRecord> thread_records, Bytes metadata, std::vector<ThreadLayout> layouts);

  // Closes the capture for the open circuit; returns the error to report.
  IoError abandon_for_circuit();
  std::optional<std::string> recovered_prefix_path();

  bool closed();
  // Whether a writer thread of this capture (running or abandoned) is still alive.
  bool writer_thread_alive();

 private:
  TraceCapture(std::string trace_id, double timestamp, std::string final_path, std::string snapshot_path,
               std::shared_ptr<WriterRuntime> runtime);

  struct State {
    std::unique_ptr<TraceWriter> writer;
    bool writer_setup_consumed = false;
    bool closed = false;
    std::vector<bool> published;
    std::optional<std::string> recovered_prefix_path;
    std::shared_ptr<WriterShared> abandoned_writer;
  };

  IoStatus ensure_writer(State& state);
  IoError abandon_writer(State& state, std::unique_ptr<TraceWriter> writer);
  static IoError closed_error() { return IoError::broken_pipe("trace writer closed"); }

  const std::string trace_id_;
  const double timestamp_;
  const std::string final_path_;
  const Bytes header_payload_;
  const std::shared_ptr<SnapshotFile> snapshot_;
  const std::shared_ptr<WriterRuntime> runtime_;
  const ProcessStamp stamp_;
  std::atomic<bool> keep_in_memory_{false};
  ForkAwareMutex mutex_;
  State state_;
};

}  // namespace vexa::container
