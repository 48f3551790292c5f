// Finishing a trace, the part both tracers share: what was taken from a live
// tracer (`TraceInputs`) gets its thread tokens, its name and its descriptive
// records, and becomes a container that is returned as bytes or stored
// through the host package's database module.
//
// How the inputs are taken from a live tracer differs between the monitor
// and the profiler (their locks and per-thread book-keeping differ); from
// here on a trace is finished the same way whichever tracer recorded it.
//
// Contract: needs the interpreter lock; file work runs with it released.
// Failures return nullopt / false / null with a Python exception set, except
// that `store_finished_trace` logs file-system trouble instead of raising it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "container/trace_metadata.h"
#include "core/container/frame_store.h"
#include "core/container/trace_capture.h"
#include "core/invariant.h"
#include "values/value_interning.h"

namespace vexa {

// What a finished trace is made of, taken from a live tracer in one step.
struct TraceInputs {
  std::string trace_id;
  std::string root_trace_id;
  std::vector<std::pair<std::string, container::FrameStore>> stores;
  double start_time = 0.0;
  std::shared_ptr<container::TraceCapture> capture;
  std::map<std::string, ThreadInfo> threads;
  // The values published into the capture, for a container built in memory.
  PublishedSnapshot values;
};

// Trace inputs with their thread tokens and descriptive records, ready to
// become a container.
struct FinishedTrace {
  TraceInputs inputs;
  std::map<std::string, uint32_t> tokens;
  PreparedTrace prepared;
};

// The token of every thread of the trace: a store's own, or a new one from
// `next_token` (which throws InvariantError once the 32-bit space is used up)
// for a known thread that recorded nothing. Nothing, with RuntimeError set,
// when the token space is exhausted.
template <typename NextToken>
std::optional<std::map<std::string, uint32_t>> snapshot_thread_tokens(const TraceInputs& inputs,
                                                                      NextToken&& next_token) {
  std::map<std::string, uint32_t> tokens;
  for (const auto& [key, store] : inputs.stores) tokens.emplace(key, store.thread_token());
  for (const auto& [key, thread] : inputs.threads) {
    if (tokens.contains(key)) continue;
    try {
      tokens.emplace(key, next_token());
    } catch (const InvariantError&) {
      PyErr_SetString(PyExc_RuntimeError, "Vexa exhausted its per-capture thread token space");
      return std::nullopt;
    }
  }
  return tokens;
}

// The trace's name: `name` when set, else the one the records of the thread
// `building_key` give, which is kept in `name` once found. The caller holds
// the lock that guards `name`.
std::optional<std::string> trace_name_from_stores(const TraceInputs& inputs, const std::string& building_key,
                                                  std::optional<std::string>& name);

// Takes the tokens and builds the descriptive records. `description` names
// the trace; its identifiers and start time are taken from the inputs.
std::optional<FinishedTrace> prepare_finished_trace(TraceInputs inputs, std::map<std::string, uint32_t> tokens,
                                                    TraceDescription description);

// The container of the trace as a new bytes object.
PyObject* finished_trace_bytes(const FinishedTrace& trace);

// Stores the trace: a capture kept in memory is built and handed to
// `vexa.db.save_v3_trace_chunks`, a streamed one is finished by its writer
// and registered with `vexa.db._save_trace_metadata`. An OSError is logged
// as "Failed to save trace <id> to file: <error>" and counts as done; false
// with any other exception set.
bool store_finished_trace(FinishedTrace& trace, const std::string& db_path, uint64_t busy_timeout);

}  // namespace vexa
