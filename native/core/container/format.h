// The byte layout of a version 3 trace container.
//
// A container is a 24-byte file header with its MessagePack payload, then
// self-describing records (40-byte header + payload), an index record and a
// 32-byte footer. All integers are little-endian. Record headers carry a CRC
// of their first 36 bytes; payloads carry a CRC too, except frame chunks,
// which are written in one pass. The functions here write that layout into a
// `ByteSink` (memory or a file); the caller tracks the file offset.
//
// Every length or count written into a 32-bit field is checked; an overflow
// is the invalid-data error "v3 field exceeds its declared width".
//
// Thread safety: stateless; sinks belong to their user.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/container/frame_arena.h"
#include "core/io_error.h"

namespace vexa::container {

inline constexpr char kFileMagic[8] = {'V', 'E', 'X', 'A', 'T', 'R', 'C', '3'};
inline constexpr char kRecordMagic[4] = {'V', 'R', '3', '\0'};
inline constexpr char kFooterMagic[8] = {'V', 'E', 'X', 'A', 'E', 'N', 'D', '3'};
inline constexpr uint16_t kFormatVersion = 3;
inline constexpr size_t kFileHeaderSize = 24;
inline constexpr size_t kRecordHeaderSize = 40;
inline constexpr size_t kFooterSize = 32;

inline constexpr const char* kFieldWidthError = "v3 field exceeds its declared width";
inline IoError field_width_error() { return IoError::invalid_data(kFieldWidthError); }

enum class RecordKind : uint8_t {
  kFrameChunk = 1,
  kThread = 2,
  kMetadata = 3,
  kIndex = 4,
  kValue = 5,
};

struct IndexEntry {
  uint64_t offset = 0;  // of the record's header
  uint64_t sequence = 0;
  uint32_t payload_len = 0;
  uint32_t thread_token = 0;
  uint32_t count = 0;
  RecordKind kind = RecordKind::kFrameChunk;
};

// One run of a thread's records: `count` records from `offset` on, in the
// thread's chunk numbered `chunk_sequence`. Kept as two words (offset in the
// low half of the second) as the index stores it.
struct LayoutSpan {
  uint64_t chunk_sequence = 0;
  uint64_t offset_and_count = 0;

  static LayoutSpan make(uint64_t sequence, uint32_t offset, uint32_t count) {
    return {sequence, uint64_t(offset) | (uint64_t(count) << 32)};
  }
  uint32_t offset() const { return uint32_t(offset_and_count); }
  uint32_t count() const { return uint32_t(offset_and_count >> 32); }
};

struct ThreadLayout {
  uint32_t thread_token = 0;
  std::vector<LayoutSpan> spans;
};

// A thread record's payload with the token of its thread.
struct ThreadRecord {
  uint32_t thread_token = 0;
  Bytes payload;
};

// Where container bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual IoStatus write(std::span<const uint8_t> bytes) = 0;
};

class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(Bytes& out) : out_(out) {}
  IoStatus write(std::span<const uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  Bytes& out_;
};

struct RecordWritten {
  IndexEntry entry;
  uint64_t bytes_written = 0;  // 40 + payload length
};

struct ChunkWritten {
  IndexEntry entry;
  uint32_t payload_len = 0;
  uint64_t frames_offset = 0;  // file offset of the chunk's first frame record
};

// {"trace_id": id, "timestamp": float 64}.
Bytes encode_header_payload(std::string_view trace_id, double timestamp);

// The 24-byte file header followed by its payload.
IoStatus write_file_header(ByteSink& out, std::span<const uint8_t> header_payload);

// A record of kind 2, 3, 4 or 5 written at `offset`.
IoResult<RecordWritten> write_record(ByteSink& out, uint64_t offset, RecordKind kind, uint32_t thread_token,
                                     uint64_t sequence, uint64_t count, std::span<const uint8_t> payload);

// A frame chunk record written at `offset`: the LEB128 length table, then the records.
IoResult<ChunkWritten> write_chunk(ByteSink& out, uint64_t offset, const SealedChunk& chunk);

// The index payload over the entries written so far and the threads' layouts.
IoResult<Bytes> encode_index(std::span<const IndexEntry> entries, std::span<const ThreadLayout> layouts);

IoStatus write_footer(ByteSink& out, uint64_t index_offset, uint64_t file_length);

// Appends `value` as unsigned LEB128.
void write_leb128(Bytes& out, uint64_t value);

// Adds with the width check.
inline IoResult<uint64_t> checked_add(uint64_t a, uint64_t b) {
  if (a > UINT64_MAX - b) return io_fail(field_width_error());
  return a + b;
}

}  // namespace vexa::container
