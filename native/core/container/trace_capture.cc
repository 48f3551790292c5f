/*
 * Builds a trace capture that owns a snapshot path and starts at most one writer thread on demand.
 * Chunks and published values are sent to that writer under reservations from the shared runtime,
 * and `finish` renames the completed snapshot to its final path. All state changes go through
 * `state_` under a per-process mutex, and a writer is moved out of the state before it is dropped,
 * so its thread is stopped outside the lock. Once finished or abandoned, the capture is closed,
 * and later commits and publications fail. When the runtime's circuit breaker opens, the writer is
 * detached, and any durable prefix's path is reported.
 */
#include "core/container/trace_capture.h"

#include <unistd.h>

#include <filesystem>

#include "core/invariant.h"

namespace vexa::container {
namespace {

// Numbers every capture made in this process, so two captures of one trace id get distinct
// snapshot names.
std::atomic<uint64_t> capture_sequence{0};

}  // namespace

std::shared_ptr<TraceCapture> TraceCapture::for_trace(std::string_view base_path, std::string_view trace_id,
                                                      double timestamp, std::shared_ptr<WriterRuntime> runtime) {
  // A base path without a directory part, such as "db.sqlite", puts the trace under "./raw".
  std::filesystem::path directory = std::filesystem::path(base_path).parent_path();
  if (directory.empty()) directory = ".";
  const std::filesystem::path final_path = directory / "raw" / (std::string(trace_id) + ".vexa");
  const std::string file_name = final_path.has_filename() ? final_path.filename().string() : "trace.vexa";
  // For trace id "t" made as the third capture in process 42, the snapshot is ".t.vexa.42.2.tmp"
  // next to "raw/t.vexa"; sharing the directory keeps `finish`'s rename within one filesystem.
  const std::string snapshot_name = "." + file_name + "." + std::to_string(::getpid()) + "." +
                                    std::to_string(capture_sequence.fetch_add(1)) + ".tmp";
  return std::shared_ptr<TraceCapture>(new TraceCapture(std::string(trace_id), timestamp, final_path.string(),
                                                        (final_path.parent_path() / snapshot_name).string(),
                                                        std::move(runtime)));
}

TraceCapture::TraceCapture(std::string trace_id, double timestamp, std::string final_path,
                           std::string snapshot_path, std::shared_ptr<WriterRuntime> runtime)
    : trace_id_(std::move(trace_id)),
      timestamp_(timestamp),
      final_path_(std::move(final_path)),
      header_payload_(encode_header_payload(trace_id_, timestamp)),
      snapshot_(std::make_shared<SnapshotFile>(std::move(snapshot_path))),
      runtime_(std::move(runtime)),
      stamp_(current_process_stamp()) {}

TraceCapture::~TraceCapture() {
  std::unique_ptr<TraceWriter> writer;
  {
    // Only moving the writer out happens under the lock, so its thread is stopped after the lock
    // is released.
    auto mutex = mutex_.for_this_process();
    std::lock_guard lock(*mutex);
    writer = std::move(state_.writer);
  }
  // Dropping the writer stops its thread (or forgets it in a forked child).
}

void TraceCapture::check_process() {
  // In a forked child the writer thread does not exist, so the capture switches to keeping chunks
  // in memory.
  if (!is_current_process(stamp_)) keep_in_memory();
}

void TraceCapture::keep_in_memory() {
  // The exchange lets only the first call remove the writer; later calls return at once.
  if (keep_in_memory_.exchange(true, std::memory_order_acq_rel)) return;
  std::unique_ptr<TraceWriter> writer;
  {
    auto mutex = mutex_.for_this_process();
    std::lock_guard lock(*mutex);
    writer = std::move(state_.writer);
  }
  // `writer` is dropped here, outside the capture's lock.
}

IoStatus TraceCapture::ensure_writer(State& state) {
  if (state.writer) return {};
  // Only one start is attempted per capture. Once the flag is set, a missing writer, whether its
  // start failed or it was removed later, gives the closed error instead of a second writer.
  if (state.writer_setup_consumed) return io_fail(closed_error());
  state.writer_setup_consumed = true;
  auto writer = TraceWriter::start(snapshot_, header_payload_, runtime_);
  if (!writer) return io_fail(std::move(writer.error()));
  state.writer = std::move(*writer);
  return {};
}

IoResult<std::shared_ptr<ChunkHandle>> TraceCapture::commit_chunk(const SealedChunk& chunk) {
  check_process();
  // The reservation is taken before and outside the capture's lock.
  ResidentReservation reservation;
  if (!keeps_in_memory()) {
    const uint64_t size = chunk.bytes->size();
    // Reserves the chunk's bytes plus 8 per record, saturating: a 3000-byte chunk of one record
    // reserves 3008.
    const uint64_t per_record = chunk.count > (UINT64_MAX - size) / 8 ? UINT64_MAX : size + 8 * chunk.count;
    auto reserved = runtime_->reserve(per_record);
    if (!reserved) {
      // An open circuit breaker abandons the whole capture instead of failing just this chunk.
      if (runtime_->circuit_open()) return io_fail(abandon_for_circuit());
      return io_fail(std::move(reserved.error()));
    }
    reservation = std::move(*reserved);
  }
  auto mutex = mutex_.for_this_process();
  std::unique_lock lock(*mutex);
  if (state_.closed) return io_fail(closed_error());
  auto handle = std::make_shared<ChunkHandle>(snapshot_, chunk);
  // In memory the handle alone keeps the chunk, and no writer is started.
  if (keeps_in_memory()) return handle;
  if (auto s = ensure_writer(state_); !s) {
    // The handle records the failure, so reads of this chunk report the same cause.
    handle->fail(s.error().message);
    return io_fail(std::move(s.error()));
  }
  if (auto s = state_.writer->send(WriteChunkCommand{chunk, handle, std::move(reservation)}); !s) {
    handle->fail(s.error().message);
    return io_fail(std::move(s.error()));
  }
  return handle;
}

IoStatus TraceCapture::publish_value(uint32_t value_id, std::shared_ptr<const Bytes> bytes) {
  check_process();
  auto mutex = mutex_.for_this_process();
  // `published` is a bitmap indexed by value id, grown on demand when marking.
  const auto is_marked = [&] { return value_id < state_.published.size() && state_.published[value_id]; };
  const auto mark = [&] {
    if (state_.published.size() <= value_id) state_.published.resize(size_t(value_id) + 1, false);
    state_.published[value_id] = true;
  };
  {
    std::lock_guard lock(*mutex);
    if (state_.closed) return io_fail(closed_error());
    if (keeps_in_memory()) {
      mark();
      return {};
    }
    // An already published value needs no reservation.
    if (is_marked()) return {};
  }
  auto reserved = runtime_->reserve(bytes->size());
  if (!reserved) {
    if (runtime_->circuit_open()) return io_fail(abandon_for_circuit());
    return io_fail(std::move(reserved.error()));
  }
  // The lock was released while reserving, so closing, marking and the switch to memory are
  // checked again.
  std::lock_guard lock(*mutex);
  if (state_.closed) return io_fail(closed_error());
  if (is_marked()) return {};
  if (keeps_in_memory()) {
    mark();
    return {};
  }
  if (auto s = ensure_writer(state_); !s) return s;
  if (auto s = state_.writer->publish_value_reserved(value_id, std::move(bytes), std::move(*reserved)); !s) return s;
  mark();
  return {};
}

std::vector<uint32_t> TraceCapture::published_value_ids() {
  auto mutex = mutex_.for_this_process();
  std::lock_guard lock(*mutex);
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < state_.published.size(); ++i) {
    if (!state_.published[i]) continue;
    // Indexes come from u32 value ids, so each should fit; the invariant guards the narrowing.
    VEXA_INVARIANT(msgpack::fits_u32(i) && "published value IDs are u32");
    ids.push_back(uint32_t(i));
  }
  return ids;
}

