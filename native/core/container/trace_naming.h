// Naming a trace after the test or web request it recorded.
//
// Plugin records labelled "start_test", "django_request" and
// "django_response" (or "http_request" and "http_response", written by the
// ASGI and WSGI middleware) name a trace: "TestClass.test_name" (or "test_name"),
// or "GET /path 200". Only the first three and the last three records of the
// naming thread's store count. A name comes either from decoding those
// records (`name_from_records`) or, without decoding, from the store's
// `TraceNameIndex`, whose observations are made while the labelled records
// are appended (`observe_batch`); both give the same name whenever the index
// is available.
//
// Naming never fails: every problem (an unreadable or undecodable record, a
// missing field) gives no name.
//
// Thread safety: stateless functions; the caller locks the store it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/container/format.h"
#include "core/container/frame_store.h"
#include "core/container/trace_name_index.h"
#include "core/msgpack/reader.h"

namespace vexa::container {

inline constexpr std::string_view kStartTestLabel = "start_test";
inline constexpr std::string_view kEndTestLabel = "end_test";
inline constexpr std::string_view kFrameLabel = "frame";
inline constexpr std::string_view kRequestLabel = "django_request";
inline constexpr std::string_view kResponseLabel = "django_response";
inline constexpr std::string_view kHttpRequestLabel = "http_request";
inline constexpr std::string_view kHttpResponseLabel = "http_response";

inline bool is_request_label(std::string_view label) { return label == kRequestLabel || label == kHttpRequestLabel; }
inline bool is_response_label(std::string_view label) {
  return label == kResponseLabel || label == kHttpResponseLabel;
}
// Whether a record with this label can name a trace.
inline bool is_naming_label(std::string_view label) {
  return label == kStartTestLabel || is_request_label(label) || is_response_label(label);
}

// Indexes 0, 1, 2, n-3, n-2, n-1 that lie in [0, n), ascending, without repeats.
std::vector<uint64_t> relevant_frame_indices(uint64_t count);

// The text of a string holding valid UTF-8, or of an EXT 10 string (a str
// with lone surrogates, each written as "\udxxx"); nothing for other values.
std::optional<std::string> name_text(const msgpack::Value& value);

// `name_text` of the value under the first string key equal to `key`.
std::optional<std::string> map_string(const msgpack::Map& map, std::string_view key);

// The observations of a batch of records about to be appended to a store
// that holds `first_index` records: available and empty when no record is
// labelled for naming, unavailable when a labelled record cannot be observed.
TraceNameIndex observe_batch(std::span<const Bytes> records, std::span<const std::string> labels,
                             uint64_t first_index);

// The name given by an available index of a store of `record_count` records.
std::optional<std::string> name_from_index(const TraceNameIndex& index, uint64_t record_count);

// The name read from the store's records themselves.
std::optional<std::string> name_from_records(const FrameStore& store);

}  // namespace vexa::container
