// Test support: a strict little reader of containers, so that the core's
// tests can assert on what the writer produced. Every CRC is checked and a
// mismatch is reported as a message naming the record's offset.
//
// Only the tests include this header.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/checksum/crc32.h"
#include "core/container/format.h"

namespace vexa::container::testing {

inline uint64_t le(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

struct ParsedRecord {
  uint64_t offset = 0;
  uint8_t kind = 0;
  uint32_t thread_token = 0;
  uint64_t sequence = 0;
  uint32_t count = 0;
  Bytes payload;
};

struct ParsedContainer {
  Bytes header_payload;
  std::vector<ParsedRecord> records;  // in file order, the index record included
  bool has_footer = false;
  uint64_t footer_index_offset = 0;
  uint64_t footer_length = 0;
  std::string error;  // empty when everything checked out
};

// Reads records one after another; with `expect_footer` the last 32 bytes
// must be a valid footer, otherwise (a recovered prefix) records run to the end.
inline ParsedContainer parse_container(std::span<const uint8_t> bytes, bool expect_footer = true) {
  ParsedContainer out;
  const auto fail = [&](std::string message) {
    out.error = std::move(message);
    return out;
  };
  if (bytes.size() < kFileHeaderSize || std::memcmp(bytes.data(), kFileMagic, 8) != 0) return fail("bad file magic");
  const uint64_t n = le(bytes.data() + 16, 4);
  if (kFileHeaderSize + n > bytes.size()) return fail("truncated file header");
  out.header_payload.assign(bytes.begin() + kFileHeaderSize, bytes.begin() + kFileHeaderSize + n);
  if (crc32(out.header_payload) != le(bytes.data() + 20, 4)) return fail("file header CRC mismatch");
  uint64_t end = bytes.size();
  if (expect_footer) {
    if (bytes.size() < kFooterSize) return fail("no footer");
    const uint8_t* f = bytes.data() + bytes.size() - kFooterSize;
    if (std::memcmp(f, kFooterMagic, 8) != 0) return fail("bad footer magic");
    if (crc32(f, 24) != le(f + 24, 4)) return fail("footer CRC mismatch");
    out.has_footer = true;
    out.footer_index_offset = le(f + 8, 8);
    out.footer_length = le(f + 16, 8);
    end -= kFooterSize;
  }
  uint64_t pos = kFileHeaderSize + n;
  while (pos < end) {
    if (end - pos < kRecordHeaderSize) return fail("truncated record header at " + std::to_string(pos));
    const uint8_t* h = bytes.data() + pos;
    if (std::memcmp(h, kRecordMagic, 4) != 0) return fail("bad record magic at " + std::to_string(pos));
    if (crc32(h, 36) != le(h + 36, 4)) return fail("record header CRC mismatch at " + std::to_string(pos));
    ParsedRecord r;
    r.offset = pos;
    r.kind = h[4];
    r.thread_token = uint32_t(le(h + 8, 4));
    r.sequence = le(h + 12, 8);
    r.count = uint32_t(le(h + 20, 4));
    const uint64_t len = le(h + 24, 4);
    if (len != le(h + 28, 4)) return fail("payload lengths differ at " + std::to_string(pos));
    if (end - pos - kRecordHeaderSize < len) return fail("truncated payload at " + std::to_string(pos));
    r.payload.assign(h + kRecordHeaderSize, h + kRecordHeaderSize + len);
    const uint32_t stored = uint32_t(le(h + 32, 4));
    if (r.kind == uint8_t(RecordKind::kFrameChunk) ? stored != 0 : stored != crc32(r.payload)) {
      return fail("payload CRC mismatch at " + std::to_string(pos));
    }
    out.records.push_back(std::move(r));
    pos += kRecordHeaderSize + len;
  }
  return out;
}

// The frame records of a chunk record's payload, split by its length table.
inline std::vector<Bytes> chunk_frames(const ParsedRecord& chunk) {
  std::vector<uint64_t> lengths;
  size_t pos = 0;
  for (uint32_t i = 0; i < chunk.count; ++i) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = chunk.payload.at(pos++);
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    lengths.push_back(v);
  }
  std::vector<Bytes> frames;
  for (uint64_t len : lengths) {
    frames.emplace_back(chunk.payload.begin() + pos, chunk.payload.begin() + pos + len);
    pos += len;
  }
  return frames;
}

// Every frame record of thread `token`, in chunk order.
inline std::vector<Bytes> thread_frames(const ParsedContainer& c, uint32_t token) {
  std::vector<Bytes> frames;
  for (const auto& r : c.records) {
    if (r.kind != uint8_t(RecordKind::kFrameChunk) || r.thread_token != token) continue;
    for (auto& f : chunk_frames(r)) frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace vexa::container::testing
