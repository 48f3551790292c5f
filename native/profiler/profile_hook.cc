// The event path of the profile-hook tracer: every CALL and RETURN of the
// traced program arrives here, on the program's own thread, with the
// interpreter lock held. The code is classified once (the verdict is kept per
// thread and in the shared cache); included code without plugin processors
// writes its frame record straight into the thread's frame store, code
// watched by processors (and every event in one-trace-per-test mode) collects
// its records first and stores them together (profiler_capture.cc).
#include <Python.h>

#include <algorithm>

#include "core/container/trace_naming.h"
#include "core/hot_tls.h"
#include "core/invariant.h"
#include "profiler/profiler.h"
#include "python/errors.h"
#include "python/gil.h"
#include "records/frame_writer.h"
#include "records/thread_key.h"
#include "runtime/error_reporting.h"
#include "runtime/stack_guard.h"
#include "runtime/thread_hooks.h"
#include "selection/filters.h"

namespace vexa {
namespace {

uint64_t profiler_thread_number() {
  static std::atomic<uint64_t> next{1};
  VEXA_HOT_TLS thread_local uint64_t number = 0;
  if (number == 0) number = next.fetch_add(1);
  return number;
}

EventKind kind_of(bool is_return) { return is_return ? EventKind::kReturn : EventKind::kCall; }

}  // namespace

bool may_resume(PyObject* frame) {
  constexpr long kResumable = CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR;
  PyCodeObject* code = PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame));
  const bool resumable = (code->co_flags & kResumable) != 0;
  Py_DECREF(code);
  return resumable;
}

ProfilerThreadState& Profiler::thread_state() {
  struct Cached {
    uint64_t serial = 0;
    ProfilerThreadState* state = nullptr;
  };
  VEXA_HOT_TLS thread_local Cached cached;
  if (cached.serial == serial_) [[likely]] return *cached.state;
  std::lock_guard lock(thread_states_mutex_);
  auto& slot = thread_states_[profiler_thread_number()];
  if (!slot) slot = std::make_unique<ProfilerThreadState>();
  cached = {serial_, slot.get()};
  return *slot;
}

std::shared_ptr<const CodeEventMetadata> Profiler::build_metadata(PyObject* code, bool& excluded) {
  excluded = false;
  std::string filename, co_name;
  code_text(code, "co_filename", "code.co_filename is always a string", filename);
  code_text(code, "co_name", "code.co_name is always a string", co_name);
  const FrameVerdict verdict = classify_file_name(filename, include_, ignore_);
  const bool has_processors = plugins_->contains(co_name);
  if (verdict == FrameVerdict::kExcluded && !has_processors) {
    excluded = true;
    return nullptr;
  }
  return build_code_metadata(code, std::move(filename), std::move(co_name), verdict != FrameVerdict::kExcluded,
                             has_processors, *path_cache_);
}

[[gnu::noinline]] bool Profiler::resolve_metadata(PyObject* code, ProfilerThreadState& state,
                                                   const CodeEventMetadata*& metadata,
                                                   std::shared_ptr<const CodeEventMetadata>& holder) {
  const auto address = reinterpret_cast<uintptr_t>(code);
  auto cached = code_metadata_.lookup(address);
  if (cached.found) {
    holder = std::move(cached.metadata);
    metadata = holder.get();
    if (!metadata || metadata->included) state.local_code.insert_or_assign(address, metadata);
    return true;
  }
  bool excluded = false;
  auto built = build_metadata(code, excluded);
  if (excluded) {
    // Remembered on the thread only while the cache pins the code: past the
    // cap, excluded code is classified again at each event.
    if (code_metadata_.insert_excluded(address, py::Ref::borrow(code))) {
      state.local_code.insert_or_assign(address, nullptr);
    }
    metadata = nullptr;
    return true;
  }
  if (!built) return false;
  holder = code_metadata_.insert_full(address, std::move(built));
  metadata = holder.get();
  if (metadata->included) state.local_code.insert_or_assign(address, metadata);
  return true;
}

