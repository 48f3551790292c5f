/*
 * Moves a chunk's records from memory to the snapshot file and serves reads from whichever holds
 * them. The writer publishes the frames position, then drops the in-memory data under the
 * snapshot's chunk memory lock. Readers that see no position recheck under that same lock. A
 * position of zero means the chunk is not yet written.
 */
#include "core/container/chunk_handle.h"

#include <cstring>

#include "core/invariant.h"

namespace vexa::container {

void ChunkHandle::mark_written(uint64_t table_offset, uint64_t frames_offset) {
  // The offset is stored plus one, so UINT64_MAX would wrap to zero and read as not written.
  if (frames_offset == UINT64_MAX) fail_invariant("trace frame payload offset exhausted u64");
  if (table_offset > frames_offset) fail_invariant("chunk length table after its frames");
  table_offset_ = table_offset;
  file_position_.store(frames_offset + 1, std::memory_order_release);
  // These are swapped out under the lock but declared before the guard, so the records are freed
  // only after the lock is released.
  std::shared_ptr<const Bytes> dropped;
  std::shared_ptr<const Ends> dropped_ends;
  const auto mutex = snapshot_->chunk_memory_mutex();
  std::lock_guard lock(*mutex);
  dropped.swap(memory_);
  dropped_ends.swap(ends_);
}

IoResult<std::shared_ptr<const Ends>> ChunkHandle::ends() const {
  uint64_t position = file_position_.load(std::memory_order_acquire);
  if (position == 0) {
    const auto mutex = snapshot_->chunk_memory_mutex();
    std::lock_guard lock(*mutex);
    position = file_position_.load(std::memory_order_acquire);
    if (position == 0 && ends_) return ends_;
    if (position == 0) return io_fail(IoError::unexpected_eof("missing in-memory trace chunk"));
  }
  return read_ends(position - 1);
}

// Decodes the chunk's LEB128 length table, which lies between its record
// header and its first frame record.
IoResult<std::shared_ptr<const Ends>> ChunkHandle::read_ends(uint64_t frames_offset) const {
  // The table fills the gap up to the frames: a table at 1000 and frames at 1003 give 3 bytes,
  // such as three one-byte lengths.
  Bytes table(size_t(frames_offset - table_offset_));
  if (auto s = snapshot_->read_at(table_offset_, table); !s) return io_fail(std::move(s.error()));
  auto ends = std::make_shared<Ends>();
  ends->reserve(size_t(count_));
  uint64_t end = 0;
  uint64_t length = 0;
  unsigned shift = 0;
  for (uint8_t byte : table) {
    // Rejects a length needing more than ten bytes, where the shift would reach 64.
    if (shift >= 64) return io_fail(IoError::invalid_data("invalid frame boundary"));
    length |= uint64_t(byte & 0x7f) << shift;
    if (byte & 0x80) {
      shift += 7;
      continue;
    }
    if (end > UINT64_MAX - length) return io_fail(IoError::invalid_data("invalid frame boundary"));
    end += length;
    ends->push_back(end);
    length = 0;
    shift = 0;
  }
  // A table that ends on a continuation byte, or holds other than count_ lengths, is rejected; for
  // example, 05 80 ends with shift 7.
  if (shift != 0 || ends->size() != count_) return io_fail(IoError::invalid_data("invalid frame boundary"));
  return std::shared_ptr<const Ends>(std::move(ends));
}

void ChunkHandle::fail(std::string text) {
  std::shared_ptr<const Bytes> dropped;
  const auto mutex = snapshot_->chunk_memory_mutex();
  std::lock_guard lock(*mutex);
  if (!failure_) {
    failure_ = std::make_unique<const std::string>(std::move(text));
    failed_.store(true, std::memory_order_release);
  }
  dropped.swap(memory_);
}

bool ChunkHandle::has_memory() const {
  const auto mutex = snapshot_->chunk_memory_mutex();
  std::lock_guard lock(*mutex);
  return memory_ != nullptr || ends_ != nullptr;
}

std::optional<std::string> ChunkHandle::failure() const {
  const auto mutex = snapshot_->chunk_memory_mutex();
  std::lock_guard lock(*mutex);
  if (!failure_) return std::nullopt;
  return *failure_;
}

IoStatus ChunkHandle::read(uint64_t start, std::span<uint8_t> out) const {
  // failure() takes the lock itself, so this path calls it before locking; failed_ is set only
  // after failure_, under the lock.
  if (failed_.load(std::memory_order_acquire)) return io_fail(IoError::other(*failure()));
  uint64_t position = file_position_.load(std::memory_order_acquire);
  if (position == 0) {
    const auto mutex = snapshot_->chunk_memory_mutex();
    std::lock_guard lock(*mutex);
    position = file_position_.load(std::memory_order_acquire);
    if (position == 0) {
      // Reads failure_ directly, because failure() would lock the same non-recursive mutex again.
      if (failure_) return io_fail(IoError::other(*failure_));
      if (!memory_) return io_fail(IoError::unexpected_eof("missing in-memory trace chunk"));
      // Compared by subtraction so start plus size cannot overflow: 100 bytes held, start 90 and
      // size 20 leave 10, a short read.
      if (start > memory_->size() || memory_->size() - start < out.size()) {
        return io_fail(IoError::unexpected_eof("short in-memory trace read"));
      }
      if (!out.empty()) std::memcpy(out.data(), memory_->data() + start, out.size());
      return {};
    }
  }
  if (start > UINT64_MAX - (position - 1)) return io_fail(IoError::invalid_data("frame offset overflow"));
  return snapshot_->read_at(position - 1 + start, out);
}

}  // namespace vexa::container
