// `Profiler`: the profile-hook tracer (the object behind a `VexaProfiler`).
// It records the same frame records as the monitor, through the interpreter's
// C profile hook instead of `sys.monitoring`, so that Vexa can record while
// another tool holds the monitoring tool id.
//
// Events: the hook's CALL (a frame starts, or a generator or coroutine
// resumes or is thrown into) is written as "call", its RETURN (a frame
// returns, yields, or ends with an exception, whose value the hook does not
// see) as "return". C-function and line events are ignored.
//
// Code is classified once: the verdict lives in the shared code metadata
// cache (the monitor's `CodeMetadataCache`, whose excluded entries pin their
// code objects and are capped at 4096) and, per thread, in a table that
// answers excluded code without locking anything.
//
// Contract:
// - Built, used and dropped with the interpreter lock held, on the traced
//   program's threads; `save` may be called from any thread.
// - Per-thread state is created on a thread's first event and used only by
//   that thread; it is dropped with the profiler.
// - Lock order (finishing a trace): save lock, flush lock, trace ids,
//   registry, capture, each buffer, thread table. Locks that a traced thread
//   may hold while Python code runs are waited for with the interpreter lock
//   released (python/gil.h).
// - `panicked` is set once, by the first failed internal invariant; from then
//   on each thread removes its own hook at its next event, and nothing is
//   saved.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/finished_trace.h"
#include "core/container/fork_aware_mutex.h"
#include "core/container/process_stamp.h"
#include "core/container/trace_capture.h"
#include "core/flat/address_map.h"
#include "core/ids/frame_ids.h"
#include "core/selection/finders.h"
#include "flush/segment_flusher.h"
#include "monitor/code_metadata.h"
#include "monitor/frame_buffer_registry.h"
#include "python/ref.h"
#include "records/call_frames.h"
#include "records/frame_path_cache.h"
#include "runtime/config.h"
#include "selection/plugin_processor.h"
#include "values/encoder.h"
#include "values/serializer_state.h"
#include "values/value_interning.h"

namespace vexa {

// The thread key of a thread, remembered with what it was computed for: the
// interpreter's thread state and the process (a forked child's thread has
// another key).
struct CachedProfilerThread {
  uint64_t thread_state_id = 0;
  ProcessStamp process;
  std::string key;
  // Added to the thread table in every generation the thread records in.
  ThreadInfo info;
};

// One thread's state within one profiler. Used only by its thread, with the
// interpreter lock held; dropped with the profiler (before its code metadata
// cache, whose entries it points to).
struct ProfilerThreadState {
  FrameIds frame_ids;
  CallFrames call_frames;
  // Code address -> metadata of included code (owned by the cache, which
  // never drops included code), or null for excluded code pinned by the
  // cache: the excluded-code set and a lock-free view of the cache.
  AddressMap<const CodeEventMetadata*> local_code;
  std::optional<CachedProfilerThread> thread;
  std::shared_ptr<FrameBuffer> buffer;
  uint64_t buffer_generation = 0;
  // The interning context of this thread's encoder (declared first: the
  // encoder refers to it).
  std::optional<ValueInterningContext> interning;
  // The encoder of this thread's frame records, built on its first record.
  std::optional<NativeMsgpackEncoder> encoder;
  FlushThreadState flush;
};

class Profiler {
 public:
  // Builds a profiler from the host package's profiler object; null with a
  // Python exception set on failure.
  static std::unique_ptr<Profiler> create(PyObject* host);
  ~Profiler();

  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  // --- the hook (profile_hook.cc) --------------------------------------
  // The calling thread's state (created on its first event).
  ProfilerThreadState& thread_state();
  // What the calling thread knows of `code`: null when it has not met it
  // yet, else its metadata, itself null for excluded code. No lock, no
  // Python call.
  static const CodeEventMetadata* const* known_code(ProfilerThreadState& state, PyObject* code) {
    return state.local_code.find(reinterpret_cast<uintptr_t>(code));
  }
  // One CALL or RETURN event of `frame` running `code` (`known` as
  // `known_code` gave it): 0, or -1 with an exception set that belongs to
  // the program. The tracer's own errors are logged.
  int on_event(ProfilerThreadState& state, PyObject* frame, PyObject* code, const CodeEventMetadata* const* known,
               bool is_return, PyObject* arg);

  // --- finishing (profiler_finishing.cc) --------------------------------
  // The container of everything recorded so far; recording goes on into a
  // fresh capture. Null with an exception set.
  PyObject* build_trace();
  // Stores everything recorded so far through the host's database module.
  // False with an exception set; file-system trouble is logged, not raised.
  bool save();

  // --- properties -------------------------------------------------------
  bool panicked() const { return panicked_.load(std::memory_order_acquire); }
  // Panicked, stopped by the host package, or stopped after the trace file
  // could not be written: every thread removes its hook at its next event.
  bool stopped() const { return panicked() || stopped_.load(std::memory_order_acquire); }
  // Stops recording for good (what was recorded can still be saved).
  void stop() { stopped_.store(true, std::memory_order_release); }
  // Forgets the kept reprs of every thread (their guards' references go).
  void release_repr_reuse() { value_interning_.release_repr_reuse(); }
  std::atomic<bool>& panicked_flag() { return panicked_; }
  std::optional<uint64_t> flush_subtree_bytes() const { return flusher_.threshold(); }
  std::string trace_id() const;
  std::string root_trace_id() const;
  CodeMetadataCache& code_metadata() { return code_metadata_; }