bool Profiler::thread_id(ProfilerThreadState& state) {
  const uint64_t thread_state_id = PyThreadState_GetID(PyThreadState_Get());
  if (state.thread && state.thread->thread_state_id == thread_state_id &&
      is_current_process(state.thread->process)) [[likely]] {
    return true;
  }
  if (state.thread && !is_current_process(state.thread->process)) {
    // A forked child: never write into the parent's snapshot file.
    std::lock_guard lock(capture_mutex_);
    if (!is_current_process(capture_->process_stamp())) capture_->keep_in_memory();
  }
  py::Ref thread = py::Ref::steal(PyObject_CallNoArgs(current_thread_.get()));
  if (!thread) return false;
  std::string key;
  if (!get_thread_id(thread.get(), key)) return false;
  state.thread = CachedProfilerThread{thread_state_id, current_process_stamp(), std::move(key), ThreadInfo::of(thread.get())};
  state.buffer.reset();  // the store of another key
  return true;
}

bool Profiler::thread_buffer(ProfilerThreadState& state) {
  if (!thread_id(state)) return false;
  if (!state.buffer || state.buffer_generation != registry_.generation()) {
    auto capture = current_capture();
    auto [generation, buffer] = registry_.register_thread(state.thread->key, state.thread->info, capture);
    state.buffer = std::move(buffer);
    state.buffer_generation = generation;
  }
  return true;
}

NativeMsgpackEncoder& Profiler::thread_encoder(ProfilerThreadState& state) {
  if (!state.encoder) [[unlikely]] {
    state.interning.emplace(value_interning_, capture_mutex_, capture_);
    state.encoder.emplace(*serializer_, lightweight_repr_, max_value_bytes_, &*state.interning);
  }
  return *state.encoder;
}

void Profiler::abandon_entry(bool is_return, PyObject* frame, ProfilerThreadState& state, const FrameId* id) {
  if (is_return || !PyErr_Occurred()) return;
  py::Ref error = py::fetch_exception();
  if (error_reporting::reaches_program(error.get())) {
    state.frame_ids.abandon(reinterpret_cast<uintptr_t>(frame));
    if (id != nullptr) state.call_frames.abandon(*id);
  }
  py::restore_exception(std::move(error));
}

void Profiler::fill_record_input(FrameRecordInput& input, PyObject* frame, bool is_return, PyObject* arg,
                                 const CodeEventMetadata& metadata, const FrameId& id,
                                 const std::optional<UserCodeCallSite>& call_site,
                                 const PrecomputedCode& precomputed) {
  input.frame = EventFrame::of_object(frame);
  input.serializer = serializer_.get();
  input.path_cache = &*path_cache_;
  input.call_site = &call_site;
  // A call records None; a return its value (None for a frame that ended
  // with an exception, which the hook does not pass on).
  input.value_kind = is_return ? ValueKind::kArgument : ValueKind::kNone;
  input.value = arg;
  input.event = kind_of(is_return);
  input.co_name = metadata.co_name;
  input.frame_id = id;
  input.lightweight_repr = lightweight_repr_;
  input.omit_return_locals = omit_return_locals_;
  input.precomputed = &precomputed;
  input.max_value_bytes = max_value_bytes_;
  input.max_value_items = max_value_items_;
}

bool Profiler::record_direct(PyObject* frame, bool is_return, PyObject* arg, ProfilerThreadState& state,
                             const CodeEventMetadata& metadata) {
  const EventKind kind = kind_of(is_return);
  FrameId id;
  if (!state.frame_ids.for_event(kind, reinterpret_cast<uintptr_t>(frame), id)) return true;

  // The tracer's own Python calls below (current_thread, reprs) must not be
  // recorded.
  thread_hooks::Suspension suspended;
  std::optional<UserCodeCallSite> call_site;
  if (!state.call_frames.get_user_code_call_site(EventFrame::of_object(frame), kind, id, metadata.lines.get(), call_site)) {
    abandon_entry(is_return, frame, state, nullptr);
    return false;
  }
  const PrecomputedCode precomputed = metadata.precomputed();
  FrameRecordInput input;
  fill_record_input(input, frame, is_return, arg, metadata, id, call_site, precomputed);
  input.encoder = &thread_encoder(state);

  container::Appended stored;
  bool armed = false;
  for (;;) {
    if (!thread_buffer(state)) {
      abandon_entry(is_return, frame, state, &id);
      return false;
    }
    FrameBuffer& buffer = *state.buffer;  // kept alive by the thread's state
    {
      auto lock = py::lock_releasing_gil(buffer.mutex);
      if (state.buffer_generation == registry_.generation() && buffer.store) [[likely]] {
        // Values are published into the capture the record goes to.
        state.interning->set_direct(buffer.store->capture().get());
        auto appended = buffer.store->append_encoded(
            [&](container::Bytes& out) { return write_frame_with_serializer_inner(out, input); }, stored);
        state.interning->set_direct(nullptr);
        if (!appended) py::raise_io_error(appended.error());
        if (!appended || !*appended) {
          abandon_entry(is_return, frame, state, &id);
          return keep_recorded_event(false, frame, is_return, state);
        }
        armed = flusher_.enabled() && flusher_.count_lazily(state.flush, *buffer.store, stored.bytes);
        break;
      }
    }
    state.buffer.reset();  // taken while we waited: register again
  }
  if (!armed) [[likely]] return true;
  return track_subtree(state, is_return, metadata.co_name, stored.index, stored) ||
         keep_recorded_event(false, frame, is_return, state);
}

