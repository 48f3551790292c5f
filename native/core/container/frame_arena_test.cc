#include "core/container/frame_arena.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::container {
namespace {

void append(FrameArena& arena, const std::string& text) {
  arena.buffer().insert(arena.buffer().end(), text.begin(), text.end());
  arena.push_end();
}

std::string text_of(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(FrameArena, ASealedBufferComesBackForALaterChunkOnlyOnceReleased) {
  // Buffers already as large as a sealed chunk's successor gets.
  FrameArena arena(7, /*seal_threshold=*/64, /*initial_capacity=*/64 + kArenaInitialCapacity);
  append(arena, "first");
  append(arena, "second");
  std::optional<SealedChunk> held = arena.seal();
  ASSERT_TRUE(held);
  const uint8_t* held_data = held->bytes->data();

  // While the writer holds the chunk, its bytes stay as sealed and the
  // arena writes into other memory.
  append(arena, "third");
  EXPECT_NE(arena.buffer().data(), held_data);
  EXPECT_EQ(text_of(*held->bytes), "firstsecond");
  EXPECT_EQ(arena.pool().spare_count(), 0u);

  held.reset();  // written: the buffer returns to the pool
  EXPECT_EQ(arena.pool().spare_count(), 1u);

  // The next chunk reuses that memory, empty: no byte of the old chunk shows.
  std::optional<SealedChunk> next = arena.seal();
  ASSERT_TRUE(next);
  EXPECT_EQ(arena.pool().spare_count(), 0u);
  append(arena, "x");
  EXPECT_EQ(arena.buffer().data(), held_data);
  EXPECT_EQ(arena.count(), 1u);
  auto record = arena.record(0);
  ASSERT_TRUE(record);
  EXPECT_EQ(text_of(*record), "x");
  EXPECT_EQ(text_of(*next->bytes), "third");
  EXPECT_EQ(next->sequence, 1u);
}

TEST(FrameArena, ThePoolKeepsAFewSpareBuffers) {
  FrameArena arena(1, 8, 8);
  std::vector<SealedChunk> chunks;
  for (int i = 0; i < 5; ++i) {
    append(arena, "record " + std::to_string(i));
    chunks.push_back(*arena.seal());
  }
  chunks.clear();
  EXPECT_EQ(arena.pool().spare_count(), BufferPool::kMaxSpare);
}

TEST(FrameArena, AChunkOutlivingItsArenaKeepsItsBytes) {
  std::shared_ptr<const Bytes> bytes;
  {
    FrameArena arena(1);
    append(arena, "kept");
    bytes = arena.seal().value().bytes;
  }
  EXPECT_EQ(text_of(*bytes), "kept");
  bytes.reset();  // returns the buffer to a pool nobody else holds: freed with it
}

}  // namespace
}  // namespace vexa::container
