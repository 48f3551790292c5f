// The descriptive records of a finished trace: the trace metadata payload
// and one thread record payload per traced thread, both MessagePack maps.
// In a recorded child process the metadata map has an eleventh entry,
// "process": how the process was started and by which trace (the map the
// host package keeps encoded in vexa.process.PROCESS_METADATA).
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

#include "core/msgpack/writer.h"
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
  std::vector<msgpack::Bytes> frames_of_interest;
};

// What the thread record of one traced thread says. The fields are read
// when the thread is first seen and read again at saving while the thread
// object lives. Only a weak reference to it is kept, so that tracing never
// keeps a finished thread alive. A field that cannot be read keeps what was
// read before ("is_alive" becomes false): one odd thread object costs at
// most its own record, never the trace.
//
// Create, copy and destroy with the interpreter lock held.
class ThreadInfo {
 public:
  // Never fails: errors of the thread object are cleared.
  static ThreadInfo of(PyObject* thread);

  // The 6-entry thread record for `key`. Never fails.
  msgpack::Bytes record(const std::string& key) const;

 private:
  py::Ref weak_;  // a weak reference to the thread; empty when it allows none
  std::optional<std::string> name_;
  std::optional<uint64_t> ident_;
  std::optional<uint64_t> native_id_;
  bool daemon_ = false;
};

struct PreparedTrace {
  msgpack::Bytes metadata;
  // (thread token, thread record payload), in thread-key order.
  std::vector<std::pair<uint32_t, msgpack::Bytes>> threads;
};

// Builds the metadata and thread records. `threads` maps thread keys to
// what is known of the threads; every key needs a token in `tokens` (a missing one fails
// with OSError "missing v3 thread token for <key>").
std::optional<PreparedTrace> prepare_v3_trace_from_parts(const TraceDescription& description,
                                                         const std::map<std::string, ThreadInfo>& threads,
                                                         const std::map<std::string, uint32_t>& tokens);

}  // namespace vexa
