/*
 * Checks a frame store's bookkeeping: records read back through `frame` must equal what was
 * appended, drained or inserted, and byte totals, record indexes, spans and name observations must
 * follow each move. The fixture gives each test a fresh temporary directory and captures that
 * either keep chunks in memory or start a writer thread that streams them into the snapshot file.
 * Stores are built with a tiny seal threshold, so a few short records already span several
 * committed chunks plus an open arena. Tests on written chunks poll the chunk handles, because the
 * writer stores and drops chunks asynchronously.
 */
#include "core/container/frame_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vexa::container {
namespace {

// Record i: distinct content, lengths 1..13.
Bytes record(uint64_t i) { return Bytes(1 + i % 13, uint8_t('a' + i % 26)); }

class FrameStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent test processes, and the tests of one run, out
    // of each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("vexa-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run with the same process id and test name may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<TraceCapture> capture(bool in_memory = true) {
    // The capture derives its trace and snapshot paths from the directory of this path, so both
    // stay inside `dir_`.
    auto c = TraceCapture::for_trace((dir_ / "db.sqlite").string(), "trc_test", 1.0);
    // Kept in memory, commits return handles that hold the chunk without starting a writer thread,
    // so no snapshot file is written.
    if (in_memory) c->keep_in_memory();
    return c;
  }

  // A store of n records (from `first_id` on) sealed every `threshold` bytes, so
  // that it spans several chunks and an open arena.
  static FrameStore filled(std::shared_ptr<TraceCapture> c, uint64_t n, uint64_t first_id = 0,
                           size_t threshold = 20) {
    // Records are 1 to 13 bytes long, so a 20-byte threshold seals a chunk every few records, and
    // `n` records leave several spans and usually a partly filled arena.
    FrameStore store(std::move(c), 1, threshold);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    for (uint64_t i = 0; i < n; ++i) EXPECT_TRUE(store.append_serialized(record(first_id + i)));
    return store;
  }

  static std::vector<Bytes> contents(const FrameStore& store) {
    std::vector<Bytes> out;
    Bytes scratch;
    for (uint64_t i = 0; i < store.len(); ++i) {
      // One scratch buffer serves every read, so each record is copied out before the next call:
      // the returned view may point into that buffer.
      auto f = store.frame(i, scratch);
      EXPECT_TRUE(f) << f.error().message;
      if (f) out.emplace_back(f->begin(), f->end());
    }
    return out;
  }

  // Concatenates `record(i)` over half-open ranges. An empty range such as {0, 0} adds nothing,
  // which lets the drain tests describe the kept records as the parts before and after the cut.
  static std::vector<Bytes> expected(std::initializer_list<std::pair<uint64_t, uint64_t>> ranges) {
    std::vector<Bytes> out;
    for (auto [from, to] : ranges) {
      for (uint64_t i = from; i < to; ++i) out.push_back(record(i));
    }
    return out;
  }

  static uint64_t sum_bytes(const std::vector<Bytes>& records) {
    uint64_t n = 0;
    for (const auto& r : records) n += r.size();
    return n;
  }

  std::filesystem::path dir_;
};

TEST_F(FrameStoreTest, SealsExactlyOneChunkAtTheThreshold) {
  FrameStore store(capture(), 3);
  const Bytes kilobyte(1024, 'x');
  // 511 KiB stays below the default threshold, so no chunk is committed yet.
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(store.append_serialized(kilobyte));
  EXPECT_TRUE(store.spans().empty());
  // The 512th kilobyte brings the arena to 512 KiB within this append: the record gets index 511
  // and is already in the single committed chunk of 512 records.
  auto last = store.append_serialized(kilobyte);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->index, 511u);
  ASSERT_EQ(store.spans().size(), 1u);
  EXPECT_EQ(store.spans()[0].count, 512u);
  EXPECT_EQ(store.committed(), 512u);
  // The next record opens a fresh arena, so there is no new span until it seals, and `len` is 512
  // committed plus 1 open, 513.
  auto next = store.append_serialized(record(1));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->index, 512u);
  EXPECT_EQ(store.spans().size(), 1u);
  EXPECT_EQ(store.len(), 513u);
}

