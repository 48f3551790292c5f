/*
 * Checks the written layout byte by byte: an empty trace's header, metadata, index and footer; a
 * chunk's LEB128 length table and header fields; CRC coverage of every header and value byte; the
 * width errors; and how the index joins one thread's layouts. Fields are read back with `le` and
 * the MessagePack decoder, not through the writer's own types.
 */
#include "core/container/format.h"

#include <gtest/gtest.h>

#include "core/container/container_bytes.h"
#include "core/container/container_test_support.h"
#include "core/msgpack/reader.h"

namespace vexa::container {
namespace {

using testing::le;
using testing::parse_container;

// A one-entry MessagePack map, used as the metadata payload so it can be compared byte for byte
// after the round trip.
Bytes meta_payload() {
  Bytes b;
  msgpack::write_map_header(b, 1);
  msgpack::write_str(b, "trace_id");
  msgpack::write_str(b, "trc_x");
  return b;
}

TEST(ContainerFormat, EmptyTraceIsHeaderMetadataIndexFooter) {
  const Bytes metadata = meta_payload();
  // With every list empty, the container should hold only the file header, the metadata record,
  // the index and the footer.
  auto bytes = build_container_bytes("trc_empty", 12.5, {}, {}, {}, {}, metadata);
  ASSERT_TRUE(bytes) << bytes.error().message;

  // File header bytes.
  const Bytes header = encode_header_payload("trc_empty", 12.5);
  ASSERT_GE(bytes->size(), 24 + header.size());
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "VEXATRC3");
  // Bytes 8–9 hold the format version and bytes 16–19 the payload length; the payload starts right
  // after the 24-byte header.
  EXPECT_EQ(le(bytes->data() + 8, 2), 3u);
  EXPECT_EQ((*bytes)[10], 2);
  EXPECT_EQ((*bytes)[11], 0);
  EXPECT_EQ(le(bytes->data() + 12, 4), 0u);
  EXPECT_EQ(le(bytes->data() + 16, 4), header.size());
  auto decoded_header = msgpack::decode(std::span(*bytes).subspan(24, header.size()));
  ASSERT_TRUE(decoded_header);
  EXPECT_EQ(*decoded_header->find("trace_id")->as_str(), "trc_empty");
  EXPECT_EQ(*decoded_header->find("timestamp")->as_f64(), 12.5);

  auto parsed = parse_container(*bytes);
  ASSERT_EQ(parsed.error, "");
  // Metadata sits directly after the header payload, then the index, whose count of 1 is its
  // single entry.
  ASSERT_EQ(parsed.records.size(), 2u);
  EXPECT_EQ(parsed.records[0].kind, uint8_t(RecordKind::kMetadata));
  EXPECT_EQ(parsed.records[0].offset, 24 + header.size());
  EXPECT_EQ(parsed.records[0].payload, metadata);
  const auto& index = parsed.records[1];
  EXPECT_EQ(index.kind, uint8_t(RecordKind::kIndex));
  EXPECT_EQ(index.count, 1u);
  EXPECT_EQ(parsed.footer_index_offset, index.offset);
  EXPECT_EQ(parsed.footer_length, bytes->size());
  EXPECT_EQ(index.offset + 40 + index.payload.size() + kFooterSize, bytes->size());

  auto decoded = msgpack::decode(index.payload);
  ASSERT_TRUE(decoded);
  const auto& records = *decoded->find("records")->as_array();
  ASSERT_EQ(records.size(), 1u);
  std::vector<uint64_t> entry;
  for (const auto& v : *records[0].as_array()) {
    uint64_t u;
    ASSERT_TRUE(v.as_uint(u));
    entry.push_back(u);
  }
  // An index entry is an array: kind 3 (metadata), the record's offset, its payload length, two
  // zeros and 1.
  EXPECT_EQ(entry, (std::vector<uint64_t>{3, parsed.records[0].offset, metadata.size(), 0, 0, 1}));
  EXPECT_TRUE(decoded->find("threads")->as_map()->empty());
  EXPECT_EQ(std::string(bytes->end() - 32, bytes->end() - 24), "VEXAEND3");
  EXPECT_EQ(le(bytes->data() + bytes->size() - 4, 4), 0u);
}

TEST(ContainerFormat, ChunkLengthTable) {
  // Ends {5, 205, 205} give records of 5, 200 and 0 bytes, so a zero-length record is covered too.
  Bytes frames(205, 0x11);
  SealedChunk chunk{std::make_shared<const Bytes>(frames), std::make_shared<const Ends>(Ends{5, 205, 205}), 3, 7, 9};
  Bytes out;
  MemorySink sink(out);
  auto written = write_chunk(sink, 100, chunk);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->payload_len, 4u + 205u);
  EXPECT_EQ(written->frames_offset, 100u + 40u + 4u);
  EXPECT_EQ(out.size(), 40u + 4u + 205u);
  // 5 and 0 take one LEB128 byte each, 200 takes two (0xc8 is 0x48 with the continuation bit, then
  // 0x01): a 4-byte table, so 209 payload bytes and frames at 100 + 40 + 4.
  EXPECT_EQ(Bytes(out.begin() + 40, out.begin() + 44), (Bytes{0x05, 0xc8, 0x01, 0x00}));
  EXPECT_EQ(le(out.data() + 8, 4), 9u);    // thread token
  EXPECT_EQ(le(out.data() + 12, 8), 7u);   // sequence
  EXPECT_EQ(le(out.data() + 20, 4), 3u);   // count
  EXPECT_EQ(le(out.data() + 24, 4), 209u);
  EXPECT_EQ(le(out.data() + 28, 4), 209u);
  EXPECT_EQ(le(out.data() + 32, 4), 0u);   // chunks carry no payload CRC
  EXPECT_EQ(written->entry.offset, 100u);
}

