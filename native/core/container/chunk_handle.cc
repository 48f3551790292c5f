#include "core/container/chunk_handle.h"

#include <cstring>

#include "core/invariant.h"

namespace vexa::container {

void ChunkHandle::mark_written(uint64_t frames_offset) {
  if (frames_offset == UINT64_MAX) fail_invariant("trace frame payload offset exhausted u64");
  file_position_.store(frames_offset + 1, std::memory_order_release);
  std::shared_ptr<const Bytes> dropped;
  std::lock_guard lock(memory_mutex_);
  dropped.swap(memory_);
}

void ChunkHandle::fail(std::string text) {
  std::shared_ptr<const Bytes> dropped;
  std::lock_guard lock(memory_mutex_);
  if (!failure_) {
    failure_ = std::move(text);
    failed_.store(true, std::memory_order_release);
  }
  dropped.swap(memory_);
}

bool ChunkHandle::has_memory() const {
  std::lock_guard lock(memory_mutex_);
  return memory_ != nullptr;
}

std::optional<std::string> ChunkHandle::failure() const {
  std::lock_guard lock(memory_mutex_);
  return failure_;
}

IoStatus ChunkHandle::read(uint64_t start, std::span<uint8_t> out) const {
  if (failed_.load(std::memory_order_acquire)) return io_fail(IoError::other(*failure()));
  uint64_t position = file_position_.load(std::memory_order_acquire);
  if (position == 0) {
    std::lock_guard lock(memory_mutex_);
    position = file_position_.load(std::memory_order_acquire);
    if (position == 0) {
      if (failure_) return io_fail(IoError::other(*failure_));
      if (!memory_) return io_fail(IoError::unexpected_eof("missing in-memory trace chunk"));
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
