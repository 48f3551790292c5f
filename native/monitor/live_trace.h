// Taking a live trace away from a tracer in one step, for finishing: every
// thread's frame store is moved out of the registry, the capture is replaced
// by a fresh one (with a new trace identifier) so that recording goes on at
// once, and the thread table is moved out with the stores. Both tracers take their traces this
// way; `LiveTrace` names the tracer's own fields that take part.
//
// Lock order: flush lock, trace identifiers (held only up to the swap of the
// capture), registry (with the thread table), capture, each buffer in turn. Locks that a
// traced thread may hold while it runs Python code are waited for with the
// interpreter lock released. Needs the interpreter lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "container/finished_trace.h"
#include "core/container/fork_aware_mutex.h"
#include "core/container/trace_capture.h"
#include "monitor/frame_buffer_registry.h"

namespace vexa {

struct LiveTrace {
  ForkAwareMutex& flush_lock;
  std::mutex& ids_mutex;  // guards `trace_id` and `root_trace_id`
  std::string& trace_id;
  std::string& root_trace_id;
  // The trace's start time, read with `ids_mutex` held.
  std::function<double()> start_time;
  FrameBufferRegistry& registry;
  std::mutex& capture_mutex;  // guards `capture`
  std::shared_ptr<container::TraceCapture>& capture;
  const std::string& db_path;
  // Runs once the stores are taken, with the flush lock still held.
  std::function<void()> after_taking;
};

// In a forked child the inherited capture keeps its records in memory (never
// the parent's snapshot file) and the trace gets an identifier of its own.
TraceInputs take_trace_inputs(const LiveTrace& live);

}  // namespace vexa
