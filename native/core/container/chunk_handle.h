// A committed chunk, as the frame store's spans and the writer thread see it.
//
// The chunk starts in memory: its records and the end offset of each. The
// writer thread stores it in the snapshot file, publishes the file positions
// of its length table and first frame record (release) and then drops both
// from memory, so a written chunk costs a fixed few words however many
// records it holds; or it fails the chunk with a text (first failure wins)
// and drops the records. Readers copy a record from whichever place holds
// it, and the end offsets of a written chunk are decoded again from its
// length table in the file.
//
// Ownership: shared by the spans of any number of stores and by the writer's
// queued command.
// Thread safety: any thread. A reader that sees no file position takes the
// memory lock and checks the position again under it, because the writer may
// have stored the chunk in between. The memory lock is the snapshot's, shared
// by all its chunks: a trace keeps one handle per chunk for its whole life,
// so a handle is kept to a few words, and the lock is fork-aware, so a forked
// child never waits on a lock its parent's writer held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/container/frame_arena.h"
#include "core/container/snapshot_file.h"

namespace vexa::container {

class ChunkHandle {
 public:
  ChunkHandle(std::shared_ptr<SnapshotFile> snapshot, const SealedChunk& chunk)
      : snapshot_(std::move(snapshot)),
        count_(chunk.ends->size()),
        sequence_(chunk.sequence),
        ends_(chunk.ends),
        memory_(chunk.bytes),
        thread_token_(chunk.thread_token) {}

  // The end offset of each record within the chunk (from memory, or read
  // back from the file: "invalid frame boundary" when the table there does
  // not describe `count()` records).
  IoResult<std::shared_ptr<const Ends>> ends() const;
  uint64_t count() const { return count_; }
  uint64_t sequence() const { return sequence_; }
  uint32_t thread_token() const { return thread_token_; }

  // Writer side: the chunk's length table now starts at `table_offset` in
  // the file and its frame records at `frames_offset`.
  void mark_written(uint64_t table_offset, uint64_t frames_offset);
  // Writer side (or a failed commit): the chunk is lost; `text` explains why.
  void fail(std::string text);

  bool in_file() const { return file_position_.load(std::memory_order_acquire) != 0; }
  // Whether any of its records or record ends are still held in memory.
  bool has_memory() const;
  std::optional<std::string> failure() const;

  // Copies bytes [start, start + out.size()) of the chunk's records into `out`.
  IoStatus read(uint64_t start, std::span<uint8_t> out) const;

 private:
  IoResult<std::shared_ptr<const Ends>> read_ends(uint64_t frames_position) const;

  std::shared_ptr<SnapshotFile> snapshot_;
  uint64_t count_;
  uint64_t sequence_;
  uint64_t table_offset_ = 0;               // written before file_position_ is published
  std::atomic<uint64_t> file_position_{0};  // frames offset + 1, or 0 while not in the file
  // Under the snapshot's chunk memory lock.
  std::shared_ptr<const Ends> ends_;  // dropped once written
  std::shared_ptr<const Bytes> memory_;
  std::unique_ptr<const std::string> failure_;
  uint32_t thread_token_;
  std::atomic<bool> failed_{false};
};

}  // namespace vexa::container
