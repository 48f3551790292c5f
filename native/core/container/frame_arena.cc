#include "core/container/frame_arena.h"

#include <algorithm>

namespace vexa::container {

FrameArena::FrameArena(uint32_t thread_token, size_t seal_threshold, size_t initial_capacity)
    : seal_threshold_(seal_threshold), thread_token_(thread_token) {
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
  chunk.bytes = std::make_shared<const Bytes>(std::move(buffer_));
  chunk.ends = std::make_shared<const Ends>(std::move(ends_));
  chunk.sequence = next_sequence_++;
  chunk.thread_token = thread_token_;
  buffer_ = Bytes();
  // A thread that filled one arena is likely to fill the next: give it the
  // whole arena (and room for the record that crosses the threshold) at
  // once, instead of copying it through every doubling on the way.
  buffer_.reserve(seal_threshold_ + kArenaInitialCapacity);
  ends_ = Ends();
  return chunk;
}

}  // namespace vexa::container