bool Profiler::record_collecting(PyObject* frame, bool is_return, PyObject* arg, ProfilerThreadState& state,
                                 const CodeEventMetadata& metadata) {
  const EventKind kind = kind_of(is_return);
  // The return of a frame whose call was given up is not recorded at all.
  if (is_return && state.frame_ids.take_abandoned(reinterpret_cast<uintptr_t>(frame))) return true;
  // Processors, reprs and the host calls below run Python code that must not
  // be recorded.
  thread_hooks::Suspension suspended;
  std::vector<container::Bytes> records;
  std::vector<std::string> labels;
  // A program-bound error of a processor at the return of a frame that
  // cannot resume waits until the event's records are stored, then becomes
  // the event's outcome.
  py::Ref held;
  const auto finish = [&](bool ok) -> bool {
    if (!held) return ok;
    if (!ok) {
      py::Ref error = py::fetch_exception();
      if (error && !error_reporting::reaches_program(error.get())) error_reporting::log_error(error.get());
    }
    py::restore_exception(std::move(held));
    return false;
  };
  // True to go on with the next processor; false ends the event (error set).
  const auto processor_failed = [&]() -> bool {
    py::Ref error = py::fetch_exception();
    if (!error_reporting::reaches_program(error.get())) {
      error_reporting::log_error(error.get());
      return true;
    }
    if (is_return && !may_resume(frame)) {
      if (!held) held = std::move(error);
      return true;
    }
    py::restore_exception(std::move(error));
    abandon_entry(is_return, frame, state, nullptr);
    return false;
  };

  if (metadata.has_processors) {
    if (auto found = plugins_->find(metadata.co_name); found != plugins_->end()) {
      for (const auto& processor : found->second) {
        if (!processor->applies_to(metadata.co_filename)) continue;
        const int matches = processor->matches_event(frame, kind, arg);
        if (matches < 0) {
          if (!processor_failed()) return finish(false);
          continue;
        }
        if (matches == 0) continue;
        py::Ref call_stack = state.call_frames.get_bound();
        std::optional<PluginRecord> record;
        if (!call_stack || !processor->process(frame, kind, arg, call_stack.get(), lightweight_repr_, record)) {
          if (!processor_failed()) return finish(false);
          continue;
        }
        if (record) {
          records.push_back(std::move(record->bytes));
          labels.push_back(std::move(record->label));
        }
      }
    }
  }

  // Code without a file name is attrs' generated code when attrs' factory
  // calls it: only then is it left out (it may still have plugin records).
  bool included = metadata.included;
  if (included && metadata.co_filename.empty() && !include_.check(metadata.co_filename)) {
    included = !attrs_filter(metadata.co_filename, frame);
  }
  FrameId id;
  bool has_frame_record = false;
  if (included && state.frame_ids.for_event(kind, reinterpret_cast<uintptr_t>(frame), id)) {
    std::optional<UserCodeCallSite> call_site;
    if (!state.call_frames.get_user_code_call_site(EventFrame::of_object(frame), kind, id, metadata.lines.get(), call_site)) {
      abandon_entry(is_return, frame, state, nullptr);
      return finish(false);
    }
    const PrecomputedCode precomputed = metadata.precomputed();
    FrameRecordInput input;
    fill_record_input(input, frame, is_return, arg, metadata, id, call_site, precomputed);
    // A test's start or end switches or saves the trace while this record is
    // stored: its values are written in full rather than published into a
    // capture it may not end up in.
    const bool test_boundary = std::ranges::any_of(labels, [](const std::string& label) {
      return label == container::kStartTestLabel || label == container::kEndTestLabel;
    });
    if (!test_boundary) input.encoder = &thread_encoder(state);
    container::Bytes record;
    if (!write_frame_with_serializer_inner(record, input)) {
      abandon_entry(is_return, frame, state, &id);
      return finish(false);
    }
    has_frame_record = true;
    records.push_back(std::move(record));
    labels.emplace_back("frame");
  }
  if (records.empty()) return finish(true);
  const bool stored = push_frames(state, is_return, metadata.co_name, std::move(records), std::move(labels));
  if (!stored && has_frame_record) abandon_entry(is_return, frame, state, &id);
  return finish(keep_recorded_event(stored, frame, is_return, state));
}

