// `Monitor`: the state of one monitoring tracer (the object behind a
// `VexaMonitor`), built from the host package's configuration.
//
// Contract:
// - Built and dropped with the interpreter lock held. Methods need the lock
//   unless they say otherwise.
// - The session flags are atomics: a callback on any thread may read them
//   without further locking.
// - Per-thread state is created on a thread's first event and used only by
//   that thread; it is dropped with the monitor.
// - Lock order (finishing a trace): flush lock, trace ids, timestamp,
//   registry, capture, each buffer, thread table. A buffer's lock may be held
//   while Python code runs (values are encoded into it), so every other
//   thread waits for it with the interpreter lock released.
// - Segment flushing (subtree_flush.cc) runs on the thread that closed a
//   sub-tree: the flush lock, then that thread's buffer; the sub-tree stacks
//   and the flushing set are each taken alone, briefly; the value table lock is
//   held while a value is published (the capture's lock inside it).
// - Drop releases every Python reference it holds; threads' pending
//   assignments for this monitor become dead at once.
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
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "container/finished_trace.h"
#include "container/trace_metadata.h"
#include "core/container/fork_aware_mutex.h"
#include "core/container/trace_capture.h"
#include "core/event_kind.h"
#include "core/hot_tls.h"
#include "core/flat/address_map.h"
#include "core/ids/frame_ids.h"
#include "core/assign/store_progress.h"
#include "core/selection/finders.h"
#include "monitor/assignments.h"
#include "monitor/code_metadata.h"
#include "flush/segment_flusher.h"
#include "monitor/frame_buffer_registry.h"
#include "monitor/idle_filter.h"
#include "python/ref.h"
#include "records/call_frames.h"
#include "records/frame_path_cache.h"
#include "runtime/assignment_owner.h"
#include "runtime/config.h"
#include "selection/plugin_processor.h"
#include "values/encoder.h"
#include "values/serializer_state.h"
#include "values/value_interning.h"

namespace vexa {

struct MonitorArgs {
  std::string db_path;
  py::Ref config_dict;
  std::string source;
  bool one_trace_per_test = false;
  std::optional<std::string> name;
};

// One thread's state within one monitor: everything the event path needs
// per event, reached through plain pointers. Used only by its thread, with
// the interpreter lock held; dropped with the monitor (before its code
// metadata cache, whose entries it points to).
struct MonitorThreadState {
  FrameIds frame_ids;
  CallFrames call_frames;
  // Code address -> metadata of included code (owned by the monitor's
  // cache, which never drops included code), or null for excluded code.
  AddressMap<const CodeEventMetadata*> local_code;
  std::optional<std::string> thread_key;
  // What the thread table says of this thread, read once: the thread adds
  // it again in every generation it records in.
  std::optional<ThreadInfo> thread;
  std::shared_ptr<FrameBuffer> buffer;
  uint64_t buffer_generation = 0;
  // The interning context of this thread's encoder (declared first: the
  // encoder points at it) and the encoder of this thread's records, both
  // built on its first record (`Monitor::thread_encoder`).
  std::optional<ValueInterningContext> interning;
  std::optional<NativeMsgpackEncoder> encoder;
  ThreadAssignments assignments;
  FlushThreadState flush;
  // Frame event callbacks of this thread under way (nested ones included).
  // Written by its thread and read by `end_session`, both holding the
  // interpreter lock, so a plain counter serves.
  uint32_t callbacks_in_flight = 0;
};

// Counts a frame event callback in flight on its thread for its lifetime.
class InCallback {
 public:
  explicit InCallback(MonitorThreadState& state) : count_(state.callbacks_in_flight) { ++count_; }
  ~InCallback() { --count_; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;

 private:
  uint32_t& count_;
};

// An entry of a thread's marker list.
// The start of the test trace being recorded (one-trace-per-test mode).
struct TestStartMarker {};
// The entry record of an on-return target still running: its index in the
// thread's frame store and the registry generation that index belongs to.
struct TracePointMarker {
  uint64_t index = 0;
  uint64_t generation = 0;
};
using MarkerKind = std::variant<TestStartMarker, TracePointMarker>;

// The records of one event on the collecting route, in order, with labels
// ("frame" for the frame record, a plugin record's type otherwise).
struct CollectedRecords {
  std::vector<container::Bytes> records;
  std::vector<std::string> labels;
};

// The thread's state of the monitor it last recorded for (see
// `Monitor::thread_state`).
struct ThreadStateCache {
  uint64_t serial = 0;
  MonitorThreadState* state = nullptr;
};
extern VEXA_HOT_TLS constinit thread_local ThreadStateCache t_thread_state;

class Monitor {
 public:
  // The tool identifier the monitor's own calls use (`disable_events`).
  static constexpr uint8_t kToolId = 3;