IoStatus TraceCapture::finish(std::vector<ThreadRecord> thread_records, Bytes metadata,
                              std::vector<ThreadLayout> layouts) {
  // The breaker is checked before touching the state, so an open circuit abandons the capture
  // instead of finishing it.
  if (runtime_->circuit_open()) return io_fail(abandon_for_circuit());
  std::unique_ptr<TraceWriter> writer;
  {
    auto mutex = mutex_.for_this_process();
    std::lock_guard lock(*mutex);
    if (state_.closed) return io_fail(closed_error());
    if (auto s = ensure_writer(state_); !s) return s;
    // The capture is marked closed before the lock is released, so commits racing with `finish`
    // fail with the closed error.
    state_.closed = true;
    writer = std::move(state_.writer);
  }
  if (!writer) fail_invariant("finish always starts the writer");
  // A writer started in a parent process cannot be driven from a forked child.
  if (!writer->started_in_this_process()) {
    return io_fail(IoError::broken_pipe("trace writer cannot be finished in a forked child"));
  }
  if (runtime_->circuit_open()) {
    auto mutex = mutex_.for_this_process();
    std::lock_guard lock(*mutex);
    return io_fail(abandon_writer(state_, std::move(writer)));
  }
  if (auto s = writer->send(FinishCommand{std::move(thread_records), std::move(metadata), std::move(layouts)});
      !s) {
    // On a failed send the channel is closed and the thread awaited. The writer is joined and the
    // snapshot removed only once the thread has exited, never while it may still be writing.
    writer->close_channel();
    runtime_->wait_until([&] { return writer->exited(); });
    if (writer->exited()) {
      (void)writer->join();
      ::unlink(snapshot_->path().c_str());
    }
    return s;
  }
  writer->close_channel();
  // The wait is bounded by the runtime; a writer that has not exited by then is abandoned rather
  // than joined.
  runtime_->wait_until([&] { return writer->exited(); });
  if (!writer->exited()) {
    auto mutex = mutex_.for_this_process();
    std::lock_guard lock(*mutex);
    return io_fail(abandon_writer(state_, std::move(writer)));
  }
  // `join` gives the writer's own failure, and the incomplete snapshot is then removed.
  if (auto s = writer->join(); !s) {
    ::unlink(snapshot_->path().c_str());
    return s;
  }
  if (::rename(snapshot_->path().c_str(), final_path_.c_str()) != 0) {
    auto error = system_error("renaming " + snapshot_->path() + " to " + final_path_);
    ::unlink(snapshot_->path().c_str());
    return io_fail(std::move(error));
  }
  // The rename reaches the disk with the host package's next sync of the
  // store (see the writer's finish).
  return {};
}

