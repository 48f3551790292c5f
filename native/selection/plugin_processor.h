// `PluginProcessor`: one plugin's watch on one code name. For an event of
// code with that name whose file name contains the processor's path
// fragment, the tracer asks `matches_event` and then `process`, which builds
// the plugin record (frame id, timestamp, call site, type, the plugin's own
// data) and encodes it as one MessagePack map, labelled with its "type".
//
// `PluginTable`: code name -> the processors registered under it, in order.
// A tracer builds its table once and shares it immutably; a processor's only
// mutable state is its plugin frame id map, behind its own lock.
//
// Contract: `matches_event` and `process` need the interpreter lock and run
// the host's callables (Python code) on the traced thread; they return every
// error (with the Python exception set) without logging it. Create and drop
// processors with the interpreter lock held (they hold Python references).
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/event_kind.h"
#include "core/msgpack/writer.h"
#include "core/selection/finders.h"
#include "python/ref.h"
#include "values/serializer_state.h"

namespace vexa {

// An encoded plugin record and its label (its final "type").
struct PluginRecord {
  msgpack::Bytes bytes;
  std::string label;
};

class PluginProcessor {
 public:
  struct Options {
    std::string path_fragment;
    // The record type of each event kind, indexed by the kind's number.
    std::array<std::string, 6> record_types;
    std::optional<std::string> subtype;
    // Accepted event names; nothing accepts every event.
    std::optional<std::vector<std::string>> events;
    py::Ref matches;  // the "call" predicate, or null
    py::Ref process;  // the producer of the record's data, or null
    py::Ref context;  // the plugin context dict (shared by one entry's processors)
    std::shared_ptr<const SerializerState> serializer;
    std::optional<uint64_t> max_value_bytes;
  };

  explicit PluginProcessor(Options options);

  const std::string& path_fragment() const { return options_.path_fragment; }

  // Whether the path fragment occurs in `filename` (searched only when the
  // name is at least as long as the fragment).
  bool applies_to(std::string_view filename) const;

  // 1 when the processor wants the event, 0 when not, -1 with an exception
  // set (the predicate raised, or returned something other than a bool).
  int matches_event(PyObject* frame, EventKind kind, PyObject* argument) const;

  // The encoded record, or nothing when the processor does not accept this
  // event; false with an exception set on failure. `call_stack` is the
  // thread's recorded call frames as (frame, frame id) pairs, bottom first.
  bool process(PyObject* frame, EventKind kind, PyObject* argument, PyObject* call_stack,
               bool lightweight_repr, std::optional<PluginRecord>& out) const;

 private:
  bool accepts(EventKind kind) const;
  std::string plugin_frame_id(PyObject* frame, EventKind kind) const;

  Options options_;
  Finder fragment_finder_;
  mutable std::mutex frame_ids_mutex_;
  // Frame object address -> the plugin frame id of its last entry event.
  mutable std::unordered_map<uintptr_t, std::string> frame_ids_;
};

using PluginTable = std::unordered_map<std::string, std::vector<std::shared_ptr<PluginProcessor>>>;

}  // namespace vexa