  // Builds a monitor; null with a Python exception set on failure.
  static std::unique_ptr<Monitor> create(MonitorArgs args);
  ~Monitor();

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // --- sessions ---------------------------------------------------------
  // Switches recording on or off. The active generation moves before
  // `active` does, in both directions, so a callback that read the old
  // generation never answers with a stale DISABLE.
  void set_active(bool value);
  // Writes the calling thread's pending assignments whose stores have run
  // (assignments.cc), so that switching recording off neither loses them
  // nor keeps their frames alive. False with the program's exception set.
  bool write_own_assignments();
  // Switches every event of the tool off (only while active); errors dropped.
  void disable_events();
  // (sessions.cc) Hands `tool_id`'s callbacks to an `IdleMonitor` sharing
  // this monitor's idle filter; false when that would not be sound (the
  // caller then tears the tool down). From here on the monitor's own
  // callbacks answer as idle callbacks.
  bool end_session(int tool_id);
  // Takes the tool back from the armed `IdleMonitor` and registers `self`'s
  // callbacks; false with an exception set (the tool is torn down when the
  // registration or the restart of events failed).
  bool begin_session(PyObject* self, int tool_id);

  // --- events (event_path.cc) ------------------------------------------
  // One frame event: None or DISABLE (new references), or null with an
  // exception set that belongs to the program.
  // `offset`: the instruction offset of a PY_UNWIND, -1 for any other event.
  PyObject* on_event(PyObject* code, EventKind kind, PyObject* argument, int offset);
  // One instruction event (instruction_events.cc): None or DISABLE, or null
  // with an exception set that belongs to the program.
  PyObject* on_instruction(PyObject* code, int offset);

  // --- finishing (trace_finishing.cc) ----------------------------------
  // The container of everything recorded so far; recording goes on into a
  // fresh capture. Null with an exception set.
  PyObject* build_trace();
  // Stores everything recorded so far through the host's database module.
  // False with an exception set; file-system trouble is logged, not raised.
  bool save();
  bool set_timestamp(double value);

  // --- properties -------------------------------------------------------
  bool active() const { return active_.load(std::memory_order_acquire); }
  uint64_t active_generation() const { return active_generation_.load(std::memory_order_acquire); }
  bool panicked() const { return panicked_.load(std::memory_order_acquire); }
  std::atomic<bool>& panicked_flag() { return panicked_; }
  bool idle_mode() const { return idle_mode_.load(std::memory_order_acquire); }
  bool line_events() const { return line_events_; }
  std::optional<uint64_t> flush_subtree_bytes() const { return flusher_.threshold(); }
  uint64_t flush_arming_threshold() const { return flusher_.arming_threshold(); }
  bool has_trace_points() const { return !trace_point_targets_.empty(); }
  std::string trace_id() const;
  std::string root_trace_id() const;
  CodeMetadataCache& code_metadata() { return code_metadata_; }
  const Finders& include_patterns() const { return include_; }
  const Finders& ignore_patterns() const { return ignore_; }
  const AssignmentOwner& assignment_owner() const { return assignment_owner_; }

  // Switches value interning off for good, as a full value table does.
  void disable_value_interning() { value_interning_.disable(); }