bool Profiler::record_event(PyObject* frame, bool is_return, PyObject* arg, ProfilerThreadState& state,
                            const CodeEventMetadata& metadata) {
  if (metadata.direct_route && !one_trace_per_test_ && !metadata.co_filename.empty()) [[likely]] {
    return record_direct(frame, is_return, arg, state, metadata);
  }
  return record_collecting(frame, is_return, arg, state, metadata);
}

// Only the tracer's own failures are logged; an error that belongs to the
// program goes back to it. A trace file that cannot be written (a full disk,
// a read-only directory) would fail every later record the same way: the
// cause is told once and recording stops.
int Profiler::finish_event(bool ok, PyObject* frame, PyObject* code, bool is_return) {
  if (ok) return 0;
  if (!PyErr_Occurred()) return 0;
  py::Ref error = py::fetch_exception();
  if (error_reporting::reaches_program(error.get())) {
    py::restore_exception(std::move(error));
    return -1;
  }
  if (PyErr_GivenExceptionMatches(error.get(), PyExc_OSError)) [[unlikely]] {
    stop_after_write_failure(error.get());
    return 0;
  }
  py::Ref filename = py::Ref::steal(PyObject_GetAttrString(code, "co_filename"));
  py::Ref name = filename ? py::Ref::steal(PyObject_GetAttrString(code, "co_name")) : py::Ref();
  if (!name) {
    PyErr_Clear();
    error_reporting::log_error(error.get());
    return 0;
  }
  error_reporting::log_profiler_error(error.get(), frame, is_return ? "return" : "call", filename.get(), name.get());
  return 0;
}

[[gnu::noinline]] void Profiler::stop_after_write_failure(PyObject* error) {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  py::Ref text = py::Ref::steal(PyObject_Str(error));
  if (!text) PyErr_Clear();
  py::Ref args = py::Ref::steal(PyUnicode_FromFormat("Vexa stopped recording: the trace could not be written: %s: %S",
                                                     Py_TYPE(error)->tp_name, text ? text.get() : Py_None));
  if (args) args = py::Ref::steal(PyTuple_Pack(1, args.get()));
  if (args) {
    error_reporting::log_warning(args.get(), nullptr);
  } else {
    PyErr_Clear();
  }
}

int Profiler::on_event(ProfilerThreadState& state, PyObject* frame, PyObject* code,
                       const CodeEventMetadata* const* known, bool is_return, PyObject* arg) {
  if (arg == nullptr) arg = Py_None;
  const CodeEventMetadata* metadata = known != nullptr ? *known : nullptr;
  std::shared_ptr<const CodeEventMetadata> holder;  // only for code not kept on the thread
  if (known == nullptr) [[unlikely]] {
    if (!resolve_metadata(code, state, metadata, holder)) return finish_event(false, frame, code, is_return);
  }
  if (metadata == nullptr) return 0;  // excluded

  const StackCheck check = check_stack_with(is_return ? StackSide::kExit : StackSide::kEntry, code);
  struct RestoreOmitting {
    bool previous;
    ~RestoreOmitting() { OmittingValues::restore(previous); }
  } restore{check.previous_omitting};
  if (check.decision == StackDecision::kSkip) return 0;
  if (omitting_values()) arg = Py_None;
  return finish_event(record_event(frame, is_return, arg, state, *metadata), frame, code, is_return);
}

}  // namespace vexa