TEST_F(FrameStoreTest, DrainKeepsEveryRecordAndByte) {
  // The cases cover a middle cut, the whole store, and empty cuts at the start and in the middle.
  // With 30 records they also cover cuts that cross several chunks from the start, to the end and
  // in between.
  struct Case {
    uint64_t n, first, end;
  } cases[] = {{7, 2, 5}, {7, 0, 7}, {7, 0, 0}, {7, 3, 3}, {30, 1, 29}, {30, 0, 13}, {30, 17, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " [" << c.first << ", " << c.end << ")");
    FrameStore store = filled(capture(), c.n);
    const uint64_t before = store.bytes();
    auto drained = store.drain(c.first, c.end);
    ASSERT_TRUE(drained) << drained.error().message;
    EXPECT_EQ(contents(store), expected({{0, c.first}, {c.end, c.n}}));
    EXPECT_EQ(contents(*drained), expected({{c.first, c.end}}));
    EXPECT_EQ(store.len(), c.n - (c.end - c.first));
    EXPECT_EQ(drained->len(), c.end - c.first);
    // No byte is lost or counted twice: the two stores' totals add up to the original total.
    EXPECT_EQ(store.bytes() + drained->bytes(), before);
    EXPECT_EQ(drained->bytes(), sum_bytes(contents(*drained)));
    // The drained part has no open arena, so it can be read and inserted but not appended to.
    EXPECT_TRUE(drained->detached());
    // The spans of both sides are normalised: starts are running totals.
    for (const FrameStore* s : {&store, &*drained}) {
      uint64_t start = 0;
      for (const auto& span : s->spans()) {
        EXPECT_EQ(span.start, start);
        EXPECT_GT(span.count, 0u);
        start += span.count;
      }
    }
  }
}

TEST_F(FrameStoreTest, InsertStorePutsDrainedRecordsBack) {
  // `at` indexes the store as it is after the drain: {30, 0, 30, 0} puts everything back into an
  // emptied store, and {30, 10, 11, 19} moves one record further along.
  struct Case {
    uint64_t n, first, end, at;  // drain [first, end), then insert at `at` of what remains
  } cases[] = {{7, 2, 5, 2}, {7, 2, 5, 0}, {7, 2, 5, 4}, {30, 4, 20, 4}, {30, 0, 30, 0}, {30, 10, 11, 19}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " [" << c.first << ", " << c.end << ") at " << c.at);
    FrameStore store = filled(capture(), c.n);
    const uint64_t before = store.bytes();
    std::vector<Bytes> remaining = contents(store);
    auto drained = store.drain(c.first, c.end);
    ASSERT_TRUE(drained);
    // The expected order is modelled with plain vector moves on the records read before the drain.
    std::vector<Bytes> moved(remaining.begin() + c.first, remaining.begin() + c.end);
    remaining.erase(remaining.begin() + c.first, remaining.begin() + c.end);
    remaining.insert(remaining.begin() + c.at, moved.begin(), moved.end());
    ASSERT_TRUE(store.insert_store(c.at, std::move(*drained)));
    EXPECT_EQ(contents(store), remaining);
    // The byte total and the length return to their original values, so the inserted store's bytes
    // are added back exactly.
    EXPECT_EQ(store.bytes(), before);
    EXPECT_EQ(store.len(), c.n);
  }
}

TEST_F(FrameStoreTest, InsertStoreShiftsAndMergesNameObservations) {
  FrameStore store = filled(capture(), 10);
  store.name_index().add({1, TestObservation{"t1", std::nullopt}});
  store.name_index().add({4, ResponseObservation{"200"}});
  store.name_index().add({8, ResponseObservation{"500"}});
  // Observations sit at records 1, 4 and 8. Draining [3, 6) takes the one at 4 along, rebased to 4
  // - 3 = 1, and shifts the kept one at 8 down to 5.
  auto drained = store.drain(3, 6);
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->name_index().observations().size(), 1u);
  EXPECT_EQ(drained->name_index().observations()[0].record_index, 1u);
  EXPECT_EQ(drained->name_index().total_weight(), 3u);
  ASSERT_EQ(store.name_index().observations().size(), 2u);
  EXPECT_EQ(store.name_index().observations()[1].record_index, 5u);
  // Inserting back at 3 moves the drained observation to 3 + 1 = 4 and shifts the one at 5 up by
  // three to 8, restoring the original indexes.
  ASSERT_TRUE(store.insert_store(3, std::move(*drained)));
  std::vector<uint64_t> indexes;
  for (const auto& o : store.name_index().observations()) indexes.push_back(o.record_index);
  EXPECT_EQ(indexes, (std::vector<uint64_t>{1, 4, 8}));
  EXPECT_EQ(store.name_index().total_weight(), 8u);
}

