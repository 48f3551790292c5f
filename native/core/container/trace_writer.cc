#include "core/container/trace_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/container/page_cache_release.h"
#include "core/container/signals_blocked.h"
#include "core/container/writer_fork_pause.h"
#include "core/invariant.h"

namespace vexa::container {
namespace {

constexpr size_t kWriteBufferSize = 65536;
// Disk space is reserved ahead of the writes once a trace passes the first
// size, in steps as large as what is already written, up to the largest.
constexpr uint64_t kReserveFrom = uint64_t{1} << 20;
constexpr uint64_t kReserveStepMax = uint64_t{64} << 20;

// Buffered writes at explicit file offsets.
//
// Space is reserved ahead of the writes (keeping the file's size): a
// filesystem that allocates blocks as they are written (ext4's delayed
// allocation) then finds them allocated, which makes each write about a third
// cheaper for the kernel, on the writer thread of the traced process. A failed
// reservation only ends reserving: the write itself tells whether there is
// room. `release_unreserved` gives back what the trace did not use.
// Behind the writes, what was written leaves the page cache (see
// page_cache_release.h).
class PositionedWriter final : public ByteSink {
 public:
  explicit PositionedWriter(int fd) : fd_(fd), page_cache_(fd) { buffer_.reserve(kWriteBufferSize); }

  IoStatus write(std::span<const uint8_t> bytes) override {
    if (buffer_.size() + bytes.size() > kWriteBufferSize) {
      if (auto s = flush(); !s) return s;
    }
    if (bytes.size() >= kWriteBufferSize) return write_at(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  IoStatus flush() {
    if (buffer_.empty()) return {};
    auto s = write_at(buffer_);
    buffer_.clear();
    return s;
  }

  // Offset of the next byte written.
  uint64_t position() const { return flushed_ + buffer_.size(); }

  // Cuts the space reserved past the end of what was written (after `flush`).
  // Failing leaves only unused blocks allocated, never wrong bytes.
  void release_unreserved() {
    if (reserved_ <= flushed_) return;
    int rc;
    do {
      rc = ::ftruncate(fd_, off_t(flushed_));
    } while (rc != 0 && errno == EINTR);
    reserved_ = flushed_;
  }

  // The file was synced: what it holds is on disk.
  void synced() { page_cache_.after_sync(flushed_); }

 private:
  void reserve_ahead(uint64_t end) {
    if (!reserving_ || end <= reserved_ || end < kReserveFrom) return;
    const uint64_t from = std::max(reserved_, flushed_);
    const uint64_t step = std::clamp(flushed_, kReserveFrom, kReserveStepMax);
    const uint64_t length = std::max(end - from, step);
    // Never ahead into the program's share of a filling disk: reserve only
    // while the filesystem keeps three times as much free beside it.
    struct statvfs disk;
    if (::fstatvfs(fd_, &disk) != 0 || length > uint64_t(disk.f_bavail) * disk.f_frsize / 4) return;
    int rc;
    do {
      rc = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, off_t(from), off_t(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      reserving_ = false;
      return;
    }
    reserved_ = from + length;
  }

  IoStatus write_at(std::span<const uint8_t> bytes) {
    reserve_ahead(flushed_ + bytes.size());
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(flushed_ + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_fail(system_error("writing trace snapshot"));
      }
      if (n == 0) return io_fail(IoError::other("writing trace snapshot: wrote zero bytes"));
      done += size_t(n);
    }
    flushed_ += bytes.size();
    page_cache_.after_write(flushed_);
    return {};
  }

  int fd_;
  Bytes buffer_;
  uint64_t flushed_ = 0;
  uint64_t reserved_ = 0;  // bytes of the file with space reserved
  bool reserving_ = true;
  PageCacheRelease page_cache_;
};

}  // namespace

// Everything after the thread's start, until it ends. Lives as long as the
// writer, so that a thread started after a pause carries on where the
// paused one stopped.
class WriterLoop {
 public:
  WriterLoop(WriterShared& shared, int fd, const SnapshotFile& snapshot, WriterRuntime& runtime,
             Bytes header_payload)
      : shared_(shared),
        fd_(fd),
        snapshot_(snapshot),
        runtime_(runtime),
        out_(fd),
        header_payload_(std::move(header_payload)) {}

  // Writes the file header, before the thread starts: a process that ends
  // without saving (os._exit, a kill) then leaves a snapshot that names its
  // trace, never an empty file.
  IoStatus write_header() {
    if (auto s = write_file_header(out_, header_payload_); !s) return s;
    if (auto s = out_.flush(); !s) return s;
    shared_.durable_bytes.store(out_.position(), std::memory_order_release);
    return {};
  }

