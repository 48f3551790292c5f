// The writer thread of one capture, "vexa-v3-writer", and the capture's
// handle on it.
//
// The thread owns the snapshot file's write side. It writes the file header,
// then executes commands in order: a published value becomes a value record;
// a chunk becomes a frame chunk record, is flushed to the file (so the
// written prefix is durable and readable), and its handle gets its file
// position; finish appends the thread records, the metadata, the index and
// the footer and forces the file to disk. On a write error the current chunk
// and every queued one are failed with the error and the thread ends.
// If the channel closes without a finish, the file is removed unless the
// keep-file flag is set (a circuit-breaker abandonment keeps the prefix).
//
// Around a fork the thread is paused: it ends after its current command and
// a new one carries on with the same file, position and index afterwards
// (see writer_fork_pause.h). The child then has no thread of Vexa's at the
// moment the interpreter checks whether it forked a multi-threaded process.
//
// Ownership: `TraceWriter` is owned by its capture; the thread shares the
// channel and result (`WriterShared`) and the loop state (`WriterLoop`) with
// it. Dropping a `TraceWriter` stops its thread (see the destructor); in a
// forked child it is forgotten.
// Thread safety: a `TraceWriter` is used under its capture's lock, except
// where the capture takes it out to wait for it; pausing and resuming come
// from the forking thread, and `thread_mutex_` orders them against `join`.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/container/chunk_handle.h"
#include "core/container/format.h"
#include "core/container/snapshot_file.h"
#include "core/container/writer_runtime.h"

namespace vexa::container {

struct PublishValueCommand {
  uint32_t value_id = 0;
  std::shared_ptr<const Bytes> bytes;
  ResidentReservation reservation;
};

struct WriteChunkCommand {
  SealedChunk chunk;
  std::shared_ptr<ChunkHandle> handle;
  ResidentReservation reservation;
};

struct FinishCommand {
  std::vector<ThreadRecord> thread_records;
  Bytes metadata;
  std::vector<ThreadLayout> layouts;
};

using WriterCommand = std::variant<PublishValueCommand, WriteChunkCommand, FinishCommand>;

// What the capture and the writer thread share.
struct WriterShared {
  std::mutex mutex;
  std::condition_variable readable;
  std::deque<WriterCommand> queue;
  bool sender_closed = false;  // no more commands will come
  bool receiver_gone = false;  // the thread ended; sends fail
  bool pause_requested = false;  // end the thread after the current command; it resumes later
  bool pausing = false;          // the thread took the pause request and is ending
  std::condition_variable paused;  // signalled when `pausing` is set
  std::optional<std::string> failure;  // the writer's first error, told to later senders

  std::atomic<uint64_t> durable_bytes{0};  // file length written and flushed
  std::atomic<bool> keep_file{false};      // abandoned: keep the prefix, stop writing
  std::atomic<bool> exited{false};
  // How the thread ended; written before `exited` is set.
  std::optional<IoError> error;
  bool panicked = false;
};

// The thread's state that outlives a pause: the file's write side, its
// position and the index of what was written.
class WriterLoop;

inline constexpr std::chrono::milliseconds kForkPauseWait{1000};

class TraceWriter {
 public:
  // Creates the snapshot file (exclusively, 0600: traces are private) and its
  // directory, installs the read handle and starts the thread.
  static IoResult<std::unique_ptr<TraceWriter>> start(std::shared_ptr<SnapshotFile> snapshot,
                                                      Bytes header_payload,
                                                      std::shared_ptr<WriterRuntime> runtime);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Queues a command; the broken-pipe error "trace writer failed" when the thread is gone.
  IoStatus send(WriterCommand command);
  IoStatus publish_value_reserved(uint32_t id, std::shared_ptr<const Bytes> bytes, ResidentReservation r) {
    return send(PublishValueCommand{id, std::move(bytes), std::move(r)});
  }
  void close_channel();
  // Keeps the file, closes the channel and lets the thread go without waiting.
  void abandon_for_circuit();
  // Waits for the thread to end (it must have exited or be about to) and
  // gives its result: success, its error, or "trace writer panicked".
  IoStatus join();

  // Ends the thread after its current command and waits until it has ended,
  // or gives up (the thread goes on) when that command takes longer than
  // `kForkPauseWait`: a stalled disk must not stall the program's fork.
  // `resume_after_fork` starts a new thread where the old one stopped. Both
  // are for forks (see writer_fork_pause.h).
  void pause_for_fork();
  void resume_after_fork();

  bool started_in_this_process() const;
  uint64_t durable_bytes() const { return shared_->durable_bytes.load(std::memory_order_acquire); }
  bool exited() const { return shared_->exited.load(std::memory_order_acquire); }
  const std::shared_ptr<WriterShared>& shared() const { return shared_; }
  const std::shared_ptr<SnapshotFile>& snapshot() const { return snapshot_; }

 private:
  TraceWriter(std::shared_ptr<WriterShared> shared, std::shared_ptr<SnapshotFile> snapshot,
              std::shared_ptr<WriterRuntime> runtime)
      : shared_(std::move(shared)), snapshot_(std::move(snapshot)), runtime_(std::move(runtime)) {}
  // Starts the thread on `loop_`; false (with the failure told to senders) when it cannot.
  bool start_thread(const char* what);
  // Waits (with `lock` on `thread_mutex_`) until no pause is in progress.
  void wait_while_paused(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<WriterShared> shared_;
  std::shared_ptr<SnapshotFile> snapshot_;
  std::shared_ptr<WriterRuntime> runtime_;
  std::shared_ptr<WriterLoop> loop_;
  std::mutex thread_mutex_;
  std::condition_variable thread_changed_;
  std::thread thread_;  // GUARDED_BY(thread_mutex_)
  bool paused_ = false;  // GUARDED_BY(thread_mutex_): the thread ended for a fork and has not resumed yet
  pid_t started_by_ = 0;
};

}  // namespace vexa::container
