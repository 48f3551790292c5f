/*
 * Tests frame selection, `name_text` decoding and the two naming paths against each other. The
 * fixture appends each record as its own batch to an in-memory FrameStore, merges the matching
 * `observe_batch` result into the store's index, and checks that `name_from_index` agrees with
 * `name_from_records` whenever that index stays available. A separate test drives the count and
 * weight limits of a single batch.
 */
#include "core/container/trace_naming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

#include "core/msgpack/writer.h"

namespace vexa::container {
namespace {

using Field = std::pair<std::string, std::variant<std::string, int64_t, Bytes>>;

// A map record; a Bytes value is written as an EXT 10 string.
Bytes record(std::initializer_list<Field> fields) {
  Bytes out;
  // The header counts the fields, so every entry in `fields` must be written below.
  msgpack::write_map_header(out, uint32_t(fields.size()));
  for (const auto& [key, value] : fields) {
    msgpack::write_str(out, key);
    if (const auto* text = std::get_if<std::string>(&value)) {
      msgpack::write_str(out, *text);
    } else if (const auto* number = std::get_if<int64_t>(&value)) {
      msgpack::write_int(out, *number);
    } else {
      const Bytes& data = std::get<Bytes>(value);
      // Writes raw bytes under EXT type 10, so a test can put any byte sequence, valid UTF-8 or
      // not, into a text field.
      msgpack::write_ext_header(out, 10, uint32_t(data.size()));
      out.insert(out.end(), data.begin(), data.end());
    }
  }
  return out;
}

// Builders for the record shapes the naming code reads, using the keys `observe_batch` and
// `name_from_records` look up.
Bytes frame() { return record({{"type", "frame"}, {"event", "call"}}); }
Bytes start(std::string name) { return record({{"type", "start_test"}, {"test_name", std::move(name)}}); }
Bytes start_in(std::string cls, std::string name) {
  return record({{"type", "start_test"}, {"test_name", std::move(name)}, {"test_class", std::move(cls)}});
}
Bytes request(std::string method, std::string path) {
  return record({{"type", "django_request"}, {"method", std::move(method)}, {"path_info", std::move(path)}});
}
Bytes response(int64_t status) { return record({{"type", "django_response"}, {"status_code", status}}); }
Bytes http_request(std::string method, std::string path) {
  return record({{"type", "http_request"}, {"method", std::move(method)}, {"path_info", std::move(path)}});
}
Bytes http_response(int64_t status) { return record({{"type", "http_response"}, {"status_code", status}}); }

// Labels each record by its own text "type" field, so the labels agree with what
// `name_from_records` sees; records without one get the non-naming "frame".
std::string label_of(const Bytes& bytes) {
  auto value = msgpack::decode(bytes);
  const msgpack::Value* type = value ? value->find("type") : nullptr;
  return type != nullptr && type->as_str() ? *type->as_str() : "frame";
}

TEST(RelevantFrameIndices, FirstAndLastThree) {
  // For 7 records index 3 is neither among the first three nor the last three, so it is left out.
  const std::vector<std::pair<uint64_t, std::vector<uint64_t>>> cases = {
      {0, {}}, {1, {0}}, {4, {0, 1, 2, 3}}, {6, {0, 1, 2, 3, 4, 5}}, {7, {0, 1, 2, 4, 5, 6}}, {100, {0, 1, 2, 97, 98, 99}},
  };
  for (const auto& [count, expected] : cases) EXPECT_EQ(relevant_frame_indices(count), expected) << count;
}

TEST(NameText, StringsAndSurrogateStrings) {
  const auto ext = [](std::vector<uint8_t> data) { return msgpack::Value{msgpack::Ext{10, std::move(data)}}; };
  EXPECT_EQ(name_text(msgpack::Value{std::string("t\xC3\xA9st")}), "t\xC3\xA9st");
  EXPECT_EQ(name_text(msgpack::Value{std::string("bad\xFF")}), std::nullopt);
  EXPECT_EQ(name_text(msgpack::Value{int64_t(3)}), std::nullopt);
  EXPECT_EQ(name_text(ext({'a', 0xED, 0xA0, 0x80, 'b'})), "a\\ud800b");
  EXPECT_EQ(name_text(ext({0xED, 0xBF, 0xBF})), "\\udfff");
  // One invalid byte becomes one replacement while the following 'y' is kept.
  EXPECT_EQ(name_text(ext({'x', 0xFF, 'y'})), "x\xEF\xBF\xBDy");
  // A sequence cut off by the end becomes a single replacement for the whole tail.
  EXPECT_EQ(name_text(ext({'x', 0xE2, 0x82})), "x\xEF\xBF\xBD");  // cut off at the end
  EXPECT_EQ(name_text(ext({'x', 0xE2, 0x82, 'y'})), "x\xEF\xBF\xBDy");
  // An empty EXT 10 value gives an empty name, not nothing.
  EXPECT_EQ(name_text(ext({})), "");
  // Other EXT types are not text.
  EXPECT_EQ(name_text(msgpack::Value{msgpack::Ext{9, {'a'}}}), std::nullopt);
}

class TraceNamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by process id, so concurrent test processes do not share one.
    dir_ = std::filesystem::temp_directory_path() / ("vexa-naming-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Appends the records in batches of one event each, as frame capture does,
  // and checks that the index and the records give the same name.
  std::optional<std::string> name_of(const std::vector<Bytes>& records) {
    auto capture = TraceCapture::for_trace((dir_ / "db.sqlite").string(), "trc_test", 1.0);
    capture->keep_in_memory();
    FrameStore store(capture, 1, 64);
    for (const Bytes& r : records) {
      std::vector<Bytes> batch{r};
      std::vector<std::string> labels{label_of(r)};
      // `store.len()` before the append is the index the record is about to get.
      TraceNameIndex observed = observe_batch(batch, labels, store.len());
      EXPECT_TRUE(store.append_many(std::move(batch)));
      store.name_index().merge(std::move(observed));
    }
    auto from_records = name_from_records(store);
    // Agreement is only checked while the index is available; the fallback test relies on the
    // records alone.
    if (store.name_index().available()) {
      EXPECT_EQ(name_from_index(store.name_index(), store.len()), from_records);
    }
    // Kept so tests can assert whether their records left the index available.
    index_available_ = store.name_index().available();
    return from_records;
  }

  std::filesystem::path dir_;
  bool index_available_ = false;
};

TEST_F(TraceNamingTest, NamesFromTestAndRequestRecords) {
  struct Case {
    const char* what;
    std::vector<Bytes> records;
    std::optional<std::string> name;
  };
  // "test before request" shows a test name winning over an earlier request; in "start in the
  // middle" the start sits at index 3 of 7, outside the relevant frames; with six records every
  // index is relevant, so the response at index 5 is still seen.
  const std::vector<Case> cases = {
      {"plain test", {start("test_total[3-4]"), frame(), frame()}, "test_total[3-4]"},
      {"test method", {start_in("TestCart", "test_add"), frame()}, "TestCart.test_add"},
      {"request", {request("GET", "/items/"), frame(), frame(), response(200)}, "GET /items/ 200"},
      {"negative status", {request("GET", "/"), response(-1)}, "GET / -1"},
      {"last response wins", {request("POST", "/a"), response(302), response(201)}, "POST /a 201"},
      {"test before request", {request("GET", "/"), start("test_x"), response(200)}, "test_x"},
      {"request without response", {request("GET", "/"), frame()}, std::nullopt},
      {"start in the middle is not seen",
       {frame(), frame(), frame(), start("test_hidden"), frame(), frame(), frame()}, std::nullopt},
      {"response among the last three",
       {request("GET", "/x"), frame(), frame(), frame(), frame(), response(404)}, "GET /x 404"},
      {"nothing", {frame()}, std::nullopt},
      {"http request", {frame(), frame(), http_request("GET", "/a"), http_response(200)}, "GET /a 200"},
      {"http request without response", {http_request("GET", "/a"), frame()}, std::nullopt},
      {"surrogate test name", {record({{"type", "start_test"}, {"test_name", Bytes{'t', 0xED, 0xB0, 0x80}}})}, "t\\udc00"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of(c.records), c.name) << c.what;
}

TEST_F(TraceNamingTest, UnobservableRecordsFallBackToTheRecords) {
  // A start_test without a usable name makes the index unavailable; the
  // records then name the trace from its request.
  const Bytes nameless = record({{"type", "start_test"}, {"test_name", int64_t(5)}});
  // The integer test name makes `observe_batch` unavailable; the first pass of `name_from_records`
  // finds the start but not its name, so the second pass names the request.
  EXPECT_EQ(name_of({nameless, request("GET", "/r"), response(500)}), "GET /r 500");
  EXPECT_FALSE(index_available_);
  // A response whose status is text gives no name either way.
  EXPECT_EQ(name_of({request("GET", "/"), record({{"type", "django_response"}, {"status_code", "200"}})}),
            std::nullopt);
  EXPECT_FALSE(index_available_);
}

TEST(ObserveBatch, LimitsMakeTheBatchUnavailable) {
  std::vector<Bytes> records;
  std::vector<std::string> labels;
  // 65 responses: the 65th add meets a full index of 64 and makes the batch unavailable.
  for (int i = 0; i < 65; ++i) {
    records.push_back(response(200));
    labels.emplace_back("django_response");
  }
  EXPECT_FALSE(observe_batch(records, labels, 0).available());
  records.pop_back();
  labels.pop_back();
  // With 64 left the batch fits, and `first_index` 10 offsets every record index.
  const TraceNameIndex full = observe_batch(records, labels, 10);
  ASSERT_TRUE(full.available());
  EXPECT_EQ(full.observations().front().record_index, 10u);
  // Each status "200" weighs 3 bytes: 64 * 3 = 192.
  EXPECT_EQ(full.total_weight(), 64u * 3);

  // A 70,000-byte name is heavier than 65,536, so even one observation fails.
  const std::string long_name(70000, 'n');
  std::vector<Bytes> heavy{start(long_name)};
  std::vector<std::string> heavy_labels{"start_test"};
  EXPECT_FALSE(observe_batch(heavy, heavy_labels, 0).available());
}

}  // namespace
}  // namespace vexa::container