  // The writer's result, or nullopt when it paused (the file stays open).
  std::optional<IoStatus> run() {
    for (;;) {
      std::optional<WriterCommand> command;
      switch (receive(command)) {
        case Received::kPause:
          return std::nullopt;
        case Received::kClosed:
          return channel_closed();
        case Received::kCommand:
          break;
      }
      if (runtime_.options().before_writer_command) runtime_.options().before_writer_command();
      if (shared_.keep_file.load(std::memory_order_acquire)) {
        // Abandoned for the circuit: the durable prefix stays as it is.
        const IoError error = IoError::broken_pipe("trace capture abandoned");
        return fail_all(error, std::get_if<WriteChunkCommand>(&*command));
      }
      if (auto* chunk = std::get_if<WriteChunkCommand>(&*command)) {
        if (auto s = write_chunk_command(*chunk); !s) return fail_all(s.error(), chunk);
      } else if (auto* value = std::get_if<PublishValueCommand>(&*command)) {
        auto written = write_record(out_, out_.position(), RecordKind::kValue, 0, value->value_id, 1, *value->bytes);
        if (!written) return fail_all(written.error(), nullptr);
        entries_.push_back(written->entry);
      } else {
        return finish(std::get<FinishCommand>(*command));
      }
    }
  }

  int fd() const { return fd_; }

  // Fails everything queued with `message`: the thread could not go on.
  void fail_queued(const std::string& message) {
    {
      std::lock_guard lock(shared_.mutex);
      if (!shared_.failure) shared_.failure = message;
    }
    for (auto& command : close_receiver()) {
      if (auto* chunk = std::get_if<WriteChunkCommand>(&command)) chunk->handle->fail(message);
    }
  }

 private:
  enum class Received { kCommand, kClosed, kPause };

  // A pause comes before queued commands: a fork waits for it.
  Received receive(std::optional<WriterCommand>& command) {
    std::unique_lock lock(shared_.mutex);
    shared_.readable.wait(
        lock, [&] { return shared_.pause_requested || !shared_.queue.empty() || shared_.sender_closed; });
    if (shared_.pause_requested) {
      shared_.pausing = true;
      shared_.paused.notify_all();
      return Received::kPause;
    }
    if (shared_.queue.empty()) {
      shared_.receiver_gone = true;
      shared_.paused.notify_all();
      return Received::kClosed;
    }
    command.emplace(std::move(shared_.queue.front()));
    shared_.queue.pop_front();
    return Received::kCommand;
  }

  IoStatus write_chunk_command(WriteChunkCommand& command) {
    auto written = write_chunk(out_, out_.position(), command.chunk);
    if (!written) return io_fail(written.error());
    if (auto s = out_.flush(); !s) return s;
    command.handle->mark_written(written->entry.offset + kRecordHeaderSize, written->frames_offset);
    shared_.durable_bytes.store(out_.position(), std::memory_order_release);
    entries_.push_back(written->entry);
    command.reservation.set_made_progress();
    return {};
  }

  IoStatus finish(FinishCommand& command) {
    uint64_t sequence = 0;
    for (const auto& record : command.thread_records) {
      auto written = write_record(out_, out_.position(), RecordKind::kThread, record.thread_token, sequence++, 1,
                                  record.payload);
      if (!written) return fail_all(written.error(), nullptr);
      entries_.push_back(written->entry);
    }
    auto metadata = write_record(out_, out_.position(), RecordKind::kMetadata, 0, 0, 1, command.metadata);
    if (!metadata) return fail_all(metadata.error(), nullptr);
    entries_.push_back(metadata->entry);
    auto index = encode_index(entries_, command.layouts);
    if (!index) return fail_all(index.error(), nullptr);
    const uint64_t index_offset = out_.position();
    auto index_written = write_record(out_, index_offset, RecordKind::kIndex, 0, 0, entries_.size(), *index);
    if (!index_written) return fail_all(index_written.error(), nullptr);
    auto length = checked_add(out_.position(), kFooterSize);
    if (!length) return fail_all(length.error(), nullptr);
    if (auto s = write_footer(out_, index_offset, *length); !s) return fail_all(s.error(), nullptr);
    if (auto s = out_.flush(); !s) return fail_all(s.error(), nullptr);
    out_.release_unreserved();
    // A short trace is not synced here: the host package syncs the store
    // once for many traces, so that saving one never waits for the disk. A
    // long one is, since its pages can leave the cache only once clean, and
    // one sync costs little beside writing it.
    if (out_.position() >= PageCacheRelease::kWindow) {
      int rc;
      do {
        rc = ::fsync(fd_);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) return fail_all(system_error("syncing trace snapshot"), nullptr);
      out_.synced();
    }
    shared_.durable_bytes.store(out_.position(), std::memory_order_release);
    close_receiver();
    return {};
  }

