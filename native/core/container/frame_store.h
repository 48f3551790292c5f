// The encoded frame records of one thread of one trace, in order.
//
// Records are appended into the open `FrameArena`; at 512 KiB the arena is
// sealed and the chunk committed to the capture, whose writer stores it and
// may drop it from memory, while the store keeps a `FrameSpan` on it. Spans
// let records be cut out (`drain`), put back (`insert_store`) and inserted
// (`insert_frame`) without copying their bytes. Records read back through
// `frame` / `frame_len` (the `FrameSequence` operations) come from the open
// arena, a chunk's memory or the snapshot file.
//
// A failed commit marks the store failed: every later operation fails with
// "frame store writer failed", so a trace with a lost chunk is never
// completed silently.
//
// Ownership: one store per thread per trace; it shares the capture and the
// chunk handles. A drained store has no arena (detached); a store whose
// capture was taken away is retired.
// Thread safety: not thread-safe; the owner keeps it behind a lock. Chunk
// handles inside are safe to share with the writer thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/container/chunk_handle.h"
#include "core/container/format.h"
#include "core/container/frame_arena.h"
#include "core/container/trace_capture.h"
#include "core/container/trace_name_index.h"
#include "core/invariant.h"

namespace vexa::container {

struct FrameSpan {
  std::shared_ptr<ChunkHandle> chunk;
  uint64_t start = 0;   // index in the store of the span's first record
  uint32_t offset = 0;  // index of that record within the chunk
  uint32_t count = 0;
};

// Spans covering the records [from, to) of `spans`, normalised.
std::vector<FrameSpan> slice_spans(const std::vector<FrameSpan>& spans, uint64_t from, uint64_t to);
// Drops empty spans, merges adjacent runs of one chunk, renumbers starts; returns the record total.
uint64_t normalize_spans(std::vector<FrameSpan>& spans);

struct Appended {
  uint64_t index = 0;  // of the (first) record appended
  uint64_t next = 0;   // records in the store afterwards
  uint64_t bytes = 0;  // bytes added
};

class FrameStore {
 public:
  // An open store of `capture` for the thread numbered `thread_token`.
  FrameStore(std::shared_ptr<TraceCapture> capture, uint32_t thread_token,
             size_t seal_threshold = kArenaSealThreshold);
  FrameStore(FrameStore&&) = default;
  FrameStore& operator=(FrameStore&&) = default;

  // Appends one record written by `write(Bytes& buffer)`, which returns false
  // when it could not write it (its own error is then pending with the caller).
  // The buffer is cut back on failure. Result: the store's error; false when
  // `write` refused; or true with the appended record in `appended`.
  // Every record of a thread passes here: the common case is inline, the
  // failed, retired, detached and sealing cases out of line. The record's
  // place is written straight into the caller's `appended`: returned inside
  // the result, it was stored field by field and read back as wider words,
  // which stalls.
  template <typename Write>
  IoResult<bool> append_encoded(Write&& write, Appended& appended) {
    if (failed_ || !capture_ || !arena_) [[unlikely]] return io_fail(append_refused());
    Bytes& buffer = arena_->buffer();
    const size_t before = buffer.size();
    if (!write(buffer)) {
      buffer.resize(before);
      return false;
    }
    const uint64_t index = committed_ + arena_->count();
    arena_->push_end();
    const uint64_t added = buffer.size() - before;
    if (arena_->reached_threshold()) [[unlikely]] {
      if (auto s = seal_and_commit(); !s) return io_fail(std::move(s.error()));
    }
    bytes_ = bytes_ > UINT64_MAX - added ? UINT64_MAX : bytes_ + added;
    appended.index = index;
    appended.next = index + 1;
    appended.bytes = added;
    return true;
  }

  IoResult<Appended> append_serialized(std::span<const uint8_t> record);
  // The list is consumed whether or not the call succeeds.
  IoResult<Appended> append_many(std::vector<Bytes>&& records);
  IoStatus insert_frame(uint64_t index, std::span<const uint8_t> record);
  // Moves every record of `other` (same capture) in at `index`; `other` is consumed.
  IoStatus insert_store(uint64_t index, FrameStore&& other);
  IoResult<FrameStore> drain(uint64_t first, uint64_t end);
  // Seals and commits the arena, then gives the spans as the container index wants them.
  IoResult<ThreadLayout> layout();
  IoStatus commit_chunk(const SealedChunk& chunk);
  IoStatus seal_and_commit();

  // FrameSequence: record count, one record's length, one record's bytes
  // (a view into the arena, or copied into `scratch`).
  uint64_t len() const { return committed_ + (arena_ ? arena_->count() : 0); }
  IoResult<uint64_t> frame_len(uint64_t index) const;
  IoResult<std::span<const uint8_t>> frame(uint64_t index, Bytes& scratch) const;

  uint64_t committed() const { return committed_; }
  uint64_t bytes() const { return bytes_; }
  bool failed() const { return failed_; }
  bool detached() const { return !arena_; }
  uint32_t thread_token() const { return thread_token_; }
  const std::shared_ptr<TraceCapture>& capture() const { return capture_; }
  const std::vector<FrameSpan>& spans() const { return spans_; }
  TraceNameIndex& name_index() { return name_index_; }
  const TraceNameIndex& name_index() const { return name_index_; }
  // Takes the capture away: the store can still be read but never appended to.
  std::shared_ptr<TraceCapture> retire() { return std::move(capture_); }

 private:
  FrameStore() = default;
  // Why an append cannot go on: the failed store's error; a retired or
  // detached store is a failed invariant (throws).
  IoError append_refused() const;
  struct Located {
    const ChunkHandle* chunk;
    uint64_t start;
    uint64_t end;
  };
  IoResult<Located> locate(uint64_t index) const;
  // The chunk's record ends; the last chunk's are kept, since records are
  // mostly read in order and a written chunk's ends come from the file.
  IoResult<std::shared_ptr<const Ends>> ends_of(const std::shared_ptr<ChunkHandle>& chunk) const;

  std::vector<FrameSpan> spans_;
  std::optional<FrameArena> arena_;
  TraceNameIndex name_index_;
  std::shared_ptr<TraceCapture> capture_;
  uint64_t committed_ = 0;
  uint64_t bytes_ = 0;
  uint32_t thread_token_ = 0;
  bool failed_ = false;
  std::string failure_;  // why the store failed, told by every later error
  mutable std::shared_ptr<ChunkHandle> ends_chunk_;
  mutable std::shared_ptr<const Ends> ends_;
};

}  // namespace vexa::container