TEST_F(FrameStoreTest, InsertFramePlacesOneRecord) {
  // Index 20 equals the store's length, so inserting there appends at the end.
  for (uint64_t at : {0u, 3u, 7u, 20u}) {
    SCOPED_TRACE(at);
    FrameStore store = filled(capture(), 20);
    store.name_index().add({0, ResponseObservation{"200"}});
    std::vector<Bytes> want = contents(store);
    const Bytes extra = {'N', 'E', 'W'};
    want.insert(want.begin() + at, extra);
    const uint64_t before = store.bytes();
    ASSERT_TRUE(store.insert_frame(at, extra));
    EXPECT_EQ(contents(store), want);
    EXPECT_EQ(store.bytes(), before + 3);
    // Whatever the position, the test expects the name index to stop being available once a lone
    // record is inserted.
    EXPECT_FALSE(store.name_index().available());
  }
  FrameStore store = filled(capture(), 5);
  // 6 lies past the length 5; only indexes up to and including the length are accepted.
  auto bad = store.insert_frame(6, record(0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid frame index");
}

TEST_F(FrameStoreTest, RangeAndIndexErrors) {
  FrameStore store = filled(capture(), 7);
  Bytes scratch;
  // Index 7 equals the length of a 7-record store, one past its last record.
  auto beyond = store.frame(7, scratch);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, IoErrorKind::kInvalidInput);
  EXPECT_EQ(beyond.error().message, "invalid frame index");
  EXPECT_EQ(store.frame_len(7).error().message, "invalid frame index");
  // A reversed range and a range ending past the length are both rejected.
  EXPECT_EQ(store.drain(5, 4).error().message, "invalid frame range");
  EXPECT_EQ(store.drain(0, 8).error().message, "invalid frame range");

  // `other` comes from a different capture, so its chunks cannot join `store`; the failed
  // insertion must leave `store` untouched.
  FrameStore other = filled(capture(), 3);
  const std::vector<Bytes> before = contents(store);
  auto mixed = store.insert_store(0, std::move(other));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().kind, IoErrorKind::kInvalidInput);
  EXPECT_EQ(mixed.error().message, "incompatible frame range insertion");
  EXPECT_EQ(contents(store), before);
}

TEST_F(FrameStoreTest, LayoutCommitsTheOpenArena) {
  FrameStore store(capture(), 4);
  // Three short records stay far below the default threshold, so nothing is committed until
  // `layout` seals the arena.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.append_serialized(record(i)));
  EXPECT_EQ(store.committed(), 0u);
  auto layout = store.layout();
  ASSERT_TRUE(layout);
  EXPECT_EQ(store.committed(), 3u);
  EXPECT_EQ(layout->thread_token, 4u);
  ASSERT_EQ(layout->spans.size(), 1u);
  EXPECT_EQ(layout->spans[0].chunk_sequence, 0u);
  EXPECT_EQ(layout->spans[0].offset(), 0u);
  EXPECT_EQ(layout->spans[0].count(), 3u);
}

TEST_F(FrameStoreTest, AppendEncodedCutsBackARefusedRecord) {
  FrameStore store(capture(), 1);
  ASSERT_TRUE(store.append_serialized(record(0)));
  Appended appended;
  auto refused = store.append_encoded(
      [](Bytes& buffer) {
        buffer.push_back('z');
        return false;
      },
      appended);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  auto ok = store.append_serialized(record(1));
  ASSERT_TRUE(ok);
  // The refused record took no index, so the next one is record 1, and the contents hold no stray
  // 'z'.
  EXPECT_EQ(ok->index, 1u);
  EXPECT_EQ(contents(store), expected({{0, 2}}));
}

TEST_F(FrameStoreTest, ReadsBackFromTheSnapshotFile) {
  // Not kept in memory: a writer thread streams each committed chunk into the snapshot file.
  auto c = capture(false);
  FrameStore store = filled(c, 40);
  // Commits the open arena, so each of the 40 records lies in a chunk the writer will store.
  ASSERT_TRUE(store.seal_and_commit());
  // Wait until the writer has stored every chunk and dropped its memory.
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (const auto& span : store.spans()) all = all && span.chunk->in_file();
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const auto& span : store.spans()) {
    EXPECT_TRUE(span.chunk->in_file());
    EXPECT_FALSE(span.chunk->has_memory());
  }
  // Every record now has to come from the snapshot file.
  EXPECT_EQ(contents(store), expected({{0, 40}}));
}

