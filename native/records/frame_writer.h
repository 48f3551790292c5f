// Frame records: the MessagePack map written for every kept frame event,
// encoded straight into the caller's buffer (in practice a frame store's
// open arena).
//
// The ten keys, in order: "path", "co_name", "qualname", "event",
// "frame_id", "arg" or "exception", "locals", "timestamp", "type",
// "user_code_call_site". The values-omitted record (written near the end of
// the stack, or when encoding a value ran out of stack) adds
// "values_omitted": "stack_limit" and carries no values.
//
// Contract: needs the interpreter lock. On failure nothing of the record
// stays in the buffer and a Python exception is set.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_kind.h"
#include "core/ids/frame_id.h"
#include "core/msgpack/writer.h"
#include "records/call_frames.h"
#include "records/code_lines.h"
#include "records/event_frame.h"
#include "records/fast_locals.h"
#include "records/frame_path_cache.h"
#include "values/encoder.h"
#include "values/serializer_state.h"

namespace vexa {

// The encoded "qualname" value of one code's records ("module.qualname"
// with its str header), kept for the module globals it was read from: the
// dict and its version tag, which every change of the dict replaces (tags
// are never reused, so a new dict at the same address does not match).
// Beside it, per event kind, the record head last built with that value:
// the first six keys of a ten-key record with their values (the frame id's
// text left as it was), which depend only on the code, the event kind, the
// line and the value key. Storing a new qualname value forgets the heads.
// Interpreter lock held for every use.
enum class ValueKind : uint8_t { kNone, kArgument, kException };

struct QualnameValueCache {
  struct Head {
    bool valid = false;
    std::optional<int64_t> line;
    bool exception_key = false;  // the sixth key is "exception" (else "arg")
    std::string bytes;
  };

  const PyObject* globals = nullptr;  // not owned: only compared
  uint64_t version = 0;
  std::string encoded;
  std::array<Head, kEventKindCount> heads;
};

// `co_name` as the record's keys 2 and 3 spell it: the "co_name" key, the
// name, and the "qualname" key, encoded.
std::string encoded_name_block(std::string_view co_name);

// Facts about a code object that a tracer computed once and hands to the
// writer. Each may be missing: the writer then computes it from the frame.
struct PrecomputedCode {
  const std::string* path = nullptr;      // relative path, without the line
  const std::string* qualname = nullptr;  // co_qualname, without the module
  const std::string* name_block = nullptr;  // encoded_name_block(co_name)
  QualnameValueCache* qualname_cache = nullptr;
  std::atomic<bool>* native_values = nullptr;
  CodeLines* lines = nullptr;
  const FastLocalsLayout* fast_locals = nullptr;  // null: locals through the public API
};

struct FrameRecordInput {
  EventFrame frame;
  const SerializerState* serializer = nullptr;
  FramePathCache* path_cache = nullptr;
  const std::optional<UserCodeCallSite>* call_site = nullptr;
  ValueKind value_kind = ValueKind::kNone;
  PyObject* value = nullptr;  // the argument, return value or exception
  EventKind event = EventKind::kCall;
  std::string_view co_name;
  FrameId frame_id{};
  bool lightweight_repr = false;
  bool omit_return_locals = false;
  const PrecomputedCode* precomputed = nullptr;
  std::optional<uint64_t> max_value_bytes;
  std::optional<uint64_t> max_value_items;  // absent: every item of a value is written
  // The thread's encoder, reused record after record (built from the same
  // serializer state and lightweight flag); null: one is built for the record.
  NativeMsgpackEncoder* encoder = nullptr;
};

// Appends one frame record (or, while the stack guard omits values on an
// exit, the values-omitted record).
bool write_frame_with_serializer_inner(msgpack::Bytes& out, const FrameRecordInput& input);

// Appends the values-omitted record.
bool write_frame_without_values(msgpack::Bytes& out, const FrameRecordInput& input);

// After a failed encode (exception set): a RecursionError (or an error
// raised while handling one) that does not belong to the program writes the
// values-omitted record instead and clears the exception; anything else
// stays set and false is returned.
bool without_values_at_recursion_limit(msgpack::Bytes& out, const FrameRecordInput& input);

// "path" and its text: the path, ":" and the line, or ":None".
void write_frame_path_pair(msgpack::Bytes& out, std::string_view path, std::optional<int64_t> line);
// "user_code_call_site" and nil or its map.
void write_user_code_call_site(msgpack::Bytes& out, const std::optional<UserCodeCallSite>& site);

}  // namespace vexa