  IoStatus channel_closed() {
    if (shared_.keep_file.load(std::memory_order_acquire)) {
      out_.release_unreserved();
    } else {
      ::unlink(snapshot_.path().c_str());
    }
    return io_fail(IoError::broken_pipe("trace capture abandoned"));
  }

  // A full disk (or quota, or file-size limit) is the program's too: the
  // trace, which can no longer be completed, is emptied and removed at once
  // rather than when the program ends. Its chunks read back nothing after.
  void give_back_space() {
    int rc;
    do {
      rc = ::ftruncate(fd_, 0);
    } while (rc != 0 && errno == EINTR);
    ::unlink(snapshot_.path().c_str());
    shared_.durable_bytes.store(0, std::memory_order_release);
  }

  std::deque<WriterCommand> close_receiver() {
    std::lock_guard lock(shared_.mutex);
    shared_.receiver_gone = true;
    shared_.paused.notify_all();
    return std::exchange(shared_.queue, {});
  }

  // Fails the current chunk and everything still queued with `error`.
  IoStatus fail_all(IoError error, WriteChunkCommand* current) {
    if (error.out_of_space()) {
      give_back_space();
      error.message += "; the unfinished trace was removed to give its space back";
    } else {
      out_.release_unreserved();  // the file may be kept with its durable prefix
    }
    {
      std::lock_guard lock(shared_.mutex);
      if (!shared_.failure) shared_.failure = error.message;
    }
    if (current) current->handle->fail(error.message);
    for (auto& command : close_receiver()) {
      if (auto* chunk = std::get_if<WriteChunkCommand>(&command)) chunk->handle->fail(error.message);
    }
    return io_fail(error);
  }

  WriterShared& shared_;
  int fd_;
  const SnapshotFile& snapshot_;
  WriterRuntime& runtime_;
  PositionedWriter out_;
  Bytes header_payload_;
  std::vector<IndexEntry> entries_;
};

namespace {

// The thread holds every object the loop refers to, so that a detached
// thread outlives its `TraceWriter` safely.
void writer_thread(std::shared_ptr<WriterShared> shared, std::shared_ptr<WriterLoop> loop,
                   std::shared_ptr<SnapshotFile> snapshot, std::shared_ptr<WriterRuntime> runtime) {
  (void)snapshot;
  pthread_setname_np(pthread_self(), "vexa-v3-writer");
  try {
    std::optional<IoStatus> result = loop->run();
    if (!result) return;  // paused: a new thread resumes the loop after the fork
    if (!*result) shared->error = result->error();
  } catch (...) {
    shared->panicked = true;
    std::deque<WriterCommand> queued;
    {
      std::lock_guard lock(shared->mutex);
      shared->receiver_gone = true;
      shared->paused.notify_all();
      queued.swap(shared->queue);
    }
    for (auto& command : queued) {
      if (auto* chunk = std::get_if<WriteChunkCommand>(&command)) chunk->handle->fail("trace writer panicked");
    }
  }
  ::close(loop->fd());
  shared->exited.store(true, std::memory_order_release);
  runtime->notify_all();
}

// Creates `directory` and its missing parents, each private to the user
// (0700, as far as the umask allows); existing ones are left as they are.
IoStatus make_private_directories(const std::filesystem::path& directory) {
  std::filesystem::path partial;
  for (const auto& part : directory) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return io_fail(system_error("creating directory " + partial.string()));
  }
  return {};
}

}  // namespace

IoResult<std::unique_ptr<TraceWriter>> TraceWriter::start(std::shared_ptr<SnapshotFile> snapshot,
                                                          Bytes header_payload,
                                                          std::shared_ptr<WriterRuntime> runtime) {
  const std::filesystem::path path(snapshot->path());
  if (path.has_parent_path()) {
    if (auto made = make_private_directories(path.parent_path()); !made) return io_fail(std::move(made.error()));
  }
  // Traces hold argument and local values: readable by their owner only.
  const int fd = ::open(snapshot->path().c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return io_fail(system_error("creating trace snapshot " + snapshot->path()));
  // Held until the process ends: tells tools that complete the snapshots of
  // killed processes that this one is still being written.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  const int read_fd = ::open(snapshot->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (read_fd < 0) {
    auto error = system_error("opening trace snapshot " + snapshot->path());
    ::close(fd);
    ::unlink(snapshot->path().c_str());
    return io_fail(std::move(error));
  }
  snapshot->install_read_handle(read_fd);

  auto shared = std::make_shared<WriterShared>();
  std::unique_ptr<TraceWriter> writer(new TraceWriter(shared, snapshot, runtime));
  writer->loop_ = std::make_shared<WriterLoop>(*shared, fd, *snapshot, *runtime, std::move(header_payload));
  writer->started_by_ = ::getpid();
  if (auto s = writer->loop_->write_header(); !s) {
    ::close(fd);
    ::unlink(snapshot->path().c_str());
    return io_fail(std::move(s.error()));
  }
  try {
    std::lock_guard lock(writer->thread_mutex_);
    const SignalsBlocked blocked;
    writer->thread_ = std::thread(writer_thread, shared, writer->loop_, snapshot, runtime);
  } catch (const std::system_error& error) {
    ::close(fd);
    ::unlink(snapshot->path().c_str());
    return io_fail(IoError::other(std::string("starting the trace writer thread: ") + error.what()));
  }
  writer_fork_pause::add(writer.get());
  return writer;
}

void TraceWriter::pause_for_fork() {
  std::unique_lock lock(thread_mutex_);
  if (paused_ || !thread_.joinable() || !started_in_this_process()) return;
  {
    std::unique_lock channel(shared_->mutex);
    shared_->pause_requested = true;
    shared_->readable.notify_one();
    const bool taken = shared_->paused.wait_for(channel, kForkPauseWait, [&] {
      return shared_->pausing || shared_->receiver_gone;
    });
    if (!taken && !shared_->pausing) {
      // Still busy with its command: it goes on, and through the fork.
      shared_->pause_requested = false;
      return;
    }
  }
  // The thread has taken the pause (or ended for good) and is returning.
  thread_.join();
  // A thread that ended for good left its result for `join`.
  paused_ = !exited();
}

void TraceWriter::resume_after_fork() {
  std::unique_lock lock(thread_mutex_);
  if (!paused_) return;
  {
    std::lock_guard channel(shared_->mutex);
    shared_->pause_requested = false;
    shared_->pausing = false;
  }
  paused_ = false;
  try {
    const SignalsBlocked blocked;
    thread_ = std::thread(writer_thread, shared_, loop_, snapshot_, runtime_);
  } catch (const std::system_error& error) {
    // The trace cannot be written on: it fails as a writer error would.
    const std::string message = std::string("restarting the trace writer thread after a fork: ") + error.what();
    loop_->fail_queued(message);
    ::close(loop_->fd());
    shared_->error = IoError::other(message);
    shared_->exited.store(true, std::memory_order_release);
    runtime_->notify_all();
  }
  thread_changed_.notify_all();
}

void TraceWriter::wait_while_paused(std::unique_lock<std::mutex>& lock) {
  thread_changed_.wait(lock, [this] { return !paused_; });
}

IoStatus TraceWriter::send(WriterCommand command) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_gone && !shared_->sender_closed) {
      shared_->queue.push_back(std::move(command));
      shared_->readable.notify_one();
      return {};
    }
  }
  // The command (and its reservation) is dropped here, outside the channel lock.
  std::string message = "trace writer failed";
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->failure) message += ": " + *shared_->failure;
  }
  return io_fail(IoError::broken_pipe(std::move(message)));
}

