/*
 * Turns plugin records into a trace name in two ways that must agree. `name_from_records` reads
 * and decodes the store's first three and last three frames. `observe_batch` extracts the same
 * fields when records are appended, into a TraceNameIndex that `name_from_index` reads without
 * decoding. Both return the first relevant start_test name, or else join the first request with
 * the last response. Text fields pass through `name_text`, which accepts only valid UTF-8 or EXT
 * 10 strings rendered by `surrogate_text`; a labelled record `observe_batch` cannot read fully
 * makes its batch unavailable, leaving naming to the records.
 */
#include "core/container/trace_naming.h"

#include <algorithm>
#include <charconv>
#include <variant>

namespace vexa::container {
namespace {

// Written by `surrogate_text` in place of each invalid or cut-off sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// True for bytes of the form 10xxxxxx.
bool continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at the front of `bytes` (positive),
// or the negated length of its invalid prefix; 0 when a sequence is cut off
// by the end of the input.
int sequence_length(std::span<const uint8_t> bytes) {
  // Callers pass a non-empty span; the first byte is read unchecked.
  const uint8_t lead = bytes[0];
  if (lead < 0x80) return 1;
  int need;
  uint8_t low = 0x80, high = 0xBF;
  // Lead bytes C0, C1, 80..BF and F5 and up fall to -1. The narrowed second-byte ranges reject
  // overlong forms (E0, F0), UTF-16 surrogates (ED) and values past the Unicode maximum (F4), as
  // the UTF-8 standard requires.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  // Only the second byte uses the narrowed range. Returning -i counts the lead and the good bytes
  // before the bad one: for E2 82 'y' the check fails at i=2, giving -2, so 'y' is read again on
  // its own.
  for (int i = 1; i <= need; ++i) {
    // A sequence cut off by the end of input gives 0 even when every byte present was valid.
    if (size_t(i) >= bytes.size()) return 0;
    const uint8_t byte = bytes[size_t(i)];
    const bool ok = i == 1 ? (byte >= low && byte <= high) : continuation(byte);
    if (!ok) return -i;
  }
  return need + 1;
}

// Strict: a cut-off tail or an encoded surrogate makes the whole text invalid.
bool valid_utf8(std::string_view text) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  while (!bytes.empty()) {
    const int length = sequence_length(bytes);
    if (length <= 0) return false;
    bytes = bytes.subspan(size_t(length));
  }
  return true;
}

std::string surrogate_text(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  while (!bytes.empty()) {
    if (bytes.size() >= 3 && bytes[0] == 0xED && bytes[1] >= 0xA0 && bytes[1] <= 0xBF && continuation(bytes[2])) {
      const unsigned point = 0xD000u | ((bytes[1] & 0x3Fu) << 6) | (bytes[2] & 0x3Fu);
      out += "\\u";
      // Four lowercase hex digits, most significant first.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(point >> shift) & 0xF];
      bytes = bytes.subspan(3);
      continue;
    }
    const int length = sequence_length(bytes);
    if (length > 0) {
      out.append(reinterpret_cast<const char*>(bytes.data()), size_t(length));
      bytes = bytes.subspan(size_t(length));
    } else {
      out += kReplacement;
      // A cut-off tail (0) is replaced as a whole by one replacement; otherwise only the invalid
      // prefix is skipped and the next byte is read again.
      bytes = length == 0 ? bytes.subspan(bytes.size()) : bytes.subspan(size_t(-length));
    }
  }
  return out;
}

// Only integers are accepted, never text such as "200". 24 chars hold any 64-bit value with its
// sign, so `to_chars` cannot run out of room and `result.ptr` is used unchecked.
std::optional<std::string> integer_text(const msgpack::Value& value) {
  char buffer[24];
  std::to_chars_result result;
  if (const auto* s = std::get_if<int64_t>(&value.data)) {
    result = std::to_chars(buffer, buffer + sizeof buffer, *s);
  } else if (const auto* u = std::get_if<uint64_t>(&value.data)) {
    result = std::to_chars(buffer, buffer + sizeof buffer, *u);
  } else {
    return std::nullopt;
  }
  return std::string(buffer, result.ptr);
}

// The "type" of a decoded record when it is a map whose type is valid text.
const msgpack::Map* typed_map(const msgpack::Value& value, std::string_view& type) {
  const msgpack::Map* map = value.as_map();
  if (map == nullptr) return nullptr;
  // `type` ends up viewing the decoded value's storage, so it is only valid while that value
  // lives; `each_relevant` calls `visit` before `decoded` goes out of scope.
  const msgpack::Value* found = value.find("type");
  const std::string* text = found != nullptr ? found->as_str() : nullptr;
  if (text == nullptr || !valid_utf8(*text)) return nullptr;
  type = *text;
  return map;
}

std::string test_name(const TestObservation& test) {
  // A present class is always joined with a dot, even when it is empty.
  return test.test_class ? *test.test_class + "." + test.name : test.name;
}

std::string request_name(std::string_view method, std::string_view path, std::string_view status) {
  std::string name;
  // The 2 is for the two separating spaces.
  name.reserve(method.size() + path.size() + status.size() + 2);
  name.append(method).append(" ").append(path).append(" ").append(status);
  return name;
}

// Reads and decodes each relevant record in turn, calling `visit(type,
// map)`. False when a record could not be read.
template <typename Visit>
bool each_relevant(const FrameStore& store, Visit&& visit) {
  Bytes scratch;
  for (const uint64_t index : relevant_frame_indices(store.len())) {
    auto bytes = store.frame(index, scratch);
    // An unreadable frame stops the walk with false; an undecodable one (below) or one without a
    // text type is only skipped.
    if (!bytes) return false;
    auto decoded = msgpack::decode(*bytes);
    if (!decoded) continue;
    std::string_view type;
    const msgpack::Map* map = typed_map(*decoded, type);
    if (map != nullptr) visit(type, *map);
  }
  return true;
}

}  // namespace

