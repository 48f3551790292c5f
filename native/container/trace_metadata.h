// The descriptive records of a finished trace: the trace metadata payload
// and one thread record payload per traced thread, both MessagePack maps.
// In a recorded child process the metadata map has an eleventh entry,
// "process": how the process was started and by which trace (the map the
// host package keeps encoded in vexa.children.PROCESS_METADATA).
//
// Needs the interpreter lock (reads the host package, sys, platform and the
// thread objects). Failures return nullopt with a Python exception set.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/ref.h"
#include "runtime/config.h"

namespace vexa {

struct TraceDescription {
  std::string trace_id;
  std::optional<std::string> trace_name;
  std::optional<std::string> current_thread_key;  // the thread that built the tracer
  double start_time = 0.0;
  std::optional<std::string> root_trace_id;
  std::string source;
  const Config* config = nullptr;
  bool use_monitoring = true;  // false for traces of the profile-hook tracer
  std::vector<std::vector<uint8_t>> frames_of_interest;
};

struct PreparedTrace {
  std::vector<uint8_t> metadata;
  // (thread token, thread record payload), in thread-key order.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> threads;
};

// Builds the metadata and thread records. `threads` maps thread keys to
// thread objects; every key needs a token in `tokens` (a missing one fails
// with OSError "missing v3 thread token for <key>").
std::optional<PreparedTrace> prepare_v3_trace_from_parts(const TraceDescription& description,
                                                         const std::map<std::string, py::Ref>& threads,
                                                         const std::map<std::string, uint32_t>& tokens);

}  // namespace vexa
