/*
 * Keeps one thread's frames as an ordered list of spans over committed chunks, plus an open arena
 * for frames not yet sealed. Sealing hands a chunk to the capture, which returns a handle, and
 * adds a span covering it. Frame numbers are positions along the span list, so inserting, splicing
 * in another store and draining rebuild that list with `slice_spans` and `normalize_spans` instead
 * of moving bytes. Reads binary-search the spans, then find the record through its chunk's ends;
 * once a commit fails, the store keeps the failure and most calls refuse.
 */
#include "core/container/frame_store.h"

#include <algorithm>

#include "core/container/saturating.h"

namespace vexa::container {
namespace {

IoError writer_failed(const std::string& cause) {
  return IoError::broken_pipe(cause.empty() ? "frame store writer failed" : "frame store writer failed: " + cause);
}
IoError invalid_index() { return IoError::invalid_input("invalid frame index"); }
IoError invalid_boundary() { return IoError::invalid_data("invalid frame boundary"); }

}  // namespace

// Drops empty spans, joins a span onto the previous one when it continues the same chunk at the
// next offset and the sum fits 32 bits, then renumbers `start` as a running total. E.g. A offset 0
// count 2 and A offset 2 count 3 become A offset 0 count 5, start 0; returns 5.
uint64_t normalize_spans(std::vector<FrameSpan>& spans) {
  std::vector<FrameSpan> out;
  out.reserve(spans.size());
  for (auto& span : spans) {
    if (span.count == 0) continue;
    if (!out.empty()) {
      FrameSpan& last = out.back();
      if (last.chunk == span.chunk && uint64_t(last.offset) + last.count == span.offset &&
          uint64_t(last.count) + span.count <= UINT32_MAX) {
        last.count += span.count;
        continue;
      }
    }
    out.push_back(std::move(span));
  }
  uint64_t total = 0;
  for (auto& span : out) {
    span.start = total;
    total += span.count;
  }
  spans = std::move(out);
  return total;
}

// Clips each span to frames [from, to), moving its chunk offset by the frames cut from its front,
// then renumbers from 0. E.g. start 10, offset 4, count 6 sliced to [12, 14) becomes offset 6,
// count 2. Expects consistent, ordered starts.
std::vector<FrameSpan> slice_spans(const std::vector<FrameSpan>& spans, uint64_t from, uint64_t to) {
  std::vector<FrameSpan> out;
  for (const auto& span : spans) {
    const uint64_t begin = std::max<uint64_t>(span.start, from);
    const uint64_t end = std::min<uint64_t>(span.start + span.count, to);
    if (begin >= end) continue;
    out.push_back({span.chunk, 0, uint32_t(span.offset + (begin - span.start)), uint32_t(end - begin)});
  }
  normalize_spans(out);
  return out;
}

FrameStore::FrameStore(std::shared_ptr<TraceCapture> capture, uint32_t thread_token, size_t seal_threshold)
    : arena_(std::in_place, thread_token, seal_threshold),
      capture_(std::move(capture)),
      thread_token_(thread_token) {}

IoError FrameStore::append_refused() const {
  if (failed_) return writer_failed(failure_);
  // Without a recorded failure a refused append is a broken invariant: no capture means retired,
  // otherwise the range is detached.
  if (!capture_) fail_invariant("cannot append to a retired frame store");
  fail_invariant("cannot append to a detached frame range");
}

IoResult<Appended> FrameStore::append_serialized(std::span<const uint8_t> record) {
  Appended appended;
  auto written = append_encoded(
      [&](Bytes& buffer) {
        buffer.insert(buffer.end(), record.begin(), record.end());
        return true;
      },
      appended);
  if (!written) return io_fail(std::move(written.error()));
  return appended;
}

IoResult<Appended> FrameStore::append_many(std::vector<Bytes>&& records) {
  std::vector<Bytes> taken = std::move(records);
  // Appends one at a time; a failure stops there and leaves earlier records appended.
  Appended total{len(), len(), 0};
  for (const auto& record : taken) {
    auto appended = append_serialized(record);
    if (!appended) return io_fail(std::move(appended.error()));
    total.bytes = saturating_add(total.bytes, appended->bytes);
  }
  total.next = len();
  return total;
}

IoStatus FrameStore::commit_chunk(const SealedChunk& chunk) {
  if (!capture_) return io_fail(IoError::broken_pipe("frame store retired"));
  auto handle = capture_->commit_chunk(chunk);
  if (!handle) {
    // Recording the cause makes later reads, inserts, drains and layouts refuse with it.
    failed_ = true;
    failure_ = handle.error().message;
    return io_fail(std::move(handle.error()));
  }
  // A span's count is 32 bits and frame numbers must not wrap; this sets failed_ without a cause,
  // so later calls give the plain message.
  if (chunk.count > UINT32_MAX || committed_ > UINT64_MAX - chunk.count) {
    failed_ = true;
    return io_fail(field_width_error());
  }
  spans_.push_back({std::move(*handle), committed_, 0, uint32_t(chunk.count)});
  committed_ += chunk.count;
  return {};
}

IoStatus FrameStore::seal_and_commit() {
  if (!arena_) return {};
  std::optional<SealedChunk> chunk = arena_->seal();
  if (!chunk) return {};
  return commit_chunk(*chunk);
}

IoStatus FrameStore::insert_frame(uint64_t index, std::span<const uint8_t> record) {
  if (failed_) return io_fail(writer_failed(failure_));
  // Seals pending frames first, so every frame is committed and `index` is checked against all of
  // them.
  if (auto s = seal_and_commit(); !s) return s;
  if (index > committed_) return io_fail(invalid_index());
  const uint64_t old_committed = committed_;
  const size_t old_spans = spans_.size();
  // The new frame is sealed alone into its own chunk, giving exactly one new span at the end,
  // which is then moved to `index`.
  if (auto s = append_serialized(record); !s) return io_fail(std::move(s.error()));
  if (auto s = seal_and_commit(); !s) return s;
  if (spans_.size() != old_spans + 1) fail_invariant("one appended frame must produce one span");
  FrameSpan inserted = std::move(spans_.back());
  spans_.pop_back();
  // E.g. five frames in A, insert at 2: A[0,2), new[0,1), A[2,5), starts 0, 2, 3, total 6. With
  // the new span popped, spans_ again covers only old_committed frames.
  std::vector<FrameSpan> rebuilt = slice_spans(spans_, 0, index);
  rebuilt.push_back(std::move(inserted));
  for (auto& span : slice_spans(spans_, index, old_committed)) rebuilt.push_back(std::move(span));
  committed_ = normalize_spans(rebuilt);
  spans_ = std::move(rebuilt);
  // Frames from `index` on moved by one; the name index is made unavailable rather than shifted.
  name_index_.make_unavailable();
  return {};
}

IoStatus FrameStore::insert_store(uint64_t index, FrameStore&& other) {
  if (failed_ || other.failed_) return io_fail(writer_failed(failed_ ? failure_ : other.failure_));
  if (auto s = seal_and_commit(); !s) return s;
  if (auto s = other.seal_and_commit(); !s) return s;
  // Chunk handles come from one capture, so both stores must share it; all checks finish before
  // anything changes.
  if (!capture_ || capture_ != other.capture_ || index > committed_) {
    return io_fail(IoError::invalid_input("incompatible frame range insertion"));
  }
  TraceNameIndex names = std::move(other.name_index_);
  // Own names from `index` on move up by the other's frame count, the other's move up by `index`,
  // then both merge.
  name_index_.shift_from(index, other.committed_);
  names.shift_from(0, index);
  name_index_.merge(std::move(names));
  bytes_ = saturating_add(bytes_, other.bytes_);
  std::vector<FrameSpan> rebuilt = slice_spans(spans_, 0, index);
  for (auto& span : other.spans_) rebuilt.push_back(std::move(span));
  for (auto& span : slice_spans(spans_, index, committed_)) rebuilt.push_back(std::move(span));
  committed_ = normalize_spans(rebuilt);
  spans_ = std::move(rebuilt);
  other = FrameStore();
  return {};
}

IoResult<FrameStore> FrameStore::drain(uint64_t first, uint64_t end) {
  if (failed_) return io_fail(writer_failed(failure_));
  if (auto s = seal_and_commit(); !s) return io_fail(std::move(s.error()));
  if (first > end || end > committed_) return io_fail(IoError::invalid_input("invalid frame range"));
  std::vector<FrameSpan> drained = slice_spans(spans_, first, end);
  uint64_t drained_bytes = 0;
  // Validates and sums the drained bytes before changing anything, so a bad range leaves the store
  // intact. E.g. offset 2, count 3 over ends {4, 9, 12, 20, 25}: 25 − 9 = 16 bytes.
  for (const auto& span : drained) {
    auto loaded = ends_of(span.chunk);
    if (!loaded) return io_fail(std::move(loaded.error()));
    const Ends& ends = **loaded;
    const uint64_t last = uint64_t(span.offset) + span.count;
    if (last > ends.size()) return io_fail(invalid_index());
    uint64_t previous = span.offset == 0 ? 0 : ends[span.offset - 1];
    for (uint64_t i = span.offset; i < last; ++i) {
      if (ends[i] < previous) return io_fail(invalid_boundary());
      previous = ends[i];
    }
    const uint64_t length = previous - (span.offset == 0 ? 0 : ends[span.offset - 1]);
    if (drained_bytes > UINT64_MAX - length) return io_fail(field_width_error());
    drained_bytes += length;
  }
  if (!capture_) fail_invariant("cannot detach from a retired frame store");

  std::vector<FrameSpan> kept = slice_spans(spans_, 0, first);
  for (auto& span : slice_spans(spans_, end, committed_)) kept.push_back(std::move(span));
  committed_ = normalize_spans(kept);
  spans_ = std::move(kept);
  bytes_ = bytes_ >= drained_bytes ? bytes_ - drained_bytes : 0;

  FrameStore out;
  out.name_index_ = name_index_.split(first, end);
  // The drained spans are already sliced, so this only yields their total.
  out.committed_ = normalize_spans(drained);
  out.spans_ = std::move(drained);
  out.capture_ = capture_;
  out.bytes_ = drained_bytes;
  out.thread_token_ = thread_token_;
  return out;
}

IoResult<ThreadLayout> FrameStore::layout() {
  if (failed_) return io_fail(writer_failed(failure_));
  if (auto s = seal_and_commit(); !s) return io_fail(std::move(s.error()));
  ThreadLayout layout{thread_token_, {}};
  layout.spans.reserve(spans_.size());
  for (const auto& span : spans_) {
    // Sealing first puts every frame in a span, each stored as chunk sequence, offset and count.
    layout.spans.push_back(LayoutSpan::make(span.chunk->sequence(), span.offset, span.count));
  }
  return layout;
}

IoResult<FrameStore::Located> FrameStore::locate(uint64_t index) const {
  // The span before the first one starting after `index` holds the frame; needs spans_ sorted by
  // start.
  auto it = std::upper_bound(spans_.begin(), spans_.end(), index,
                             [](uint64_t i, const FrameSpan& span) { return i < span.start; });
  if (it == spans_.begin()) return io_fail(invalid_index());
  const FrameSpan& span = *(it - 1);
  // E.g. starts 0 and 5, second span at offset 3, index 7: i = 3 + 2 = 5, bytes [ends[4],
  // ends[5]).
  const uint64_t i = uint64_t(span.offset) + (index - span.start);
  auto loaded = ends_of(span.chunk);
  if (!loaded) return io_fail(std::move(loaded.error()));
  const Ends& ends = **loaded;
  if (index - span.start >= span.count || i >= ends.size()) return io_fail(invalid_index());
  const uint64_t start = i == 0 ? 0 : ends[i - 1];
  if (ends[i] < start) return io_fail(invalid_boundary());
  return Located{span.chunk.get(), start, ends[i]};
}

IoResult<std::shared_ptr<const Ends>> FrameStore::ends_of(const std::shared_ptr<ChunkHandle>& chunk) const {
  // A one-chunk cache keyed by handle identity, so consecutive reads in one chunk skip reloading
  // its ends.
  if (ends_chunk_ == chunk && ends_) return ends_;
  auto loaded = chunk->ends();
  if (!loaded) return io_fail(std::move(loaded.error()));
  ends_chunk_ = chunk;
  ends_ = *loaded;
  return ends_;
}

IoResult<uint64_t> FrameStore::frame_len(uint64_t index) const {
  if (failed_) return io_fail(writer_failed(failure_));
  if (index < committed_) {
    auto located = locate(index);
    if (!located) return io_fail(std::move(located.error()));
    return located->end - located->start;
  }
  // Indices past the committed frames are arena records, counted from committed_.
  if (arena_ && index - committed_ < arena_->count()) {
    auto record = arena_->record(index - committed_);
    if (!record) return io_fail(std::move(record.error()));
    return uint64_t(record->size());
  }
  return io_fail(invalid_index());
}

IoResult<std::span<const uint8_t>> FrameStore::frame(uint64_t index, Bytes& scratch) const {
  if (failed_) return io_fail(writer_failed(failure_));
  if (index < committed_) {
    auto located = locate(index);
    if (!located) return io_fail(std::move(located.error()));
    scratch.resize(size_t(located->end - located->start));
    if (auto s = located->chunk->read(located->start, scratch); !s) return io_fail(std::move(s.error()));
    return std::span<const uint8_t>(scratch);
  }
  // An arena frame is a view into its buffer, valid until the next append or seal; scratch is
  // filled only for committed frames.
  if (arena_ && index - committed_ < arena_->count()) return arena_->record(index - committed_);
  return io_fail(invalid_index());
}

}  // namespace vexa::container
