/*
 * Builds a whole container in one buffer through a MemorySink over out, taking each record's
 * offset as out.size(), the bytes written so far. A first pass sums every frame record's length to
 * size the reservation. The second pass writes the records in file order and keeps an index entry
 * for each, for the index record and footer written last. Any error returns at once and the
 * partial buffer is discarded.
 */
#include "core/container/container_bytes.h"

namespace vexa::container {

IoResult<Bytes> build_container_bytes(std::string_view trace_id, double timestamp,
                                      std::span<const NamedStore> stores,
                                      const std::unordered_map<std::string, uint32_t>& thread_tokens,
                                      std::span<const PublishedValue> values,
                                      std::span<const ThreadRecord> thread_records,
                                      std::span<const uint8_t> metadata) {
  uint64_t frame_bytes = 0;
  for (const auto& named : stores) {
    for (uint64_t i = 0, n = named.store->len(); i < n; ++i) {
      auto len = named.store->frame_len(i);
      if (!len) return io_fail(std::move(len.error()));
      auto sum = checked_add(frame_bytes, *len);
      if (!sum) return io_fail(std::move(sum.error()));
      frame_bytes = *sum;
    }
  }

  Bytes out;
  // Adds 4096 bytes and caps at 1 GiB: 10 MiB of frames reserves 10 MiB plus 4096, while 5 GiB
  // reserves 1 GiB and the buffer grows beyond it.
  out.reserve(size_t(std::min<uint64_t>(frame_bytes + 4096, uint64_t(1) << 30)));
  MemorySink sink(out);
  const Bytes header = encode_header_payload(trace_id, timestamp);
  if (auto s = write_file_header(sink, header); !s) return io_fail(std::move(s.error()));

  std::vector<IndexEntry> entries;
  const auto add = [&](const IoResult<RecordWritten>& written) -> IoStatus {
    if (!written) return io_fail(written.error());
    entries.push_back(written->entry);
    return {};
  };
  for (const auto& value : values) {
    if (auto s = add(write_record(sink, out.size(), RecordKind::kValue, 0, value.value_id, 1, value.bytes)); !s) {
      return io_fail(std::move(s.error()));
    }
  }

  std::vector<ThreadLayout> layouts;
  Bytes scratch;
  for (const auto& named : stores) {
    // Every store needs a token for its thread key; a missing one fails the whole build.
    auto token = thread_tokens.find(named.thread_key);
    if (token == thread_tokens.end()) {
      return io_fail(IoError::invalid_input("missing v3 thread token for " + named.thread_key));
    }
    ThreadLayout layout{token->second, {}};
    // A fresh arena per store, so each store's chunk sequences come from its own arena.
    FrameArena arena(token->second);
    // Writes whatever the arena seals, if anything, as one chunk record plus one span covering its
    // records from offset 0.
    const auto write_sealed = [&]() -> IoStatus {
      std::optional<SealedChunk> chunk = arena.seal();
      if (!chunk) return {};
      auto written = write_chunk(sink, out.size(), *chunk);
      if (!written) return io_fail(std::move(written.error()));
      entries.push_back(written->entry);
      layout.spans.push_back(LayoutSpan::make(chunk->sequence, 0, uint32_t(chunk->count)));
      return {};
    };
    for (uint64_t i = 0, n = named.store->len(); i < n; ++i) {
      auto record = named.store->frame(i, scratch);
      if (!record) return io_fail(std::move(record.error()));
      // The record is copied into the arena's buffer and its end recorded before the scratch
      // buffer is reused for the next frame.
      arena.buffer().insert(arena.buffer().end(), record->begin(), record->end());
      arena.push_end();
      if (arena.reached_threshold()) {
        if (auto s = write_sealed(); !s) return io_fail(std::move(s.error()));
      }
    }
    // Flushes the records left below the threshold after the last frame.
    if (auto s = write_sealed(); !s) return io_fail(std::move(s.error()));
    layouts.push_back(std::move(layout));
  }

  // Thread records are numbered 0, 1, 2 in the given order.
  uint64_t sequence = 0;
  for (const auto& record : thread_records) {
    if (auto s = add(write_record(sink, out.size(), RecordKind::kThread, record.thread_token, sequence++, 1,
                                  record.payload));
        !s) {
      return io_fail(std::move(s.error()));
    }
  }
  if (auto s = add(write_record(sink, out.size(), RecordKind::kMetadata, 0, 0, 1, metadata)); !s) {
    return io_fail(std::move(s.error()));
  }
  auto index = encode_index(entries, layouts);
  if (!index) return io_fail(std::move(index.error()));
  const uint64_t index_offset = out.size();
  auto written = write_record(sink, index_offset, RecordKind::kIndex, 0, 0, entries.size(), *index);
  if (!written) return io_fail(std::move(written.error()));
  // The footer comes last, so the file length is everything so far plus the footer.
  auto length = checked_add(out.size(), kFooterSize);
  if (!length) return io_fail(std::move(length.error()));
  if (auto s = write_footer(sink, index_offset, *length); !s) return io_fail(std::move(s.error()));
  return out;
}

}  // namespace vexa::container