void TraceWriter::close_channel() {
  std::lock_guard lock(shared_->mutex);
  shared_->sender_closed = true;
  shared_->readable.notify_one();
}

void TraceWriter::abandon_for_circuit() {
  shared_->keep_file.store(true, std::memory_order_release);
  close_channel();
  std::unique_lock lock(thread_mutex_);
  wait_while_paused(lock);
  if (thread_.joinable()) thread_.detach();
}

bool TraceWriter::started_in_this_process() const { return started_by_ == ::getpid(); }

IoStatus TraceWriter::join() {
  {
    std::unique_lock lock(thread_mutex_);
    wait_while_paused(lock);
    if (thread_.joinable()) thread_.join();
  }
  if (shared_->panicked) return io_fail(IoError::other("trace writer panicked"));
  if (shared_->error) return io_fail(*shared_->error);
  return {};
}

TraceWriter::~TraceWriter() {
  writer_fork_pause::forget(this);
  if (!started_in_this_process()) {
    // A forked child: the thread does not exist here, and the channel's lock
    // and the thread lock may be held by threads that do not exist either.
    // Forget them all without touching them.
    if (thread_.joinable()) new std::thread(std::move(thread_));
    new std::shared_ptr<WriterShared>(std::move(shared_));
    new std::shared_ptr<WriterLoop>(std::move(loop_));
    return;
  }
  {
    std::unique_lock lock(thread_mutex_);
    wait_while_paused(lock);
    if (!thread_.joinable()) return;
  }
  if (runtime_->circuit_open()) {
    abandon_for_circuit();
    return;
  }
  close_channel();
  runtime_->wait_until([this] { return exited(); });
  if (!exited()) {
    abandon_for_circuit();
    return;
  }
  {
    std::lock_guard lock(thread_mutex_);
    thread_.join();
  }
  ::unlink(snapshot_->path().c_str());
}

}  // namespace vexa::container