// Records long enough for two-byte lengths in the chunk's table.
TEST_F(FrameStoreTest, WrittenChunksKeepNoRecordEndsAndAreStillRead) {
  auto c = capture(false);
  FrameStore store(c, 1, 1000);
  std::vector<Bytes> records;
  // Lengths run from 100 to 303 bytes, and with a 1000-byte threshold the 30 records fill several
  // chunks.
  for (uint64_t i = 0; i < 30; ++i) {
    records.push_back(Bytes(100 + i * 7, uint8_t('a' + i % 26)));
    ASSERT_TRUE(store.append_serialized(records.back()));
  }
  ASSERT_TRUE(store.seal_and_commit());
  ASSERT_GT(store.spans().size(), 2u);
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (const auto& span : store.spans()) all = all && !span.chunk->has_memory();
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const auto& span : store.spans()) EXPECT_FALSE(span.chunk->has_memory());
  EXPECT_EQ(contents(store), records);
  // Read out of order, then cut a range spanning chunks out and read both parts.
  Bytes scratch;
  // Reading out of order makes the store fetch the record ends of different chunks in turn, since
  // only the last chunk's ends are kept.
  for (uint64_t i : {29u, 0u, 17u, 3u}) {
    auto len = store.frame_len(i);
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, records[i].size());
  }
  // The cut [5, 25) crosses chunk boundaries, so both stores end up with partial spans of the same
  // chunks.
  auto drained = store.drain(5, 25);
  ASSERT_TRUE(drained) << drained.error().message;
  EXPECT_EQ(drained->bytes(), sum_bytes(std::vector<Bytes>(records.begin() + 5, records.begin() + 25)));
  EXPECT_EQ(contents(*drained), std::vector<Bytes>(records.begin() + 5, records.begin() + 25));
  std::vector<Bytes> kept(records.begin(), records.begin() + 5);
  kept.insert(kept.end(), records.begin() + 25, records.end());
  EXPECT_EQ(contents(store), kept);
}

TEST_F(FrameStoreTest, AWriteOutOfSpaceFailsTheChunkAndTheNextCommitAndGivesTheSpaceBack) {
  // A file-size limit makes the writer's second chunk write fail with EFBIG,
  // which counts as a full disk.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Ignoring SIGXFSZ makes the oversized write fail with EFBIG instead of ending the test process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  auto c = capture(false);
  // With a 3000-byte threshold, each 3000-byte record seals and commits its own chunk at once.
  FrameStore store(c, 1, 3000);
  const Bytes big(3000, 'q');
  ASSERT_TRUE(store.append_serialized(big));  // chunk 0 fits under the limit
  ASSERT_TRUE(store.append_serialized(big));  // chunk 1 does not
  // Waits up to about two seconds for the writer thread to stop after its failed write.
  for (int i = 0; i < 1000 && c->writer_thread_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The limit and the handler are restored before any assertion that could end the test early.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  // The unfinished trace is gone at once: the space is the program's again.
  EXPECT_FALSE(std::filesystem::exists(c->snapshot_path()));
  Bytes scratch;
  // Record 0 had been stored, yet it cannot be read either, since the file is gone.
  EXPECT_FALSE(store.frame(0, scratch));
  auto lost = store.frame(1, scratch);
  ASSERT_FALSE(lost);
  // The chunk's failure carries the writer's system error, reported as a general I/O error.
  EXPECT_EQ(lost.error().kind, IoErrorKind::kOther);
  EXPECT_NE(lost.error().message.find("writing trace snapshot: File too large"), std::string::npos)
      << lost.error().message;
  EXPECT_NE(lost.error().message.find("removed to give its space back"), std::string::npos);
  EXPECT_EQ(lost.error().message, *store.spans()[1].chunk->failure());

  // The third chunk cannot be committed: the capture refuses with the writer's failure, and the
  // store becomes failed.
  auto next = store.append_serialized(big);
  ASSERT_FALSE(next);
  // Every later error names the writer's real cause.
  EXPECT_EQ(next.error().message, "trace writer failed: " + lost.error().message);
  EXPECT_TRUE(store.failed());
  // A failed store refuses even a tiny record up front, prefixing its saved failure.
  EXPECT_EQ(store.append_serialized(record(0)).error().message, "frame store writer failed: " + next.error().message);
}

}  // namespace
}  // namespace vexa::container
