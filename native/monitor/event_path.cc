// The event path of the monitoring tracer: every frame event of the traced
// program arrives here, on the program's own thread, with the interpreter
// lock held. It classifies the code once (cached per thread and per
// monitor), asks the stack guard, and writes the frame record straight into
// the thread's frame store (the direct route). Code watched by plugin
// processors takes the collecting route instead (collecting_route.cc).
#include <Python.h>

#include "core/container/writer_circuit.h"
#include "core/hot_tls.h"
#include "python/errors.h"
#include "python/args.h"
#include "python/gil.h"
#include "records/event_frame.h"
#include "records/fast_locals.h"
#include "records/frame_writer.h"
#include "records/thread_key.h"
#include "monitor/monitor.h"
#include "runtime/context_gate.h"
#include "runtime/error_reporting.h"
#include "runtime/stack_guard.h"
#include "runtime/thread_hooks.h"
#include "selection/filters.h"

namespace vexa {
namespace {

bool may_disable(EventKind kind) { return ((kDisableableMask >> uint8_t(kind)) & 1) != 0; }

using py::new_none;

uint64_t this_thread_number() {
  static std::atomic<uint64_t> next{1};
  VEXA_HOT_TLS thread_local uint64_t number = 0;
  if (number == 0) number = next.fetch_add(1);
  return number;
}

}  // namespace

VEXA_HOT_TLS constinit thread_local ThreadStateCache t_thread_state;

MonitorThreadState& Monitor::find_thread_state() {
  std::lock_guard lock(thread_states_mutex_);
  auto& slot = thread_states_[this_thread_number()];
  if (!slot) slot = std::make_unique<MonitorThreadState>();
  t_thread_state = {serial_, slot.get()};
  return *slot;
}

PyObject* Monitor::disable_result(EventKind kind) const {
  return may_disable(kind) ? disable_.new_reference() : new_none();
}

bool Monitor::statically_excluded(PyObject* code) {
  const CodeEventMetadata* const* found = thread_state().local_code.find(reinterpret_cast<uintptr_t>(code));
  if (found != nullptr) return *found == nullptr;
  const int may_record = idle_filter_->session_may_record(code);
  if (may_record < 0) PyErr_Clear();
  return may_record == 0;
}

PyObject* Monitor::hooks_off_result(PyObject* code, EventKind kind) {
  // Code that any session would exclude may be switched off at its location.
  if (statically_excluded(code)) return disable_result(kind);
  // A worker's or the tracer's own events must not switch off locations that
  // the program's threads record: answer None and let the event pass.
  return new_none();
}

std::shared_ptr<const CodeEventMetadata> Monitor::build_metadata(PyObject* code, bool& excluded) {
  excluded = false;
  std::string filename, co_name;
  code_text(code, "co_filename", "Code objects always define co_filename", filename);
  code_text(code, "co_name", "Code objects always define co_name", co_name);
  const int included = include_frame(filename, include_, ignore_);
  if (included < 0) return nullptr;
  const bool has_processors = plugin_table()->contains(co_name);
  if (!included && !has_processors) {
    excluded = true;
    return nullptr;
  }
  return build_code_metadata(code, std::move(filename), std::move(co_name), included != 0, has_processors,
                             *path_cache_);
}

[[gnu::noinline]] bool Monitor::resolve_metadata(PyObject* code, MonitorThreadState& state,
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
    // Remembered on the thread only while the cache pins the code: the
    // address of an unpinned code object may come back as other code.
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

void Monitor::build_thread_encoder(MonitorThreadState& state) {
  state.interning.emplace(value_interning_, capture_mutex_, capture_);
  state.encoder.emplace(*serializer_, lightweight_repr_, max_value_bytes_, &*state.interning);
}

bool Monitor::register_thread_buffer(MonitorThreadState& state) {
  if (!state.thread_key) {
    py::Ref thread = py::Ref::steal(PyObject_CallNoArgs(current_thread_.get()));
    if (!thread) return false;
    std::string key;
    if (!get_thread_id(thread.get(), key)) return false;
    state.thread = ThreadInfo::of(thread.get());
    state.thread_key = std::move(key);
  }
  if (!state.buffer || state.buffer_generation != registry_.generation()) {
    auto capture = current_capture();
    auto [generation, buffer] = registry_.register_thread(*state.thread_key, *state.thread, capture);
    state.buffer = std::move(buffer);
    state.buffer_generation = generation;
  }
  return true;
}

void Monitor::abandon_entry(EventKind kind, const EventFrame& frame, MonitorThreadState& state, const FrameId* id) {
  if (!is_entry(kind) || !PyErr_Occurred()) return;
  py::Ref error = py::fetch_exception();
  if (error_reporting::reaches_program(error.get())) {
    state.frame_ids.abandon(frame.key());
    if (id != nullptr) state.call_frames.abandon(*id);
  }
  py::restore_exception(std::move(error));
}

bool Monitor::record_direct(EventKind kind, PyObject* argument, MonitorThreadState& state,
                            const CodeEventMetadata& metadata, bool& recorded, container::Appended& stored) {
  recorded = false;
  const EventFrame frame = EventFrame::current(interpreter_frames_);
  if (!frame) {
    PyErr_SetString(PyExc_RuntimeError, "a monitoring event arrived without a running frame");
    return false;
  }
  FrameId id;
  if (!state.frame_ids.for_event(kind, frame.key(), id)) return true;

  // The tracer's own Python calls below (current_thread, reprs) must not be
  // recorded, nor re-enter this path.
  thread_hooks::Suspension suspended;
  std::optional<UserCodeCallSite> call_site;
  if (!state.call_frames.get_user_code_call_site(frame, kind, id, metadata.lines.get(), call_site)) {
    abandon_entry(kind, frame, state, nullptr);
    return false;
  }
  const PrecomputedCode precomputed = metadata.precomputed();
  const FrameRecordInput input = record_input(frame, kind, argument, state, metadata, id, call_site, precomputed);

  for (;;) {
    if (!thread_buffer(state)) {
      abandon_entry(kind, frame, state, &id);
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
        if (!appended) {
          py::raise_io_error(appended.error());
          abandon_entry(kind, frame, state, &id);
          return false;
        }
        if (!*appended) {
          abandon_entry(kind, frame, state, &id);
          return false;
        }
        recorded = true;
        return true;
      }
    }
    state.buffer.reset();  // taken while we waited: register again
  }
}

PyObject* Monitor::return_or_log(PyObject* result) {
  if (result != nullptr) return result;
  if (!PyErr_Occurred()) return new_none();
  py::Ref error = py::fetch_exception();
  if (error_reporting::reaches_program(error.get())) {
    py::restore_exception(std::move(error));
    return nullptr;
  }
  if (PyErr_GivenExceptionMatches(error.get(), PyExc_OSError)) [[unlikely]] {
    stop_after_write_failure(error.get());
    return new_none();
  }
  error_reporting::log_error(error.get());
  if (writer_circuit_open()) disable_events();
  return new_none();
}

// The trace file cannot be written (a full disk, a file-size limit, a
// read-only directory): every later record would fail the same way, so the
// cause is told once and the tool's events are switched off. Saving then
// reports the trace as not saved.
[[gnu::noinline]] void Monitor::stop_after_write_failure(PyObject* error) {
  if (!write_failure_reported_.exchange(true, std::memory_order_acq_rel)) {
    py::Ref text = py::Ref::steal(PyObject_Str(error));
    if (!text) PyErr_Clear();
    py::Ref args = py::Ref::steal(PyUnicode_FromFormat(
        "Vexa stopped recording: the trace could not be written: %s: %S", Py_TYPE(error)->tp_name,
        text ? text.get() : Py_None));
    if (args) args = py::Ref::steal(PyTuple_Pack(1, args.get()));
    if (args) {
      error_reporting::log_warning(args.get(), nullptr);
    } else {
      PyErr_Clear();
    }
  }
  disable_events();
}

// Kept out of line so that the direct route's callback stays as lean as it
// was before plugins existed.
[[gnu::noinline]] PyObject* Monitor::collecting_event(EventKind kind, PyObject* argument,
                                                      MonitorThreadState& state,
                                                      const CodeEventMetadata& metadata, uint64_t generation,
                                                      uintptr_t stack_key) {
  switch (record_collecting(kind, argument, state, metadata)) {
    case Collected::kNone: break;
    case Collected::kDisable:
      forget_entry(stack_key);
      if (may_disable(kind) && generation == active_generation() && active()) return disable_.new_reference();
      break;
    case Collected::kError: return return_or_log(nullptr);
  }
  return new_none();
}

PyObject* Monitor::on_event(PyObject* code, EventKind kind, PyObject* argument, int offset) {
  if (idle_mode()) [[unlikely]] return idle_result(code, kind);
  const uint64_t generation = active_generation();
  if (!active()) return new_none();  // paused: nothing is recorded

  if (thread_hooks::hooks_off()) return hooks_off_result(code, kind);
  if (panicked()) {
    disabled_for_session_.store(true, std::memory_order_release);
    return generation == active_generation() && active() ? disable_result(kind) : new_none();
  }

  MonitorThreadState& state = thread_state();
  // From here on the callback may let go of the interpreter lock (waiting
  // for a store, running a repr): a session must not end under it.
  InCallback in_callback(state);
  const CodeEventMetadata* const* found = state.local_code.find(reinterpret_cast<uintptr_t>(code));
  const CodeEventMetadata* metadata = found != nullptr ? *found : nullptr;
  const auto answer_disable = [&]() -> PyObject* {
    if (may_disable(kind) && generation == active_generation() && active()) return disable_.new_reference();
    return new_none();
  };
  // Stores seen by instruction events are written before this event's
  // record, so excluded code must not end the event while one is pending.
  const uint8_t assignment_flags =
      thread_hooks::assignment_pending() ? thread_hooks::assignment_flags(assignment_owner_.number) : 0;
  if (found != nullptr && metadata == nullptr && assignment_flags == 0) return answer_disable();

  const StackSide side = is_entry(kind) ? StackSide::kEntry : StackSide::kExit;
  const StackCheck check = check_stack_with(side, code, offset);
  struct RestoreOmitting {
    bool previous;
    ~RestoreOmitting() { OmittingValues::restore(previous); }
  } restore{check.previous_omitting};
  if (check.decision == StackDecision::kSkip) return new_none();
  if (assignment_flags != 0) [[unlikely]] {
    const auto at = kind == EventKind::kUnwind ? assign::CallbackKind::kUnwind : assign::CallbackKind::kOther;
    if (!begin_callback(state, assignment_flags, at)) {
      forget_entry(check.key);
      return return_or_log(nullptr);
    }
    if (found != nullptr && metadata == nullptr) {  // excluded code, kept going for the assignments
      forget_entry(check.key);
      return answer_disable();
    }
  }
  if (omitting_values()) argument = Py_None;

  std::shared_ptr<const CodeEventMetadata> holder;  // only for code met the first time
  if (found == nullptr) [[unlikely]] {
    if (!resolve_metadata(code, state, metadata, holder)) return return_or_log(nullptr);
    if (!metadata) {
      forget_entry(check.key);
      return answer_disable();
    }
  }
  // Another task's or thread's work while one unit of work is recorded. Asked
  // only of code that would be recorded: excluded code was switched off above,
  // as in any session, so the work kept out does not call back for it again.
  if (context_gate::closed()) [[unlikely]] {
    forget_entry(check.key);
    return new_none();
  }
  if (!metadata->direct_route) [[unlikely]] {
    return collecting_event(kind, argument, state, *metadata, generation, check.key);
  }
  bool recorded = false;
  container::Appended stored;
  if (!record_direct(kind, argument, state, *metadata, recorded, stored)) return return_or_log(nullptr);
  if (!recorded) return new_none();
  // The flush of a trace-point target's return waits until the trace point
  // has copied its records.
  bool flush_deferred = false;
  if (flusher_.enabled() && count_flush_bytes(state, stored.bytes)) [[unlikely]] {
    flush_deferred = kind == EventKind::kReturn && trace_point_targets_.contains(metadata->co_name);
    if (!track_subtree(state, kind, metadata->co_name, stored.index, stored.next, stored.bytes, !flush_deferred) &&
        !after_failed_flush(kind, state)) {
      return return_or_log(nullptr);
    }
  }
  if (has_trace_points()) {
    after_recorded(kind, *metadata, state);
    if (flush_deferred && !maybe_flush_segments_with_current_bytes(state) && !after_failed_flush(kind, state)) {
      return return_or_log(nullptr);
    }
  }
  return new_none();
}

}  // namespace vexa
