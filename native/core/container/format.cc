/*
 * Encodes the container's binary pieces through a ByteSink: the file header, record headers,
 * generic and frame chunk records, the MessagePack index and the footer. Integers are
 * little-endian via put_le. Every record header carries a CRC of its first 36 bytes, and payloads
 * carry their own CRC, except frame chunks, which store 0. The writers check field widths and the
 * end offset before writing a byte, so a rejected record adds nothing to the sink.
 */
#include "core/container/format.h"

#include <map>

#include "core/checksum/crc32.h"
#include "core/msgpack/writer.h"

namespace vexa::container {
namespace {

// Keeps the low width bytes of v: 0x01020304 with width 2 writes 04 03.
void put_le(uint8_t* p, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Layout: magic at 0, kind at 4, zeros from 5 to 7, thread token at 8, sequence at 12, count at
// 20, payload length twice at 24 and 28, payload CRC at 32 and header CRC at 36.
void record_header(uint8_t (&h)[kRecordHeaderSize], RecordKind kind, uint32_t thread_token, uint64_t sequence,
                   uint32_t count, uint32_t payload_len, uint32_t payload_crc) {
  std::memcpy(h, kRecordMagic, 4);
  h[4] = uint8_t(kind);
  h[5] = h[6] = h[7] = 0;
  put_le(h + 8, thread_token, 4);
  put_le(h + 12, sequence, 8);
  put_le(h + 20, count, 4);
  put_le(h + 24, payload_len, 4);
  put_le(h + 28, payload_len, 4);
  put_le(h + 32, payload_crc, 4);
  // Computed last because it covers every field before it.
  put_le(h + 36, crc32(h, 36), 4);
}

}  // namespace

// Seven bits per byte, low group first, with the high bit marking more to come: 300 becomes AC 02.
void write_leb128(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(uint8_t(value | 0x80));
    value >>= 7;
  }
  out.push_back(uint8_t(value));
}

Bytes encode_header_payload(std::string_view trace_id, double timestamp) {
  Bytes out;
  msgpack::write_map_header(out, 2);
  msgpack::write_str(out, "trace_id");
  msgpack::write_str(out, trace_id);
  msgpack::write_str(out, "timestamp");
  msgpack::write_f64(out, timestamp);
  return out;
}

IoStatus write_file_header(ByteSink& out, std::span<const uint8_t> header_payload) {
  if (!msgpack::fits_u32(header_payload.size())) return io_fail(field_width_error());
  uint8_t h[kFileHeaderSize];
  std::memcpy(h, kFileMagic, 8);
  put_le(h + 8, kFormatVersion, 2);
  h[10] = 2;
  h[11] = 0;
  put_le(h + 12, 0, 4);
  put_le(h + 16, header_payload.size(), 4);
  put_le(h + 20, crc32(header_payload), 4);
  if (auto s = out.write(h); !s) return s;
  return out.write(header_payload);
}

IoResult<RecordWritten> write_record(ByteSink& out, uint64_t offset, RecordKind kind, uint32_t thread_token,
                                     uint64_t sequence, uint64_t count, std::span<const uint8_t> payload) {
  // Payload size and count must fit their 32-bit header fields; count arrives as 64 bits.
  if (!msgpack::fits_u32(payload.size()) || !msgpack::fits_u32(count)) return io_fail(field_width_error());
  // The end offset is only checked, to refuse a record whose end would pass 2^64.
  auto end = checked_add(offset, kRecordHeaderSize + uint64_t(payload.size()));
  if (!end) return io_fail(end.error());
  uint8_t h[kRecordHeaderSize];
  record_header(h, kind, thread_token, sequence, uint32_t(count), uint32_t(payload.size()), crc32(payload));
  if (auto s = out.write(h); !s) return io_fail(s.error());
  if (auto s = out.write(payload); !s) return io_fail(s.error());
  RecordWritten written;
  written.entry = {offset, sequence, uint32_t(payload.size()), thread_token, uint32_t(count), kind};
  written.bytes_written = kRecordHeaderSize + payload.size();
  return written;
}

IoResult<ChunkWritten> write_chunk(ByteSink& out, uint64_t offset, const SealedChunk& chunk) {
  const Ends& ends = *chunk.ends;
  const Bytes& bytes = *chunk.bytes;
  if (!msgpack::fits_u32(ends.size())) return io_fail(field_width_error());
  Bytes table;
  table.reserve(ends.size() * 2);
  uint64_t previous = 0;
  // The table stores the differences of nondecreasing ends: ends 10, 25, 25 give lengths 10, 15,
  // 0, written as 0A 0F 00.
  for (uint64_t end : ends) {
    if (end < previous) return io_fail(field_width_error());
    write_leb128(table, end - previous);
    previous = end;
  }
  // The last end must lie within the buffer; only bytes up to it are written, so any bytes after
  // it are left out.
  if (previous > bytes.size()) return io_fail(IoError::invalid_data("invalid frame boundary"));
  const uint64_t payload_len = uint64_t(table.size()) + previous;
  if (!msgpack::fits_u32(payload_len)) return io_fail(field_width_error());
  auto end = checked_add(offset, kRecordHeaderSize + payload_len);
  if (!end) return io_fail(end.error());

  uint8_t h[kRecordHeaderSize];
  record_header(h, RecordKind::kFrameChunk, chunk.thread_token, chunk.sequence, uint32_t(ends.size()),
                uint32_t(payload_len), 0);
  if (auto s = out.write(h); !s) return io_fail(s.error());
  if (auto s = out.write(table); !s) return io_fail(s.error());
  if (auto s = out.write(std::span(bytes).first(size_t(previous))); !s) return io_fail(s.error());
  ChunkWritten written;
  written.entry = {offset,          chunk.sequence,    uint32_t(payload_len), chunk.thread_token,
                   uint32_t(ends.size()), RecordKind::kFrameChunk};
  written.payload_len = uint32_t(payload_len);
  // Where the first frame record starts, the value a chunk handle receives in mark_written.
  written.frames_offset = offset + kRecordHeaderSize + table.size();
  return written;
}

IoResult<Bytes> encode_index(std::span<const IndexEntry> entries, std::span<const ThreadLayout> layouts) {
  // Layouts of one token (several stores of one thread) are joined in order.
  std::map<uint32_t, std::vector<LayoutSpan>> threads;
  // std::map keeps tokens ascending, so the threads map is ordered by token whatever the layout
  // order.
  for (const auto& layout : layouts) {
    auto& spans = threads[layout.thread_token];
    spans.insert(spans.end(), layout.spans.begin(), layout.spans.end());
  }
  if (!msgpack::fits_u32(entries.size()) || !msgpack::fits_u32(threads.size())) {
    return io_fail(field_width_error());
  }
  Bytes out;
  msgpack::write_map_header(out, 2);
  msgpack::write_str(out, "records");
  msgpack::write_array_header(out, uint32_t(entries.size()));
  for (const auto& e : entries) {
    msgpack::write_array_header(out, 6);
    msgpack::write_uint(out, uint8_t(e.kind));
    msgpack::write_uint(out, e.offset);
    msgpack::write_uint(out, e.payload_len);
    msgpack::write_uint(out, e.thread_token);
    msgpack::write_uint(out, e.sequence);
    msgpack::write_uint(out, e.count);
  }
  msgpack::write_str(out, "threads");
  msgpack::write_map_header(out, uint32_t(threads.size()));
  for (const auto& [token, spans] : threads) {
    // Checked per thread, because joining the layouts of one token can grow a list.
    if (!msgpack::fits_u32(spans.size())) return io_fail(field_width_error());
    msgpack::write_uint(out, token);
    msgpack::write_array_header(out, uint32_t(spans.size()));
    for (const auto& span : spans) {
      msgpack::write_array_header(out, 3);
      msgpack::write_uint(out, span.chunk_sequence);
      msgpack::write_uint(out, span.offset());
      msgpack::write_uint(out, span.count());
    }
  }
  return out;
}

// Magic, index offset and file length come first, then a CRC over those 24 bytes and 4 zero bytes.
IoStatus write_footer(ByteSink& out, uint64_t index_offset, uint64_t file_length) {
  uint8_t f[kFooterSize];
  std::memcpy(f, kFooterMagic, 8);
  put_le(f + 8, index_offset, 8);
  put_le(f + 16, file_length, 8);
  put_le(f + 24, crc32(f, 24), 4);
  put_le(f + 28, 0, 4);
  return out.write(f);
}

}  // namespace vexa::container