// Example: count 7 gives 0, 1, 2 from the first loop, then 4, 5, 6; count 4 gives 0, 1, 2, and the
// second loop adds only 3.
std::vector<uint64_t> relevant_frame_indices(uint64_t count) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < count && i < 3; ++i) out.push_back(i);
  for (uint64_t i = count >= 3 ? count - 3 : 0; i < count; ++i) {
    // Skips indexes the first loop already took, so counts under six give no repeats.
    if (out.empty() || i > out.back()) out.push_back(i);
  }
  return out;
}

std::optional<std::string> name_text(const msgpack::Value& value) {
  if (const std::string* text = value.as_str()) {
    if (!valid_utf8(*text)) return std::nullopt;
    return *text;
  }
  // Only EXT type 10; other ext types and non-string values give nothing.
  if (const msgpack::Ext* ext = value.as_ext(); ext != nullptr && ext->type == 10) {
    return surrogate_text(ext->data);
  }
  return std::nullopt;
}

std::optional<std::string> map_string(const msgpack::Map& map, std::string_view key) {
  // The first string key equal to `key` decides: if its value is not acceptable text the result is
  // nothing, and later duplicates are not looked at.
  for (const auto& [k, v] : map) {
    const std::string* text = k.as_str();
    if (text != nullptr && *text == key) return name_text(v);
  }
  return std::nullopt;
}