IoError TraceCapture::abandon_writer(State& state, std::unique_ptr<TraceWriter> writer) {
  state.closed = true;
  if (writer) {
    writer->abandon_for_circuit();  // detaches the thread: dropping it below does not wait
    state.abandoned_writer = writer->shared();
    // A writer that had made bytes durable leaves its snapshot in place as a recovered prefix,
    // whose path the returned error names.
    if (writer->durable_bytes() != 0) state.recovered_prefix_path = snapshot_->path();
  }
  if (state.recovered_prefix_path) {
    return IoError::timed_out(
        "Vexa trace writer circuit breaker opened; the capture was abandoned and a recovered prefix is available "
        "at " +
        *state.recovered_prefix_path + ". Tracing is disabled until process restart");
  }
  return IoError::timed_out(
      "Vexa trace writer circuit breaker opened before a recoverable prefix could be published; the capture was "
      "abandoned. Tracing is disabled until process restart");
}

IoError TraceCapture::abandon_for_circuit() {
  auto mutex = mutex_.for_this_process();
  std::lock_guard lock(*mutex);
  return abandon_writer(state_, std::move(state_.writer));
}

std::optional<std::string> TraceCapture::recovered_prefix_path() {
  auto mutex = mutex_.for_this_process();
  std::lock_guard lock(*mutex);
  return state_.recovered_prefix_path;
}

bool TraceCapture::closed() {
  auto mutex = mutex_.for_this_process();
  std::lock_guard lock(*mutex);
  return state_.closed;
}

bool TraceCapture::writer_thread_alive() {
  auto mutex = mutex_.for_this_process();
  std::lock_guard lock(*mutex);
  if (state_.writer && !state_.writer->exited()) return true;
  // An abandoned writer's detached thread counts as alive until it reports exit, so callers can
  // wait for it to stop.
  return state_.abandoned_writer && !state_.abandoned_writer->exited.load(std::memory_order_acquire);
}

}  // namespace vexa::container