 private:
  Profiler() = default;

  // profile_hook.cc
  bool resolve_metadata(PyObject* code, ProfilerThreadState& state, const CodeEventMetadata*& metadata,
                        std::shared_ptr<const CodeEventMetadata>& holder);
  std::shared_ptr<const CodeEventMetadata> build_metadata(PyObject* code, bool& excluded);
  bool record_event(PyObject* frame, bool is_return, PyObject* arg, ProfilerThreadState& state,
                    const CodeEventMetadata& metadata);
  bool record_direct(PyObject* frame, bool is_return, PyObject* arg, ProfilerThreadState& state,
                     const CodeEventMetadata& metadata);
  bool record_collecting(PyObject* frame, bool is_return, PyObject* arg, ProfilerThreadState& state,
                         const CodeEventMetadata& metadata);
  void fill_record_input(FrameRecordInput& input, PyObject* frame, bool is_return, PyObject* arg,
                         const CodeEventMetadata& metadata, const FrameId& id,
                         const std::optional<UserCodeCallSite>& call_site, const PrecomputedCode& precomputed);
  // The calling thread's key (cached per thread); false with an exception set.
  bool thread_id(ProfilerThreadState& state);
  bool thread_buffer(ProfilerThreadState& state);
  // The thread's encoder, built with its interning context on first use.
  NativeMsgpackEncoder& thread_encoder(ProfilerThreadState& state);
  void abandon_entry(bool is_return, PyObject* frame, ProfilerThreadState& state, const FrameId* id);
  int finish_event(bool ok, PyObject* frame, PyObject* code, bool is_return);
  void stop_after_write_failure(PyObject* error);

  // profiler_capture.cc
  // Stores the records of one event (plugin records and the frame's own,
  // labelled), following the test traces of one-trace-per-test mode.
  bool push_frames(ProfilerThreadState& state, bool is_return, const std::string& co_name,
                   std::vector<container::Bytes> records, std::vector<std::string> labels);
  bool push_frame_data(ProfilerThreadState& state, bool is_return, const std::string& co_name,
                       std::vector<container::Bytes> records, std::span<const std::string> labels);
  // Segment bookkeeping after an armed thread stored its own call or return
  // record at `frame_index`, then a flush when the thread's bytes ask for it.
  // False with an exception set when the flush failed.
  [[gnu::noinline]] bool track_subtree(ProfilerThreadState& state, bool is_return, const std::string& co_name,
                                       uint64_t frame_index, const container::Appended& stored);
  // What a storing error becomes (see profiler_capture.cc).
  bool keep_recorded_event(bool stored, PyObject* frame, bool is_return, ProfilerThreadState& state);
  void start_test_trace();

  // profiler_finishing.cc
  TraceInputs take_trace_inputs();
  std::optional<FinishedTrace> finish_trace_inputs();
  std::shared_ptr<container::TraceCapture> current_capture();

  // Set at construction, never changed afterwards.
  std::string db_path_;
  std::string source_;
  std::optional<std::string> name_;
  bool one_trace_per_test_ = false;
  Config config_;
  bool omit_return_locals_ = false;
  bool lightweight_repr_ = false;
  uint64_t sqlite_busy_timeout_ = kDefaultSqliteBusyTimeout;
  std::optional<uint64_t> max_value_bytes_;
  std::optional<uint64_t> max_value_items_;
  Finders include_;  // file-name patterns always recorded
  Finders ignore_;   // file-name patterns never recorded
  std::shared_ptr<const PluginTable> plugins_;  // immutable
  py::Ref current_thread_;  // threading.current_thread
  std::string building_thread_key_;
  std::shared_ptr<const SerializerState> serializer_;
  std::optional<FramePathCache> path_cache_;
  uint64_t serial_ = 0;  // process-unique, for the per-thread state cache

  // The trace being recorded.
  mutable std::mutex trace_id_mutex_;
  std::string trace_id_;
  std::string root_trace_id_;
  double start_time_ = 0.0;  // of the first trace; later captures open with it too
  std::mutex trace_name_mutex_;
  std::optional<std::string> trace_name_;
  std::mutex capture_mutex_;
  std::shared_ptr<container::TraceCapture> capture_;
  // The frame buffers and the thread table of the trace being recorded.
  FrameBufferRegistry registry_;
  ForkAwareMutex flush_lock_;
  ForkAwareMutex save_lock_;
  SegmentFlusher flusher_;

  CodeMetadataCache code_metadata_;
  ValueInterning value_interning_;  // outlives the threads' interning contexts
  std::mutex thread_states_mutex_;
  std::map<uint64_t, std::unique_ptr<ProfilerThreadState>> thread_states_;

  std::atomic<bool> panicked_{false};
  // Set by `stop`, or once the trace file could not be written.
  std::atomic<bool> stopped_{false};
};

// Whether the frame's code is a generator, coroutine or asynchronous
// generator, whose RETURN may be a suspension.
bool may_resume(PyObject* frame);

}  // namespace vexa
