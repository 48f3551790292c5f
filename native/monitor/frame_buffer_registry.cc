/*
 * Hands each thread key its frame buffer and thread-table entry under one lock, reusing the buffer
 * within a generation and numbering new buffers with thread tokens.
 */
#include "monitor/frame_buffer_registry.h"

#include "core/invariant.h"

namespace vexa {

uint32_t FrameBufferRegistry::next_thread_token() {
  // The counter starts at 1 and `fetch_add` returns the old value, so the first token is 1.
  const uint64_t token = next_token_.fetch_add(1, std::memory_order_acq_rel);
  // A token above 32 bits fails instead of wrapping to 0 or repeating an earlier token.
  if (token > 0xffffffffu) fail_invariant("Vexa exhausted its per-capture thread token space");
  return uint32_t(token);
}

std::pair<uint64_t, std::shared_ptr<FrameBuffer>> FrameBufferRegistry::register_thread(
    const std::string& thread_key, const ThreadInfo& thread,
    const std::shared_ptr<container::TraceCapture>& capture) {
  std::lock_guard lock(mutex_);
  // Read under the lock that `take_all` holds while it moves the generation on, so the returned
  // buffer belongs to this generation.
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  // A thread already registered keeps its buffer and its first `ThreadInfo`; no new token is used.
  if (auto found = buffers_.find(thread_key); found != buffers_.end()) return {generation, found->second};
  auto buffer = std::make_shared<FrameBuffer>(container::FrameStore(capture, next_thread_token()));
  buffers_.emplace(thread_key, buffer);
  threads_.insert_or_assign(thread_key, thread);
  return {generation, std::move(buffer)};
}

std::shared_ptr<FrameBuffer> FrameBufferRegistry::find(const std::string& thread_key) {
  std::lock_guard lock(mutex_);
  auto found = buffers_.find(thread_key);
  return found == buffers_.end() ? nullptr : found->second;
}

std::optional<ThreadInfo> FrameBufferRegistry::find_thread(const std::string& thread_key) {
  std::lock_guard lock(mutex_);
  auto found = threads_.find(thread_key);
  if (found == threads_.end()) return std::nullopt;
  return found->second;
}

bool FrameBufferRegistry::empty() {
  std::lock_guard lock(mutex_);
  return buffers_.empty();
}

}  // namespace vexa