  // --- plugins ----------------------------------------------------------
  // The processors by code name; an immutable snapshot (never null).
  std::shared_ptr<const PluginTable> plugin_table() const;
  // Appends processors to the table (after those already under each name).
  // Code classified before the call keeps its verdict: install processors
  // before the first event.
  void install_plugin_processors(const PluginTable& additions);

 private:
  Monitor() = default;

  // sessions.cc: an event that arrives while the session is switched.
  PyObject* idle_result(PyObject* code, EventKind kind);
  // Whether a frame event callback of any thread is under way.
  bool callbacks_in_flight();

  // event_path.cc
  // The calling thread's state for this monitor: the last one asked for is
  // cached in a thread-local, so the common case is one compare.
  MonitorThreadState& thread_state() {
    if (t_thread_state.serial == serial_) [[likely]] return *t_thread_state.state;
    return find_thread_state();
  }
  [[gnu::noinline]] MonitorThreadState& find_thread_state();
  PyObject* disable_result(EventKind kind) const;
  PyObject* hooks_off_result(PyObject* code, EventKind kind);
  // Whether no session of this monitor would record `code`: excluded on this
  // thread, or so judged by the shared idle filter (an error there counts as
  // not excluded).
  bool statically_excluded(PyObject* code);
  // The metadata of code met for the first time on this thread (null for
  // excluded code); `holder` keeps metadata that the cache does not.
  bool resolve_metadata(PyObject* code, MonitorThreadState& state, const CodeEventMetadata*& metadata,
                        std::shared_ptr<const CodeEventMetadata>& holder);
  std::shared_ptr<const CodeEventMetadata> build_metadata(PyObject* code, bool& excluded);
  bool record_direct(EventKind kind, PyObject* argument, MonitorThreadState& state,
                     const CodeEventMetadata& metadata, bool& recorded, container::Appended& stored);
  // What the frame writer needs for the event, this thread's encoder included.
  // Inline: built on every event, and constructed in place only when the
  // compiler sees the whole of it.
  FrameRecordInput record_input(const EventFrame& frame, EventKind kind, PyObject* argument, MonitorThreadState& state,
                                const CodeEventMetadata& metadata, const FrameId& id,
                                const std::optional<UserCodeCallSite>& call_site, const PrecomputedCode& precomputed) {
    return FrameRecordInput{
        .frame = frame,
        .serializer = serializer_.get(),
        .path_cache = &*path_cache_,
        .call_site = &call_site,
        .value_kind = (kind == EventKind::kUnwind || kind == EventKind::kThrow)
                          ? ValueKind::kException
                          : (kind == EventKind::kReturn || kind == EventKind::kYield ? ValueKind::kArgument
                                                                                       : ValueKind::kNone),
        .value = argument,
        .event = kind,
        .co_name = metadata.co_name,
        .frame_id = id,
        .lightweight_repr = lightweight_repr_,
        .omit_return_locals = omit_return_locals_,
        .precomputed = &precomputed,
        .max_value_bytes = max_value_bytes_,
        .max_value_items = max_value_items_,
        .encoder = &thread_encoder(state),
    };
  }
  // The frame record of the event built into a new buffer (nothing for an
  // exit whose entry was not recorded); false with an exception set.
  bool build_frame_record(const EventFrame& frame, EventKind kind, PyObject* argument, MonitorThreadState& state,
                          const CodeEventMetadata& metadata, std::optional<container::Bytes>& out,
                          FrameId& id);
  // The thread's frame buffer for the current registry generation
  // (registering the thread first when needed); false with an exception set.
  bool thread_buffer(MonitorThreadState& state) {
    if (state.buffer && state.buffer_generation == registry_.generation()) [[likely]] return true;
    return register_thread_buffer(state);
  }
  [[gnu::noinline]] bool register_thread_buffer(MonitorThreadState& state);
  // The thread's encoder, built with its interning context on first use.
  NativeMsgpackEncoder& thread_encoder(MonitorThreadState& state) {
    if (!state.encoder) [[unlikely]] build_thread_encoder(state);
    return *state.encoder;
  }
  [[gnu::noinline]] void build_thread_encoder(MonitorThreadState& state);
  void abandon_entry(EventKind kind, const EventFrame& frame, MonitorThreadState& state, const FrameId* id);
  PyObject* return_or_log(PyObject* result);
  void stop_after_write_failure(PyObject* error);

