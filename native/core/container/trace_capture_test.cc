/*
 * Exercises trace captures end to end: records appended through frame stores and values published
 * on the capture stream to a snapshot file through a writer thread, and `finish` renames it into
 * `raw/`. The tests compare a streamed trace with one built from kept-in-memory chunks and check
 * file modes, disk and page-cache use, and the resident budget and circuit breaker of
 * `WriterRuntime`. They also cover a capture used in a forked child, writers pausing around a
 * fork, and a dropped capture. Each test has its own temporary directory, and a `Gate` installed
 * as `before_writer_command` stalls the writer wherever a test needs a slow or stuck writer.
 */
#include "core/container/trace_capture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "core/container/container_bytes.h"
#include "core/container/container_test_support.h"
#include "core/container/fork_aware_mutex.h"
#include "core/container/writer_circuit.h"
#include "core/container/writer_fork_pause.h"
#include "core/container/frame_store.h"
#include "core/msgpack/reader.h"

namespace vexa::container {
namespace {

using testing::parse_container;
using testing::thread_frames;
using namespace std::chrono_literals;

// Reads the whole file; a file that cannot be opened gives empty bytes, which the container parser
// then rejects.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// With `size` 0 the length is 1 + i % 50, and the fill byte is i * 7. The first eight bytes (or
// fewer) hold `i` little-endian, so records differ. For example, record(3) is 4 bytes 03 00 00 00,
// and record(1) is the 2 bytes 01 00.
Bytes record(uint64_t i, size_t size = 0) {
  Bytes b(size ? size : 1 + i % 50, uint8_t(i * 7));
  for (size_t k = 0; k < 8 && k < b.size(); ++k) b[k] = uint8_t(i >> (8 * k));
  return b;
}

// A standalone MessagePack string of `n` copies of `c`, the form `publish_value` expects.
Bytes str_value(char c, size_t n) {
  Bytes b;
  msgpack::write_str(b, std::string(n, c));
  return b;
}

// A gate that a stalled writer waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  std::atomic<int> passed{0};
  std::atomic<int> arrived{0};
  // `arrived` counts before blocking, so a test can see that the writer has reached the gate while
  // it is closed. `passed` counts only the commands let through.
  void wait() {
    ++arrived;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return !closed; });
    ++passed;
  }
  // `set(true)` makes later waiters block; `set(false)` wakes every blocked waiter.
  void set(bool c) {
    std::lock_guard lock(mutex);
    closed = c;
    cv.notify_all();
  }
};

class TraceCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel runs and tests apart. Any leftover from an earlier
    // run is removed first, so `raw_files` sees only this test's output.
    dir_ = std::filesystem::temp_directory_path() /
           ("vexa-capture-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // This file is never created; only its directory matters, since containers go to
  // `<dir>/raw/<id>.vexa`.
  std::string base() const { return (dir_ / "db.sqlite").string(); }
  std::vector<std::filesystem::path> raw_files() const {
    std::vector<std::filesystem::path> out;
    // Without a `raw` directory nothing has been written yet.
    if (!std::filesystem::exists(dir_ / "raw")) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "raw")) out.push_back(e.path());
    return out;
  }

  static void wait_for_writer_exit(TraceCapture& c) {
    // Polls for about five seconds, at 1 ms steps, before failing.
    for (int i = 0; i < 5000 && c.writer_thread_alive(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(c.writer_thread_alive());
  }

  std::filesystem::path dir_;
};

TEST_F(TraceCaptureTest, NoFileUntilFinishThenAMinimalContainer) {
  auto c = TraceCapture::for_trace(base(), "trc_min", 3.0);
  EXPECT_EQ(c->final_path(), (dir_ / "raw" / "trc_min.vexa").string());
  // No chunk or value has been committed, so no writer has started and nothing exists on disk.
  EXPECT_TRUE(raw_files().empty());
  const Bytes metadata = {0x80};
  ASSERT_TRUE(c->finish({}, metadata, {}));
  ASSERT_EQ(raw_files(), std::vector<std::filesystem::path>{dir_ / "raw" / "trc_min.vexa"});  // no .tmp left
  auto parsed = parse_container(read_file(c->final_path()));
  ASSERT_EQ(parsed.error, "");
  // A container with no threads and no values holds just two records, of kinds 3 and 4 in that
  // order.
  ASSERT_EQ(parsed.records.size(), 2u);
  EXPECT_EQ(parsed.records[0].kind, 3);
  EXPECT_EQ(parsed.records[1].kind, 4);
  // `finish` closes the capture, so a second call fails with the closed error.
  EXPECT_EQ(c->finish({}, metadata, {}).error().message, "trace writer closed");
}

// Traces hold the program's values: the directories the writer creates, its
// snapshot file and the finished container are the user's alone, whatever
// the umask allows others.
TEST_F(TraceCaptureTest, FilesAndDirectoriesArePrivate) {
  // With a zero umask, any restriction on the modes must come from the code itself.
  const mode_t old_mask = ::umask(0);
  const std::string nested = (dir_ / "new" / "db.sqlite").string();
  auto c = TraceCapture::for_trace(nested, "trc_private", 1.0);
  // Publishing a value starts the writer. The writer creates the missing `new` and `new/raw`
  // directories and the snapshot file, the only entry in `raw` at this point.
  ASSERT_TRUE(c->publish_value(0, std::make_shared<const Bytes>(str_value('s', 10))));
  struct stat info {};
  std::filesystem::path snapshot;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "new" / "raw")) snapshot = e.path();
  ASSERT_EQ(::stat(snapshot.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << snapshot;
  for (const auto& directory : {dir_ / "new", dir_ / "new" / "raw"}) {
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << directory;
  }
  ASSERT_TRUE(c->finish({}, Bytes{0x80}, {}));
  ::umask(old_mask);
  // The rename keeps the snapshot's 0600 mode on the finished container.
  ASSERT_EQ(::stat(c->final_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TraceCaptureTest, StreamedTraceMatchesTheInMemoryBuild) {
  auto c = TraceCapture::for_trace(base(), "trc_stream", 5.0);
  FrameStore a(c, 1, 1000), b(c, 2, 1000);
  // Records with i % 3 != 0 go to `a` (200 of them) and multiples of 3 go to `b` (100).
  for (uint64_t i = 0; i < 300; ++i) ASSERT_TRUE((i % 3 ? a : b).append_serialized(record(i)));
  const Bytes v0 = str_value('x', 5000), v1 = str_value('y', 4100);
  ASSERT_TRUE(c->publish_value(0, std::make_shared<const Bytes>(v0)));
  ASSERT_TRUE(c->publish_value(1, std::make_shared<const Bytes>(v1)));
  // A second publish of id 0 writes nothing, and the id is listed once.
  ASSERT_TRUE(c->publish_value(0, std::make_shared<const Bytes>(v0)));  // written once
  EXPECT_EQ(c->published_value_ids(), (std::vector<uint32_t>{0, 1}));

  // The same records built in memory, for comparison.
  auto memory = TraceCapture::for_trace(base(), "trc_mem", 5.0);
  // Switched before any store writes, so every chunk of this capture stays in its handle's memory
  // for `build_container_bytes`.
  memory->keep_in_memory();
  FrameStore ma(memory, 1, 1000), mb(memory, 2, 1000);
  for (uint64_t i = 0; i < 300; ++i) ASSERT_TRUE((i % 3 ? ma : mb).append_serialized(record(i)));

  std::vector<ThreadLayout> layouts{*a.layout(), *b.layout()};
  // Each thread record pairs a thread id with a one-character MessagePack fixstr (0xa1 followed by
  // the character).
  std::vector<ThreadRecord> threads{{1, {0xa1, 'a'}}, {2, {0xa1, 'b'}}};
  ASSERT_TRUE(c->finish(threads, {0x80}, layouts));
  auto streamed = parse_container(read_file(c->final_path()));
  ASSERT_EQ(streamed.error, "");

  const NamedStore stores[] = {{"native_1", &ma}, {"native_2", &mb}};
  const PublishedValue values[] = {{0, v0}, {1, v1}};
  // The token map ties each store name to the thread id that the streamed layouts use.
  auto built = build_container_bytes("trc_mem", 5.0, stores, {{"native_1", 1}, {"native_2", 2}}, values, threads,
                                     Bytes{0x80});
  ASSERT_TRUE(built);
  auto in_memory = parse_container(*built);
  ASSERT_EQ(in_memory.error, "");

  for (const auto* parsed : {&streamed, &in_memory}) {
    EXPECT_EQ(thread_frames(*parsed, 1), thread_frames(in_memory, 1));
    EXPECT_EQ(thread_frames(*parsed, 2).size(), 100u);
    int value_records = 0;
    // Three publishes but two distinct ids, so each container holds exactly two kind 5 records.
    for (const auto& r : parsed->records) value_records += r.kind == 5;
    EXPECT_EQ(value_records, 2);
  }
  EXPECT_EQ(thread_frames(streamed, 2), thread_frames(in_memory, 2));
  std::vector<Bytes> want;
  for (uint64_t i = 0; i < 300; i += 3) want.push_back(record(i));
  // Thread 2 holds records 0, 3, …, 297, in append order.
  EXPECT_EQ(thread_frames(streamed, 2), want);

  // The index's spans name chunks that hold exactly the thread's frames.
  auto index = msgpack::decode(streamed.records.back().payload);
  ASSERT_TRUE(index);
  // The index is the last record. Its first `threads` entry lists the spans, and element 2 of each
  // span is its frame count.
  const auto& spans = *index->find("threads")->as_map()->at(0).second.as_array();
  uint64_t frames = 0;
  for (const auto& span : spans) {
    uint64_t count;
    ASSERT_TRUE(span.as_array()->at(2).as_uint(count));
    frames += count;
  }
  // 200 is the frame count of store `a`, so the spans add up to that thread's frames with none
  // missing or doubled.
  EXPECT_EQ(frames, 200u);
  // Reading back through the stores still works after the rename (read handle kept open).
  Bytes scratch;
  auto f = a.frame(0, scratch);
  ASSERT_TRUE(f);
  // Frame 0 of `a` is record(1), since i = 0 went to `b`.
  EXPECT_EQ(Bytes(f->begin(), f->end()), record(1));
}

TEST_F(TraceCaptureTest, MissingThreadTokenFailsTheBuild) {
  auto c = TraceCapture::for_trace(base(), "trc_tok", 1.0);
  c->keep_in_memory();
  FrameStore s(c, 1);
  ASSERT_TRUE(s.append_serialized(record(1)));
  const NamedStore stores[] = {{"native_9", &s}};
  // An empty token map leaves `native_9` unmatched, and the build fails before producing bytes.
  auto built = build_container_bytes("trc_tok", 1.0, stores, {}, {}, {}, Bytes{0x80});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, IoErrorKind::kInvalidInput);
  EXPECT_EQ(built.error().message, "missing v3 thread token for native_9");
}

TEST(WriterRuntime, BudgetAndCircuit) {
  auto runtime = WriterRuntime::create({.stall_timeout = 100ms, .resident_budget = 1000});
  // A reservation larger than the whole budget is still granted when nothing else is reserved, so
  // one oversized chunk cannot stall forever.
  auto big = runtime->reserve(5000);  // larger than the budget, but nothing else is reserved
  ASSERT_TRUE(big);
  // 5256 = 5000 + 256, so each reservation is charged 256 bytes beyond its size.
  EXPECT_EQ(runtime->reserved_bytes(), 5256u);
  {
    // Released by another thread while we wait: no timeout.
    std::thread releaser([&] {
      std::this_thread::sleep_for(30ms);
      big->release();
    });
    auto small = runtime->reserve(10);
    releaser.join();
    ASSERT_TRUE(small);
    // After `big` is released only `small` remains: 10 + 256 = 266.
    EXPECT_EQ(runtime->reserved_bytes(), 266u);
    auto blocked_start = std::chrono::steady_clock::now();
    // 900 + 256 = 1156, and 266 + 1156 = 1422 exceeds 1000. No release comes, so the call waits
    // the full 100 ms stall timeout and then fails.
    auto blocked = runtime->reserve(900);  // 266 + 1156 > 1000 and nobody makes progress
    EXPECT_GE(std::chrono::steady_clock::now() - blocked_start, 100ms);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, IoErrorKind::kTimedOut);
    EXPECT_EQ(blocked.error().message, kResidentQueueStalled);
  }
  // The stall opens this runtime's circuit.
  EXPECT_TRUE(runtime->circuit_open());
  EXPECT_FALSE(::vexa::writer_circuit_open());  // only the process's own runtime sets the module flag
  // An open circuit refuses even a one-byte reservation without waiting.
  EXPECT_FALSE(runtime->reserve(1));    // fails at once from now on
  EXPECT_EQ(runtime->reserved_bytes(), 0u);
}

TEST_F(TraceCaptureTest, StalledWriterOpensTheCircuitAndLeavesAReadablePrefix) {
  auto gate = std::make_shared<Gate>();
  // Every writer command first passes the gate, and the 200 ms stall timeout bounds how long an
  // append waits for budget.
  auto runtime = WriterRuntime::create({.stall_timeout = 200ms,
                                        .resident_budget = 64 * 1024,
                                        .before_writer_command = [gate] { gate->wait(); }});
  auto c = TraceCapture::for_trace(base(), "trc_stall", 1.0, runtime);
  FrameStore store(c, 1, 8 * 1024);
  const Bytes payload(1024, 'r');
  // Let the first chunks through, then stall the writer.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(store.append_serialized(payload));
  // The gate stays open until two writer commands have passed, so the file gets at least two whole
  // records; after that, the gate closes.
  for (int i = 0; i < 5000 && gate->passed < 2; ++i) std::this_thread::sleep_for(1ms);
  gate->set(true);
  IoError error;
  // With the writer blocked, queued chunks fill the 64 KiB budget. An append then waits out the
  // stall timeout, the circuit opens and the capture is abandoned.
  for (int i = 0; i < 200; ++i) {
    auto appended = store.append_serialized(payload);
    if (!appended) {
      error = appended.error();
      break;
    }
  }
  EXPECT_EQ(error.kind, IoErrorKind::kTimedOut);
  // Abandoning keeps the snapshot file and reports it as the recovered prefix, whose path the
  // error message names.
  ASSERT_TRUE(c->recovered_prefix_path());
  EXPECT_EQ(error.message,
            "Vexa trace writer circuit breaker opened; the capture was abandoned and a recovered prefix is available "
            "at " + *c->recovered_prefix_path() + ". Tracing is disabled until process restart");
  EXPECT_TRUE(runtime->circuit_open());
  EXPECT_TRUE(store.failed());
  // After abandonment, `finish` reports the circuit's timeout instead of completing.
  EXPECT_EQ(c->finish({}, {0x80}, {}).error().kind, IoErrorKind::kTimedOut);
  // Reopening the gate lets the detached writer drain its queue and exit, so the prefix file is
  // settled before it is read.
  gate->set(false);
  wait_for_writer_exit(*c);

  // The prefix has a header and whole records but no index or footer, so the parser is told not to
  // expect a footer.
  auto prefix = parse_container(read_file(*c->recovered_prefix_path()), /*expect_footer=*/false);
  ASSERT_EQ(prefix.error, "");
  ASSERT_GE(prefix.records.size(), 2u);
  // Only chunk records of kind 1 reached the prefix, each frame intact.
  for (const auto& r : prefix.records) EXPECT_EQ(r.kind, 1);
  for (const auto& f : thread_frames(prefix, 1)) EXPECT_EQ(f, payload);
}

// Space is reserved ahead of the writes of a long trace; finishing gives back
// what the trace did not use, and the bytes are those written.
TEST_F(TraceCaptureTest, AFinishedTraceKeepsNoSpacePastItsEnd) {
  auto c = TraceCapture::for_trace(base(), "trc_long", 1.0);
  FrameStore store(c, 1, 64 * 1024);
  Bytes payload(1000, 'p');
  // 6000 records of 1000 bytes, about 6 MB, each tagged with its index in the first four bytes.
  for (uint32_t i = 0; i < 6000; ++i) {
    std::memcpy(payload.data(), &i, sizeof i);
    ASSERT_TRUE(store.append_serialized(payload));
  }
  ASSERT_TRUE(c->finish({}, {0x80}, {*store.layout()}));
  struct stat st{};
  ASSERT_EQ(::stat(c->final_path().c_str(), &st), 0);
  EXPECT_GT(st.st_size, 6'000'000);
  // Allocated blocks may exceed the file size by at most 64 KiB, so space reserved ahead of the
  // writes was given back at the end.
  EXPECT_LE(uint64_t(st.st_blocks) * 512, uint64_t(st.st_size) + 64 * 1024);

  auto parsed = parse_container(read_file(c->final_path()));
  ASSERT_EQ(parsed.error, "");
  const auto frames = thread_frames(parsed, 1);
  ASSERT_EQ(frames.size(), 6000u);
  // Samples every 997th record, which covers the start and spans many chunks.
  for (uint32_t i = 0; i < 6000; i += 997) {
    std::memcpy(payload.data(), &i, sizeof i);
    EXPECT_EQ(frames[i], payload);
  }
}

// Pages of `path` in the page cache, for each MiB of the file.
std::vector<size_t> cached_pages_per_mib(const std::string& path) {
  // Any failure returns an empty vector, which fails the caller's size check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  ::fstat(fd, &st);
  const size_t size = size_t(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return {};
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  // `mincore` fills one byte per page, and its low bit marks a resident page.
  std::vector<unsigned char> resident((size + page - 1) / page);
  const bool ok = ::mincore(map, size, resident.data()) == 0;
  ::munmap(map, size);
  if (!ok) return {};
  std::vector<size_t> per_mib((size + (1 << 20) - 1) >> 20);
  // Page i starts at byte i * page, so shifting by 20 gives its MiB bucket.
  for (size_t i = 0; i < resident.size(); ++i) per_mib[(i * page) >> 20] += resident[i] & 1;
  return per_mib;
}

TEST_F(TraceCaptureTest, ALongTraceLeavesThePageCacheOnceWrittenAndAShortOneStays) {
  struct statfs fs{};
  ASSERT_EQ(::statfs(dir_.c_str(), &fs), 0);
  // On tmpfs the page cache is the storage itself, so pages never leave it.
  if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "a tmpfs file lives in the page cache";

  auto long_trace = TraceCapture::for_trace(base(), "trc_long", 1.0);
  auto short_trace = TraceCapture::for_trace(base(), "trc_short", 1.0);
  FrameStore long_store(long_trace, 1, 256 * 1024);
  FrameStore short_store(short_trace, 1, 256 * 1024);
  Bytes payload(4000, 'p');
  // 12,000 × 4000 = 48,000,000 bytes, about 45.8 MiB, so the file spans 46 one-MiB buckets.
  for (uint32_t i = 0; i < 12'000; ++i) {  // 48 MB
    std::memcpy(payload.data(), &i, sizeof i);
    ASSERT_TRUE(long_store.append_serialized(payload));
    if (i < 1000) {
      ASSERT_TRUE(short_store.append_serialized(payload));
    }
  }
  ASSERT_TRUE(long_trace->finish({}, {0x80}, {*long_store.layout()}));
  ASSERT_TRUE(short_trace->finish({}, {0x80}, {*short_store.layout()}));

  // Every complete 8 MiB window of the long trace has left the cache; the
  // rest, just written, is still there, as is all of the short trace.
  const auto long_pages = cached_pages_per_mib(long_trace->final_path());
  ASSERT_EQ(long_pages.size(), 46u);
  // MiB 0 to 39 are five whole 8 MiB windows, all dropped. The last partial window, from MiB 40
  // on, is still cached.
  for (size_t mib = 0; mib < 40; ++mib) {
    EXPECT_EQ(long_pages[mib], 0u) << "MiB " << mib;
  }
  EXPECT_GT(long_pages[40], 0u);
  EXPECT_GT(long_pages[45], 0u);
  // The short trace, about 4 MB, never fills a window, so all of it stays cached.
  for (size_t cached : cached_pages_per_mib(short_trace->final_path())) {
    EXPECT_GT(cached, 0u);
  }

  // It reads back whole.
  auto parsed = parse_container(read_file(long_trace->final_path()));
  ASSERT_EQ(parsed.error, "");
  const auto frames = thread_frames(parsed, 1);
  ASSERT_EQ(frames.size(), 12'000u);
  for (uint32_t i = 0; i < 12'000; i += 997) {
    std::memcpy(payload.data(), &i, sizeof i);
    EXPECT_EQ(frames[i], payload);
  }
}

TEST_F(TraceCaptureTest, ForkedChildKeepsChunksInMemoryAndLeavesTheParentFileAlone) {
  auto c = TraceCapture::for_trace(base(), "trc_fork", 1.0);
  FrameStore store(c, 1, 100);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store.append_serialized(record(i, 40)));
  // Waits until the newest span's chunk is in the file, so the snapshot read next holds the
  // parent's 50 records.
  for (int i = 0; i < 5000 && !store.spans().back().chunk->in_file(); ++i) std::this_thread::sleep_for(1ms);
  const Bytes before = read_file(c->snapshot_path());
  ASSERT_FALSE(before.empty());

  ForkAwareMutex mutex;
  // Locked in the parent and never unlocked before the forks, so the child starts with a copy of a
  // lock whose holder it lacks.
  auto held = mutex.for_this_process();
  held->lock();  // held across the fork, as if by a thread that the child will not have

  const auto in_child = [](const std::function<int()>& body) {
    // `_Exit` leaves the child without running destructors or exit handlers that would touch the
    // parent's state. A failed fork or wait, or an abnormal exit, gives -1.
    const pid_t pid = fork();
    if (pid == 0) std::_Exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  // A child that finishes straight away: the writer belongs to the parent.
  EXPECT_EQ(in_child([&] {
              auto finished = c->finish({}, {0x80}, {});
              return !finished && finished.error().message == "trace writer cannot be finished in a forked child"
                         ? 0
                         : 1;
            }),
            0);
  // A child that records: its chunks stay in memory.
  EXPECT_EQ(in_child([&] {
              // Each failed check sets its own bit, so a nonzero exit status names every check
              // that failed.
              int code = 0;
              // In the child, `for_this_process` yields a mutex that is not held, despite the
              // parent's lock.
              if (!mutex.for_this_process()->try_lock()) code |= 1;
              for (int i = 50; i < 80; ++i) {
                // The first commit in the child notices the process change and switches the
                // capture to keep-in-memory.
                if (!store.append_serialized(record(i, 40))) code |= 2;
              }
              if (!c->keeps_in_memory()) code |= 4;
              const auto& last = store.spans().back().chunk;
              if (last->in_file() || !last->has_memory()) code |= 8;
              Bytes scratch;
              // Frames 0–49 come from chunks the parent wrote to the file; frames 50–79 come from
              // the child's memory.
              for (uint64_t i = 0; i < 80; ++i) {  // the parent's chunks from the file, the child's from memory
                auto f = store.frame(i, scratch);
                if (!f || Bytes(f->begin(), f->end()) != record(i, 40)) code |= 16;
              }
              return code;
            }),
            0);
  held->unlock();
  // The child wrote nothing to the parent's snapshot.
  EXPECT_EQ(read_file(c->snapshot_path()), before);
  // The child's switch to keep-in-memory does not carry over to the parent.
  EXPECT_FALSE(c->keeps_in_memory());
  ASSERT_TRUE(c->finish({}, {0x80}, {*store.layout()}));
  auto parsed = parse_container(read_file(c->final_path()));
  ASSERT_EQ(parsed.error, "");
  // The parent's container holds its own 50 frames only.
  EXPECT_EQ(thread_frames(parsed, 1).size(), 50u);
}

// The process's threads, from /proc (what the interpreter counts at a fork).
int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The count follows the 8-character "Threads:" prefix; -1 if no such line exists.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A thread that has been joined can still be counted for a moment while the
// kernel finishes its exit. The count once it reaches `expected`, or the last
// one read within a second.
int thread_count_reaching(int expected) {
  int count = thread_count();
  // At most about a second of 1 ms polls.
  for (int i = 0; i < 1000 && count != expected; ++i) {
    std::this_thread::sleep_for(1ms);
    count = thread_count();
  }
  return count;
}

// The count once it has held still for 20 ms (threads of earlier tests gone).
int settled_thread_count() {
  int count = thread_count();
  // Returns once 20 consecutive reads, 1 ms apart, agree.
  for (int still = 0; still < 20;) {
    std::this_thread::sleep_for(1ms);
    const int now = thread_count();
    still = now == count ? still + 1 : 0;
    count = now;
  }
  return count;
}

TEST_F(TraceCaptureTest, WritersPauseAroundAForkAndCarryOnWhereTheyStopped) {
  auto c = TraceCapture::for_trace(base(), "trc_pause", 1.0);
  FrameStore store(c, 1, 100);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store.append_serialized(record(i, 40)));
  // The count includes the writer thread, started by the appends above.
  const int running = settled_thread_count();

  writer_fork_pause::pause_all();
  // Pauses nest; the count must return to zero before the writers resume.
  writer_fork_pause::pause_all();  // two forks at once: the writers resume after both
  // A paused writer's thread exits, so one thread fewer runs.
  EXPECT_EQ(thread_count_reaching(running - 1), running - 1);
  // Chunks sealed while paused (by another thread, as in a program) queue up.
  std::thread([&] {
    // The appends succeed while the writer is paused; their chunks wait in its queue.
    for (int i = 50; i < 120; ++i) ASSERT_TRUE(store.append_serialized(record(i, 40)));
  }).join();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's registry is its own and empty: nothing to resume, nothing held.
    writer_fork_pause::resume_all();
    writer_fork_pause::pause_all();
    writer_fork_pause::resume_all();
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // One pause is still outstanding, so the writer stays stopped.
  writer_fork_pause::resume_all();
  EXPECT_EQ(thread_count_reaching(running - 1), running - 1);
  writer_fork_pause::resume_all();
  // The last resume starts a writer thread again.
  EXPECT_EQ(thread_count_reaching(running), running);
  writer_fork_pause::resume_all();  // unmatched: nothing

  for (int i = 120; i < 150; ++i) ASSERT_TRUE(store.append_serialized(record(i, 40)));
  // The writer picked up the chunks queued during the pause, so all 150 records appear in order.
  ASSERT_TRUE(c->finish({}, {0x80}, {*store.layout()}));
  auto parsed = parse_container(read_file(c->final_path()));
  ASSERT_EQ(parsed.error, "");
  std::vector<Bytes> want;
  for (int i = 0; i < 150; ++i) want.push_back(record(i, 40));
  EXPECT_EQ(thread_frames(parsed, 1), want);
}

TEST_F(TraceCaptureTest, AWriterStuckInItsCommandIsNotWaitedForByAFork) {
  auto gate = std::make_shared<Gate>();
  auto runtime = WriterRuntime::create({.before_writer_command = [gate] { gate->wait(); }});
  auto c = TraceCapture::for_trace(base(), "trc_pause_stuck", 1.0, runtime);
  FrameStore store(c, 1, 100);
  // Closed before the first chunk, so the writer's first command blocks inside its command.
  gate->set(true);  // the writer's next command blocks
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.append_serialized(record(i, 40)));
  // Waits until the writer has reached the gate.
  for (int i = 0; i < 5000 && gate->arrived == 0; ++i) std::this_thread::sleep_for(1ms);
  const int running = settled_thread_count();
  const auto started = std::chrono::steady_clock::now();
  writer_fork_pause::pause_all();
  // `pause_all` gives up on the stuck writer after `kForkPauseWait` (2 s of slack allowed) instead
  // of blocking the fork.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kForkPauseWait + 2s);
  // The writer it gave up on keeps its thread.
  EXPECT_EQ(thread_count_reaching(running), running);  // given up on: the writer goes on
  writer_fork_pause::resume_all();
  // Once released, the writer completes every command, so `finish` yields all 10 frames.
  gate->set(false);
  ASSERT_TRUE(c->finish({}, {0x80}, {*store.layout()}));
  auto parsed = parse_container(read_file(c->final_path()));
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(thread_frames(parsed, 1).size(), 10u);
}

TEST_F(TraceCaptureTest, AWriterFinishingWhilePausedWaitsForTheResume) {
  auto c = TraceCapture::for_trace(base(), "trc_pause_finish", 1.0);
  FrameStore store(c, 1, 100);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(store.append_serialized(record(i, 40)));
  writer_fork_pause::pause_all();
  std::atomic<bool> finished{false};
  // `finish` runs on another thread, because it blocks until the paused writer handles it.
  std::thread saver([&] {
    EXPECT_TRUE(c->finish({}, {0x80}, {*store.layout()}));
    finished = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(finished);  // the finish waits in the queue of the paused writer
  // Resuming lets the queued finish run, and the saver thread returns.
  writer_fork_pause::resume_all();
  saver.join();
  auto parsed = parse_container(read_file(c->final_path()));
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(thread_frames(parsed, 1).size(), 30u);
}

TEST_F(TraceCaptureTest, DroppedCaptureRemovesItsSnapshot) {
  std::string snapshot;
  {
    auto c = TraceCapture::for_trace(base(), "trc_drop", 1.0);
    FrameStore store(c, 1, 10);
    // One append commits a chunk and starts the writer, which creates the snapshot.
    ASSERT_TRUE(store.append_serialized(record(1, 20)));
    snapshot = c->snapshot_path();
    EXPECT_TRUE(std::filesystem::exists(snapshot));
  }
  // The store is destroyed first and then the capture, its last owner; the unfinished snapshot
  // goes with it.
  EXPECT_FALSE(std::filesystem::exists(snapshot));
}

// Hundreds of megabytes through the writer: resident memory stays near the
// budget and everything reads back. Slow; runs when VEXA_SLOW_TESTS=1.
TEST_F(TraceCaptureTest, SlowLongTraceStaysWithinTheResidentBudget) {
  if (!std::getenv("VEXA_SLOW_TESTS")) GTEST_SKIP() << "set VEXA_SLOW_TESTS=1 to run";
  // VmHWM is the peak resident set in KiB; 0 if the line is absent.
  const auto rss_peak_kib = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0ull;
  };
  auto c = TraceCapture::for_trace(base(), "trc_long", 1.0);
  FrameStore store(c, 1);
  // 300 × 1024 records of 1 KiB each.
  const uint64_t kRecords = 300 * 1024;  // 300 MiB of 1 KiB records
  const uint64_t peak_before = rss_peak_kib();
  uint64_t max_reserved = 0;
  for (uint64_t i = 0; i < kRecords; ++i) {
    ASSERT_TRUE(store.append_serialized(record(i, 1024)));
    // Sampled every 4096 records, which bounds the cost of the check.
    if (i % 4096 == 0) max_reserved = std::max(max_reserved, c->runtime()->reserved_bytes());
  }
  auto layout = store.layout();
  ASSERT_TRUE(layout);
  // Outstanding reservations never exceed the budget by more than 600 KiB.
  EXPECT_LE(max_reserved, kResidentBudget + 600 * 1024);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (Sanitizers keep freed memory in quarantine; only the plain build measures.)
  const uint64_t growth_mib = (rss_peak_kib() - peak_before) / 1024;
  EXPECT_LT(growth_mib, 64u) << "peak resident memory grew by " << growth_mib << " MiB";
#else
  (void)peak_before;
#endif
  Bytes scratch;
  // Reads back through the store before `finish`, from chunks the writer has already put in the
  // file.
  for (uint64_t i = 0; i < kRecords; i += 997) {
    auto f = store.frame(i, scratch);
    ASSERT_TRUE(f);
    ASSERT_EQ(Bytes(f->begin(), f->end()), record(i, 1024));
  }
  ASSERT_TRUE(c->finish({}, {0x80}, {*layout}));
  // The container holds every payload byte plus framing, index and footer.
  EXPECT_GT(std::filesystem::file_size(c->final_path()), kRecords * 1024);
}

}  // namespace
}  // namespace vexa::container
