/*
 * Checks the marker's msgpack layout byte by byte, and checks extract_co_name_range against a
 * store the fixture fills with small hand-built records.
 */
#include "core/flush/segment_records.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/msgpack/reader.h"

namespace vexa::flush {
namespace {

TEST(SegmentRecords, MarkerRecordHasSevenEntriesInOrder) {
  FrameId id = FrameId::generate();
  const std::string trace = "trc_01ARZ3NDEKTSV4RRFFQ69G5FAV";
  auto bytes = marker_record(FlushedRun{"step", trace, 300, 200}, id, 1.5);
  // 0x87 is the msgpack fixmap header for seven entries.
  EXPECT_EQ(bytes[0], 0x87);
  auto decoded = msgpack::decode(bytes);
  ASSERT_TRUE(decoded);
  const msgpack::Map& map = *decoded->as_map();
  ASSERT_EQ(map.size(), 7u);
  const char* keys[] = {"type", "frame_id", "co_name", "flushed_trace_id", "flushed_bytes", "flushed_segment_count",
                        "timestamp"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(*map[i].first.as_str(), keys[i]);
  EXPECT_EQ(*map[0].second.as_str(), "subtree_flushed");
  EXPECT_EQ(*map[1].second.as_str(), std::string(id.view()));
  EXPECT_EQ(*map[3].second.as_str(), trace);
  uint64_t number = 0;
  ASSERT_TRUE(map[4].second.as_uint(number));
  EXPECT_EQ(number, 300u);
  // Shortest integer forms (300 is uint 16, 200 uint 8); the timestamp is always float 64.
  const std::vector<uint8_t> tail{0xcd, 0x01, 0x2c};
  // 0xcd 0x01 0x2c is uint 16 for 300, the flushed_bytes value.
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), tail.begin(), tail.end()), bytes.end());
  // The last value takes 9 bytes: the 0xcb float 64 marker and 8 data bytes.
  EXPECT_EQ(bytes[bytes.size() - 9], 0xcb);
}

class NameRange : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory named after the process id keeps concurrent runs apart; TearDown removes it.
    dir_ = std::filesystem::temp_directory_path() / ("vexa-name-range-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    capture_ = container::TraceCapture::for_trace((dir_ / "db.sqlite").string(), "trc_test", 1.0);
    capture_->keep_in_memory();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A one- or two-entry map: type, plus co_name when one is given.
  static container::Bytes record(const char* type, const char* co_name) {
    container::Bytes out;
    msgpack::write_map_header(out, co_name ? 2 : 1);
    msgpack::write_str(out, "type");
    msgpack::write_str(out, type);
    if (co_name) {
      msgpack::write_str(out, "co_name");
      msgpack::write_str(out, co_name);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<container::TraceCapture> capture_;
};

TEST_F(NameRange, PrefersTheFirstFrameThenAnyNameThenUnknown) {
  container::FrameStore store(capture_, 1);
  for (auto bytes : {record("start_test", "plugin"), record("frame", "run"), record("frame", "later"),
                     record("assignment", nullptr), container::Bytes{0xc1}}) {
    // The last entry, 0xc1, is the byte msgpack never uses, so it cannot decode.
    ASSERT_TRUE(store.append_serialized(bytes));
  }
  // Record 0 supplies the fallback "plugin", but record 1 is a frame, so "run" wins.
  EXPECT_EQ(extract_co_name_range(store, 0, 3), "run");
  EXPECT_EQ(extract_co_name_range(store, 0, 1), "plugin");
  EXPECT_EQ(extract_co_name_range(store, 3, 5), "<unknown>");  // no name, then bytes that do not decode
  // An end of 99 is cut to the store's five records; record 2 is a frame named "later".
  EXPECT_EQ(extract_co_name_range(store, 2, 99), "later");
}

}  // namespace
}  // namespace vexa::flush