  // instruction_events.cc
  PyObject* instruction_hooks_off_result(PyObject* code, int offset);
  // The code's instruction metadata; null for code that is not recorded.
  // False with an exception set.
  bool instruction_metadata(PyObject* code, MonitorThreadState& state, const CodeInstructionMetadata*& out);
  std::shared_ptr<const CodeInstructionMetadata> build_instruction_metadata(
      PyObject* code, std::shared_ptr<const CodeEventMetadata> metadata);

  // assignments.cc
  // Writes the thread's pending assignments whose stores have run. False
  // only with an exception set that belongs to the program; the tracer's
  // own errors are logged.
  [[gnu::noinline]] bool begin_callback(MonitorThreadState& state, uint8_t flags, assign::CallbackKind kind);
  bool write_assignments(MonitorThreadState& state, const PendingAssignment& pending);
  void drop_waiting_assignments(MonitorThreadState& state, uint8_t flags);
  void update_assignment_flags(const MonitorThreadState& state);

  // collecting_route.cc
  enum class Collected : uint8_t { kNone, kDisable, kError };
  PyObject* collecting_event(EventKind kind, PyObject* argument, MonitorThreadState& state,
                             const CodeEventMetadata& metadata, uint64_t generation, uintptr_t stack_key);
  Collected record_collecting(EventKind kind, PyObject* argument, MonitorThreadState& state,
                              const CodeEventMetadata& metadata);

  // frame_capture.cc
  bool push_frames_call(MonitorThreadState& state, CollectedRecords collected, const std::string& co_name);
  bool push_frames_return(MonitorThreadState& state, CollectedRecords collected, bool flush_now,
                          const std::string& co_name);
  // `armed`: whether the thread's sub-trees are tracked after this append.
  bool push_frame_data(MonitorThreadState& state, std::vector<container::Bytes> records,
                       std::span<const std::string> labels, bool final, container::Appended& appended, bool& armed);
  bool after_recorded_exit(EventKind kind, MonitorThreadState& state, bool stored);
  void exit_recorded(EventKind kind, MonitorThreadState& state);
  void start_test_trace();
  void unwind_test_markers();

  // subtree_flush.cc
  // Counts `bytes` just appended to the thread's store; whether its
  // sub-trees are tracked (armed). Only while flushing is enabled.
  bool count_flush_bytes(MonitorThreadState& state, uint64_t bytes) { return flusher_.count(state.flush, bytes); }
  // While armed, an assignment record is a closed sub-tree of its own, so
  // a run of calls and assignments can be cut out together.
  bool close_assignment_subtree(MonitorThreadState& state, const container::Appended& stored);
  // Records the stored records [first, end) as one closed sub-tree of the
  // thread's innermost open one (its root when none is open), then flushes
  // when the thread's bytes ask for it.
  bool close_range_subtree(MonitorThreadState& state, uint64_t first, uint64_t end, uint64_t bytes);

  // Bookkeeping after one event's records were stored, for an armed thread:
  // an entry opens a sub-tree at `frame_index`; an exit closes the top one
  // at `end_index`. Then flushes unless `flush_now` is false. False with an
  // exception set when a flush failed.
  [[gnu::noinline]] bool track_subtree(MonitorThreadState& state, EventKind kind, const std::string& co_name,
                                       uint64_t frame_index, uint64_t end_index, uint64_t event_bytes,
                                       bool flush_now);
  // After the records of a test trace's last event: its whole range is one
  // closed sub-tree of the root.
  bool close_test_subtree(MonitorThreadState& state, uint64_t end_index);
  // Cuts the largest runs out of the thread's store while its byte count is
  // above half the threshold, once it has reached the threshold.
  bool maybe_flush_segments_with_current_bytes(MonitorThreadState& state);
  void reset_subtree_tracking() { flusher_.reset(); }
  // Handles a failed flush after an event was stored (Part of the event's
  // outcome: the program's errors undo a return's identity).
  bool after_failed_flush(EventKind kind, MonitorThreadState& state);

