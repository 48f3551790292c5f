// The trace-name observations of a frame store: the labelled records (test
// starts, requests, responses) that can name a trace, kept beside the records
// so that naming at save time needs no decoding.
//
// An index is exact or unavailable. An available one holds at most 64
// observations of total weight at most 65,536 bytes, in ascending record
// index; anything that would break those limits makes it unavailable, and it
// stays so. The frame store moves, splits and shifts it with its records.
//
// Thread safety: a plain value, owned by its store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vexa::container {

struct TestObservation {
  std::string name;
  std::optional<std::string> test_class;
  bool operator==(const TestObservation&) const = default;
};
struct RequestObservation {
  std::string method;
  std::string path;
  bool operator==(const RequestObservation&) const = default;
};
struct ResponseObservation {
  std::string status;  // decimal text
  bool operator==(const ResponseObservation&) const = default;
};

struct TraceNameObservation {
  uint64_t record_index = 0;
  std::variant<TestObservation, RequestObservation, ResponseObservation> kind;

  // Byte length of its texts.
  uint64_t weight() const;
  bool operator==(const TraceNameObservation&) const = default;
};

class TraceNameIndex {
 public:
  static constexpr size_t kMaxObservations = 64;
  static constexpr uint64_t kMaxWeight = 65536;

  static TraceNameIndex unavailable_index() {
    TraceNameIndex index;
    index.available_ = false;
    return index;
  }

  bool available() const { return available_; }
  const std::vector<TraceNameObservation>& observations() const { return observations_; }
  uint64_t total_weight() const { return total_; }

  // Adds one observation (record indexes ascending); past a limit the index becomes unavailable.
  void add(TraceNameObservation observation);
  void make_unavailable();

  // Merges `other` in (consuming it): unavailable if either is, or if the limits would be passed.
  void merge(TraceNameIndex&& other);
  // Observations at or after `from` move up by `by`.
  void shift_from(uint64_t from, uint64_t by);
  // Cuts out the observations of records [first, end), re-based to 0; the rest
  // at or after `end` move down by end - first. Both sides recompute totals.
  TraceNameIndex split(uint64_t first, uint64_t end);

 private:
  void recompute_total();

  bool available_ = true;
  std::vector<TraceNameObservation> observations_;
  uint64_t total_ = 0;
};

}  // namespace vexa::container