TEST(ContainerFormat, EveryHeaderByteAndValuePayloadByteIsCovered) {
  Bytes out;
  MemorySink sink(out);
  const Bytes value = {0xa3, 'a', 'b', 'c'};
  ASSERT_TRUE(write_record(sink, 0, RecordKind::kValue, 0, 4, 1, value));
  // Flips the low bit of each byte; a flip in the first 36 header bytes must break the header CRC,
  // one in the payload the payload CRC.
  for (size_t i = 0; i < 40 + value.size(); ++i) {
    if (i >= 36 && i < 40) continue;  // the header CRC itself
    Bytes damaged = out;
    damaged[i] ^= 0x01;
    const uint32_t header_crc = uint32_t(le(damaged.data() + 36, 4));
    const uint32_t payload_crc = uint32_t(le(damaged.data() + 32, 4));
    if (i < 36) {
      EXPECT_NE(crc32(damaged.data(), 36), header_crc) << i;
    } else {
      EXPECT_NE(crc32(damaged.data() + 40, value.size()), payload_crc) << i;
    }
  }
}

TEST(ContainerFormat, FieldWidthErrors) {
  Bytes out;
  MemorySink sink(out);
  // A count of 2^32 does not fit the 32-bit count field.
  auto too_many = write_record(sink, 0, RecordKind::kThread, 1, 0, uint64_t(1) << 32, {});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, IoErrorKind::kInvalidData);
  EXPECT_EQ(too_many.error().message, "v3 field exceeds its declared width");

  // 40 header bytes after an offset 10 below the maximum would wrap.
  auto past_end = write_record(sink, UINT64_MAX - 10, RecordKind::kThread, 1, 0, 1, {});
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().message, "v3 field exceeds its declared width");

  // Ends {6, 4} step backwards, a negative record length, reported as the same width error.
  SealedChunk decreasing{std::make_shared<const Bytes>(Bytes(10, 0)), std::make_shared<const Ends>(Ends{6, 4}), 2, 0, 1};
  auto bad = write_chunk(sink, 0, decreasing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "v3 field exceeds its declared width");
  // The checks run before any byte reaches the sink.
  EXPECT_TRUE(out.empty());
}

TEST(ContainerFormat, IndexJoinsLayoutsOfOneThread) {
  const IndexEntry entry{64, 2, 10, 5, 3, RecordKind::kFrameChunk};
  // Token 5 appears twice and token 6 has no spans; the index keeps two tokens, token 5 first with
  // both spans.
  const ThreadLayout layouts[] = {{5, {LayoutSpan::make(0, 0, 2)}}, {6, {}}, {5, {LayoutSpan::make(2, 1, 4)}}};
  auto index = encode_index(std::span(&entry, 1), layouts);
  ASSERT_TRUE(index);
  auto decoded = msgpack::decode(*index);
  ASSERT_TRUE(decoded);
  const auto& threads = *decoded->find("threads")->as_map();
  ASSERT_EQ(threads.size(), 2u);
  uint64_t token;
  ASSERT_TRUE(threads[0].first.as_uint(token));
  EXPECT_EQ(token, 5u);
  const auto& spans = *threads[0].second.as_array();
  ASSERT_EQ(spans.size(), 2u);
  // A span encodes as [chunk sequence, offset, count].
  EXPECT_EQ(spans[1], (msgpack::Value{msgpack::Array{msgpack::Value{int64_t{2}}, msgpack::Value{int64_t{1}},
                                                     msgpack::Value{int64_t{4}}}}));
}

}  // namespace
}  // namespace vexa::container
