// The open chunk of a frame store, and the immutable chunk it seals into.
//
// `FrameArena` holds encoded frame records back to back in one buffer plus
// the end offset of each record. `seal` hands buffer and ends over, without
// copying, as a `SealedChunk` numbered with the arena's next sequence.
//
// A sealed chunk's buffer comes back to its arena's `BufferPool` once the
// last holder (normally the writer, after writing it) lets go, and the next
// seal reuses it: the pages of a fresh half-megabyte buffer per chunk would
// otherwise be faulted in (and zeroed by the kernel) again and again, a
// cost comparable to encoding the records themselves.
//
// Thread safety: an arena belongs to its store and is used under the store's
// owner's lock; a `SealedChunk` is immutable and may be shared freely. The
// pool has its own lock, tried once per chunk and never waited for.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/io_error.h"
#include "core/msgpack/writer.h"

namespace vexa::container {

using Bytes = msgpack::Bytes;
using Ends = std::vector<uint64_t>;

inline constexpr size_t kArenaInitialCapacity = 65536;
inline constexpr size_t kArenaSealThreshold = 524288;

struct SealedChunk {
  std::shared_ptr<const Bytes> bytes;
  std::shared_ptr<const Ends> ends;
  uint64_t count = 0;
  uint64_t sequence = 0;
  uint32_t thread_token = 0;
};

// Spare chunk buffers: at most `kMaxSpare`, each with its capacity kept.
class BufferPool {
 public:
  static constexpr size_t kMaxSpare = 2;

  // A spare buffer, emptied, or an empty buffer without capacity (also
  // while another thread holds the pool).
  Bytes take();
  // Keeps `bytes` as a spare unless the pool is full or busy.
  void give(Bytes&& bytes);
  size_t spare_count();

 private:
  std::mutex mutex_;
  std::vector<Bytes> spare_;  // GUARDED_BY(mutex_)
};

class FrameArena {
 public:
  explicit FrameArena(uint32_t thread_token, size_t seal_threshold = kArenaSealThreshold,
                      size_t initial_capacity = kArenaInitialCapacity);

  // The buffer a record is written into; call `push_end` after each record.
  Bytes& buffer() { return buffer_; }
  void push_end() { ends_.push_back(buffer_.size()); }

  uint64_t count() const { return ends_.size(); }
  size_t byte_size() const { return buffer_.size(); }
  bool reached_threshold() const { return buffer_.size() >= seal_threshold_; }
  uint32_t thread_token() const { return thread_token_; }
  uint64_t next_sequence() const { return next_sequence_; }

  // Record `i` (< count) as a view into the buffer, valid until the next append or seal.
  IoResult<std::span<const uint8_t>> record(uint64_t i) const;

  // Nothing when the arena is empty.
  std::optional<SealedChunk> seal();

  // The pool sealed buffers return to (for tests).
  BufferPool& pool() { return *pool_; }

 private:
  std::shared_ptr<BufferPool> pool_;  // shared with the deleters of sealed buffers
  Bytes buffer_;
  Ends ends_;
  uint64_t next_sequence_ = 0;
  size_t seal_threshold_;
  uint32_t thread_token_;
};

}  // namespace vexa::container
