/*
 * Tests the MessagePack reader. A document built with the writer functions decodes back into the
 * expected value tree. Malformed inputs fail with invalid-data errors whose messages name an
 * offset. Array nesting is checked against the limit, and decode_prefix reports how many bytes one
 * value used.
 */
#include "core/msgpack/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/msgpack/writer.h"

namespace vexa::msgpack {
namespace {

// Shorthands for the expected values. Value's defaulted == compares the variant, so the
// alternative must match as well as the contents.
Value str(std::string s) { return Value{std::move(s)}; }
Value integer(int64_t i) { return Value{i}; }

TEST(MsgpackReader, DecodesWhatTheWriterWrites) {
  Bytes b;
  write_map_header(b, 3);
  write_str(b, "n");
  write_array_header(b, 4);
  write_int(b, -33);
  // 2^63 does not fit int64_t, so the reader must give it back as the uint64_t alternative, as
  // checked below.
  write_uint(b, 1ull << 63);
  write_nil(b);
  write_bool(b, true);
  write_str(b, "f");
  write_f64(b, 1.5);
  write_str(b, std::string(40, 'x'));
  write_ext_header(b, 9, 4);
  // The four-byte body announced by the EXT header; the reader returns it as Ext data {0, 0, 0,
  // 7}.
  put_be32(b, 7);

  auto v = decode(b);
  ASSERT_TRUE(v) << v.error().message;
  const Map& m = *v->as_map();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, str("n"));
  EXPECT_EQ(m[0].second, (Value{Array{integer(-33), Value{uint64_t{1} << 63}, Value{Nil{}}, Value{true}}}));
  EXPECT_EQ(*v->find("f")->as_f64(), 1.5);
  EXPECT_EQ(m[2].first, str(std::string(40, 'x')));
  EXPECT_EQ(m[2].second, (Value{Ext{9, {0, 0, 0, 7}}}));
}

TEST(MsgpackReader, RejectsBadInputNamingTheOffset) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;
  } cases[] = {
      {{}, "truncated MessagePack value at offset 0"},
      {{0x92, 0x01}, "truncated MessagePack value at offset 1"},
      {{0x92, 0x01, 0xa3, 0x61}, "truncated MessagePack value at offset 3"},
      {{0xc1}, "invalid MessagePack type byte 0xc1 at offset 0"},
      {{0xdb, 0xff, 0xff, 0xff, 0xff}, "truncated MessagePack value at offset 5"},
      {{0xdd, 0xff, 0xff, 0xff, 0xff}, "truncated MessagePack value at offset 5"},
      {{0x01, 0x02}, "trailing bytes after MessagePack value at offset 1"},
  };
  for (const auto& c : cases) {
    auto v = decode(c.bytes);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, IoErrorKind::kInvalidData);
    EXPECT_EQ(v.error().message, c.message);
  }
}

TEST(MsgpackReader, NestingLimit) {
  std::vector<uint8_t> nested(5, 0x91);
  nested.push_back(0xc0);
  EXPECT_TRUE(decode(nested, 5));
  auto v = decode(nested, 4);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "MessagePack nesting exceeds 4 levels at offset 5");
}

TEST(MsgpackReader, PrefixReportsConsumedBytes) {
  // decode_prefix stops after the first value and leaves the byte after it alone, where decode
  // would report trailing bytes.
  const std::vector<uint8_t> bytes = {0xa1, 'a', 0xc3};
  auto d = decode_prefix(bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->consumed, 2u);
  EXPECT_EQ(d->value, str("a"));
}

}  // namespace
}  // namespace vexa::msgpack
