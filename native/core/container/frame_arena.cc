#include "core/container/frame_arena.h"

#include <algorithm>

namespace vexa::container {

// Both sides only try the lock: the pool saves work but is never worth a
// wait, and a forked child may inherit the lock held by a thread it lacks.
Bytes BufferPool::take() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || spare_.empty()) return Bytes();
  Bytes bytes = std::move(spare_.back());
  spare_.pop_back();
  bytes.clear();
  return bytes;
}

void BufferPool::give(Bytes&& bytes) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock() && spare_.size() < kMaxSpare) spare_.push_back(std::move(bytes));
}

size_t BufferPool::spare_count() {
  std::lock_guard lock(mutex_);
  return spare_.size();
}

FrameArena::FrameArena(uint32_t thread_token, size_t seal_threshold, size_t initial_capacity)
    : pool_(std::make_shared<BufferPool>()), seal_threshold_(seal_threshold), thread_token_(thread_token) {
  buffer_.reserve(initial_capacity);
}

IoResult<std::span<const uint8_t>> FrameArena::record(uint64_t i) const {
  if (i >= ends_.size()) return io_fail(IoError::invalid_input("invalid frame index"));
  const uint64_t start = i == 0 ? 0 : ends_[i - 1];
  const uint64_t end = ends_[i];
  if (end < start || end > buffer_.size()) return io_fail(IoError::invalid_data("invalid frame boundary"));
  return std::span<const uint8_t>(buffer_.data() + start, size_t(end - start));
}

std::optional<SealedChunk> FrameArena::seal() {
  if (ends_.empty()) return std::nullopt;
  SealedChunk chunk;
  chunk.count = ends_.size();
  // The chunk owns its buffer; when the last holder lets go, the buffer
  // goes back to the pool instead of to the allocator.
  chunk.bytes = std::shared_ptr<const Bytes>(new Bytes(std::move(buffer_)), [pool = pool_](const Bytes* bytes) {
    pool->give(std::move(*const_cast<Bytes*>(bytes)));
    delete bytes;
  });
  chunk.ends = std::make_shared<const Ends>(std::move(ends_));
  chunk.sequence = next_sequence_++;
  chunk.thread_token = thread_token_;
  buffer_ = pool_->take();
  // A thread that filled one arena is likely to fill the next: give it the
  // whole arena (and room for the record that crosses the threshold) at
  // once, instead of copying it through every doubling on the way; the
  // same for the record ends.
  buffer_.reserve(seal_threshold_ + kArenaInitialCapacity);
  ends_ = Ends();
  ends_.reserve(size_t(chunk.count) + size_t(chunk.count) / 8);
  return chunk;
}

}  // namespace vexa::container