  // trace_points.cc
  void after_recorded(EventKind kind, const CodeEventMetadata& metadata, MonitorThreadState& state);
  bool save_trace_point(const std::string& thread_key, std::vector<container::Bytes> records,
                        container::TraceCapture* capture, const std::string& co_name);

  // trace_finishing.cc
  std::optional<TraceInputs> take_trace_inputs();
  std::optional<FinishedTrace> finish_trace_inputs();
  std::shared_ptr<container::TraceCapture> current_capture();
  std::optional<std::string> trace_name_for_full_capture(const TraceInputs& inputs);

  // Set at construction, never changed afterwards.
  std::string db_path_;
  std::string source_;
  std::optional<std::string> name_;
  bool one_trace_per_test_ = false;
  Config config_;
  py::Ref config_dict_;
  bool omit_return_locals_ = false;
  // Events read the running interpreter frame rather than asking for a
  // frame object: the layout is verified and VEXA_FRAME_OBJECTS=1 (which
  // tests use to record both ways) was not set when the monitor was made.
  bool interpreter_frames_ = false;
  bool line_events_ = false;
  bool lightweight_repr_ = false;
  uint64_t sqlite_busy_timeout_ = kDefaultSqliteBusyTimeout;
  std::optional<uint64_t> max_value_bytes_;
  std::optional<uint64_t> max_value_items_;
  std::unordered_set<std::string> trace_point_targets_;
  Finders include_;  // file-name patterns always recorded
  Finders ignore_;   // file-name patterns never recorded
  std::shared_ptr<IdleFilter> idle_filter_;  // shared with the idle callbacks that follow
  py::Ref sys_monitoring_;
  py::Ref disable_;         // sys.monitoring.DISABLE
  py::Ref current_thread_;  // threading.current_thread
  std::string building_thread_key_;
  py::Ref getframe_;          // sys._getframe
  py::Ref get_instructions_;  // dis.get_instructions
  std::shared_ptr<const SerializerState> serializer_;
  std::optional<FramePathCache> path_cache_;
  AssignmentOwner assignment_owner_;
  uint64_t serial_ = 0;  // process-unique, for the per-thread state cache

  // The trace being recorded.
  mutable std::mutex trace_id_mutex_;
  std::string trace_id_;
  std::string root_trace_id_;
  // The name given by the user, or the one derived from the building
  // thread's records once found; reset when a test trace begins.
  std::mutex trace_name_mutex_;
  std::optional<std::string> trace_name_;
  std::mutex timestamp_mutex_;
  double start_time_ = 0.0;
  std::mutex capture_mutex_;
  std::shared_ptr<container::TraceCapture> capture_;
  // The frame buffers and the thread table of the trace being recorded.
  FrameBufferRegistry registry_;
  ForkAwareMutex flush_lock_;
  // Per thread key: test starts and entry records of on-return targets
  // still running, oldest first.
  std::mutex markers_mutex_;
  std::unordered_map<std::string, std::vector<MarkerKind>> markers_;
  ForkAwareMutex save_lock_;

  SegmentFlusher flusher_;

  mutable std::mutex plugins_mutex_;
  std::shared_ptr<const PluginTable> plugins_;

  // Large values stored once per trace, for the monitor's whole life;
  // outlives the per-thread states below, whose encoders point into it.
  ValueInterning value_interning_;

  // Caches.
  CodeMetadataCache code_metadata_;
  InstructionCache instruction_cache_;
  std::mutex thread_states_mutex_;
  std::unordered_map<uint64_t, std::unique_ptr<MonitorThreadState>> thread_states_;

  // Session state.
  std::atomic<bool> active_{false};
  std::atomic<uint64_t> active_generation_{0};
  std::atomic<bool> idle_mode_{false};
  std::atomic<bool> panicked_{false};
  std::atomic<bool> write_failure_reported_{false};
  std::atomic<bool> disabled_for_session_{false};

};

}  // namespace vexa
