// A committed chunk, as the frame store's spans and the writer thread see it.
//
// The chunk starts in memory. The writer thread stores it in the snapshot
// file, publishes the file position of its first frame record (release) and
// then drops the memory; or it fails the chunk with a text (first failure
// wins) and drops the memory. Readers copy a record from whichever place
// holds it.
//
// Ownership: shared by the spans of any number of stores and by the writer's
// queued command.
// Thread safety: any thread. A reader that sees no file position takes the
// memory lock and checks the position again under it, because the writer may
// have stored the chunk in between.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/container/frame_arena.h"
#include "core/container/snapshot_file.h"

namespace vexa::container {

class ChunkHandle {
 public:
  ChunkHandle(std::shared_ptr<SnapshotFile> snapshot, const SealedChunk& chunk)
      : snapshot_(std::move(snapshot)),
        ends_(chunk.ends),
        sequence_(chunk.sequence),
        thread_token_(chunk.thread_token),
        memory_(chunk.bytes) {}

  const Ends& ends() const { return *ends_; }
  uint64_t count() const { return ends_->size(); }
  uint64_t sequence() const { return sequence_; }
  uint32_t thread_token() const { return thread_token_; }

  // Writer side: the chunk's frame records now start at `frames_offset` in the file.
  void mark_written(uint64_t frames_offset);
  // Writer side (or a failed commit): the chunk is lost; `text` explains why.
  void fail(std::string text);

  bool in_file() const { return file_position_.load(std::memory_order_acquire) != 0; }
  bool has_memory() const;
  std::optional<std::string> failure() const;

  // Copies bytes [start, start + out.size()) of the chunk's records into `out`.
  IoStatus read(uint64_t start, std::span<uint8_t> out) const;

 private:
  std::shared_ptr<SnapshotFile> snapshot_;
  std::shared_ptr<const Ends> ends_;
  uint64_t sequence_;
  uint32_t thread_token_;
  std::atomic<uint64_t> file_position_{0};  // frames offset + 1, or 0 while not in the file
  mutable std::mutex memory_mutex_;
  std::shared_ptr<const Bytes> memory_;
  std::atomic<bool> failed_{false};
  std::optional<std::string> failure_;  // under memory_mutex_
};

}  // namespace vexa::container