TraceNameIndex observe_batch(std::span<const Bytes> records, std::span<const std::string> labels,
                             uint64_t first_index) {
  TraceNameIndex batch;
  // Records or labels past the shorter of the two spans are ignored.
  for (size_t i = 0; i < records.size() && i < labels.size(); ++i) {
    const std::string_view label = labels[i];
    // The labels, not the records' own type fields, choose what is decoded; unlabelled records are
    // never decoded here.
    if (!is_naming_label(label)) continue;
    auto decoded = msgpack::decode(records[i]);
    const msgpack::Map* map = decoded ? decoded->as_map() : nullptr;
    // A labelled record that does not decode to a map makes the whole batch unavailable, so
    // merging it turns the store's index unavailable.
    if (map == nullptr) return TraceNameIndex::unavailable_index();
    TraceNameObservation observation;
    // The index this record will have once the batch is appended after `first_index` records.
    observation.record_index = first_index + i;
    if (label == kStartTestLabel) {
      auto name = map_string(*map, "test_name");
      if (!name) return TraceNameIndex::unavailable_index();
      // A missing or unreadable class is simply absent; only the test name is required.
      observation.kind = TestObservation{std::move(*name), map_string(*map, "test_class")};
    } else if (is_request_label(label)) {
      auto method = map_string(*map, "method");
      // The path is looked up only when the method was found, so checking `path` covers both.
      auto path = method ? map_string(*map, "path_info") : std::nullopt;
      if (!path) return TraceNameIndex::unavailable_index();
      observation.kind = RequestObservation{std::move(*method), std::move(*path)};
    } else {
      // The status must be an integer; a text status makes the batch unavailable.
      const msgpack::Value* status = decoded->find("status_code");
      auto text = status != nullptr ? integer_text(*status) : std::nullopt;
      if (!text) return TraceNameIndex::unavailable_index();
      observation.kind = ResponseObservation{std::move(*text)};
    }
    batch.add(std::move(observation));
    // Once a limit is passed the rest of the batch is not observed.
    if (!batch.available()) return batch;
  }
  return batch;
}

std::optional<std::string> name_from_index(const TraceNameIndex& index, uint64_t record_count) {
  if (!index.available()) return std::nullopt;
  const std::vector<uint64_t> relevant = relevant_frame_indices(record_count);
  // `relevant` is ascending, which the binary search needs.
  const auto is_relevant = [&](uint64_t i) { return std::ranges::binary_search(relevant, i); };
  const RequestObservation* request = nullptr;
  const ResponseObservation* response = nullptr;
  for (const auto& observation : index.observations()) {
    if (!is_relevant(observation.record_index)) continue;
    // The first relevant test observation wins at once, even if a request came before it.
    if (const auto* test = std::get_if<TestObservation>(&observation.kind)) return test_name(*test);
    // The first request is kept while each later response replaces the last, matching
    // `name_from_records`.
    if (const auto* r = std::get_if<RequestObservation>(&observation.kind); r != nullptr && request == nullptr) {
      request = r;
    }
    if (const auto* r = std::get_if<ResponseObservation>(&observation.kind)) response = r;
  }
  // A request without a response, or the reverse, gives no name.
  if (request == nullptr || response == nullptr) return std::nullopt;
  return request_name(request->method, request->path, response->status);
}

std::optional<std::string> name_from_records(const FrameStore& store) {
  std::optional<msgpack::Map> start;
  const bool read = each_relevant(store, [&](std::string_view type, const msgpack::Map& map) {
    // The map is copied because the decoded value it belongs to ends after `visit` returns.
    if (!start && type == kStartTestLabel) start = map;
  });
  // An unreadable store or a start_test without a usable name falls through to the request pass,
  // which reads the frames again.
  if (read && start) {
    if (auto name = map_string(*start, "test_name")) {
      return test_name(TestObservation{std::move(*name), map_string(*start, "test_class")});
    }
  }
  std::optional<msgpack::Map> request, response;
  if (!each_relevant(store, [&](std::string_view type, const msgpack::Map& map) {
        if (!request && is_request_label(type)) request = map;
        if (is_response_label(type)) response = map;
      })) {
    return std::nullopt;
  }
  if (!request || !response) return std::nullopt;
  auto method = map_string(*request, "method");
  auto path = map_string(*request, "path_info");
  std::optional<std::string> status;
  // Like `map_string`, only the first "status_code" key counts, but through `integer_text`.
  for (const auto& [k, v] : *response) {
    if (const std::string* key = k.as_str(); key != nullptr && *key == "status_code") {
      status = integer_text(v);
      break;
    }
  }
  // A request missing its method or path gives no name here, just as it makes `observe_batch`
  // unavailable.
  if (!method || !path || !status) return std::nullopt;
  return request_name(*method, *path, *status);
}

}  // namespace vexa::container
