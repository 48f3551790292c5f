// Writing assignment records: at the start of a thread's callbacks, the
// pending stores seen by earlier instruction events are judged (run, still
// running, or never run) and those that ran are written into the thread's
// frame store, before the record of the event that called back.
//
// An assignment record is a map of eight entries: "path" (file and line of
// the store), "co_name", "qualname", "event" ("line"), "frame_id" (nil when
// the storing frame's entry was not recorded), "timestamp" (of the
// instruction event), "type" ("frame") and "assign": the tuple (name, value)
// as the value encoder writes tuples (EXT 6 around a two-element array).
#include <Python.h>

#include <cstring>

#include "core/msgpack/writer.h"
#include "monitor/monitor.h"
#include "python/errors.h"
#include "python/gil.h"
#include "runtime/error_reporting.h"
#include "runtime/thread_hooks.h"
#include "values/encoder.h"
#include "values/leaf_payload.h"

namespace vexa {
namespace {

namespace mp = msgpack;

// Room left before an EXT payload for its longest header (ext 32).
constexpr size_t kExtHeaderRoom = 6;

void write_text(mp::Bytes& out, std::string_view text, const char* invariant) {
  if (!mp::fits_u32(text.size())) fail_invariant(invariant);
  mp::write_str(out, text);
}

// "module.qualname"; nil when the module has no text.
void write_qualname(mp::Bytes& out, PyObject* module, const std::string& qualname) {
  py::Ref text = PyUnicode_Check(module) ? py::Ref::borrow(module) : py::Ref::steal(PyObject_Str(module));
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    mp::write_nil(out);
    return;
  }
  const size_t length = size_t(size) + 1 + qualname.size();
  if (!mp::fits_u32(length)) fail_invariant("frame qualname length should fit in u32");
  mp::write_str_header(out, uint32_t(length));
  mp::append(out, utf8, size_t(size));
  mp::put_u8(out, '.');
  mp::append(out, qualname.data(), qualname.size());
}

// Replaces the room reserved at `at` by the shortest EXT header for the
// payload after it, the encoder's own layout of a tuple.
void finish_ext(mp::Bytes& out, size_t at, int8_t code) {
  const size_t payload_at = at + kExtHeaderRoom;
  const size_t size = out.size() - payload_at;
  if (!mp::fits_u32(size)) fail_invariant("assignment value length should fit in u32");
  mp::Bytes header;
  header.reserve(kExtHeaderRoom);
  mp::write_ext_header(header, code, uint32_t(size));
  std::memcpy(out.data() + at, header.data(), header.size());
  std::memmove(out.data() + at + header.size(), out.data() + payload_at, size);
  out.resize(at + header.size() + size);
}

bool write_assignment_record(mp::Bytes& out, const PendingAssignment& pending, const StoreName& name,
                             PyObject* value, NativeMsgpackEncoder& encoder) {
  const CodeEventMetadata& code = *pending.code->code;
  mp::write_map_header(out, 8);
  mp::write_str(out, "path");
  write_text(out, pending.store->path, "frame path length should fit in u32");
  mp::write_str(out, "co_name");
  write_text(out, code.co_name, "frame co_name length should fit in u32");
  mp::write_str(out, "qualname");
  write_qualname(out, pending.module.get(), code.co_qualname);
  mp::write_str(out, "event");
  mp::write_str(out, "line");
  mp::write_str(out, "frame_id");
  if (pending.frame_id) {
    mp::write_str(out, pending.frame_id->view());
  } else {
    mp::write_nil(out);
  }
  mp::write_str(out, "timestamp");
  mp::write_f64(out, pending.time);
  mp::write_str(out, "type");
  mp::write_str(out, "frame");
  mp::write_str(out, "assign");
  const size_t at = out.size();
  out.resize(at + kExtHeaderRoom);
  mp::write_array_header(out, 2);
  write_text(out, name.text, "assignment name length should fit in u32");
  auto encoded = encoder.encode_value(value, out);
  if (!encoded) {
    std::move(encoded.error()).into_pyerr();
    return false;
  }
  finish_ext(out, at, ext_code::kTuple);
  return true;
}

// The stored value, or null: with an exception set on failure, without one
// when the variable is not bound (nothing is written for it then).
py::Ref stored_value(const PendingAssignment& pending, const StoreName& name) {
  auto* frame = reinterpret_cast<PyFrameObject*>(pending.frame.get());
  if (pending.store->kind == StoreKind::kGlobal) {
    py::Ref globals = py::Ref::steal(PyFrame_GetGlobals(frame));
    if (!globals) return {};
    PyObject* value = PyDict_GetItemWithError(globals.get(), name.name.get());  // borrowed
    return py::Ref::borrow(value);
  }
  py::Ref value = py::Ref::steal(PyFrame_GetVar(frame, name.name.get()));
  if (!value && PyErr_ExceptionMatches(PyExc_NameError)) PyErr_Clear();
  return value;
}

// Logs the tracer's own error; false when the error belongs to the program
// (it stays set).
bool log_unless_program() {
  py::Ref error = py::fetch_exception();
  if (error_reporting::reaches_program(error.get())) {
    py::restore_exception(std::move(error));
    return false;
  }
  error_reporting::log_error(error.get());
  return true;
}

}  // namespace

bool Monitor::write_assignments(MonitorThreadState& state, const PendingAssignment& pending) {
  // Reprs of the values and current_thread() are the tracer's own calls.
  thread_hooks::Suspension suspended;
  for (const StoreName& name : pending.store->names) {
    py::Ref value = stored_value(pending, name);
    if (!value) {
      if (PyErr_Occurred() && !log_unless_program()) return false;
      continue;
    }
    bool written = false;
    container::Appended stored;
    for (;;) {
      if (!thread_buffer(state)) break;
      std::shared_ptr<FrameBuffer> buffer = state.buffer;
      auto lock = py::lock_releasing_gil(buffer->mutex);
      if (state.buffer_generation != registry_.generation() || !buffer->store) {
        state.buffer.reset();  // taken while we waited: register again
        continue;
      }
      // The thread's encoder, as frame records use it: one record at a time.
      NativeMsgpackEncoder& encoder = thread_encoder(state);
      encoder.set_max_bytes(max_value_bytes_);
      encoder.set_max_items(max_value_items_);
      state.interning->set_direct(buffer->store->capture().get());
      auto appended = buffer->store->append_encoded(
          [&](container::Bytes& out) { return write_assignment_record(out, pending, name, value.get(), encoder); },
          stored);
      state.interning->set_direct(nullptr);
      encoder.end_record();
      if (!appended) {
        py::raise_io_error(appended.error());
      } else {
        written = *appended;
      }
      break;
    }
    if (!written && !log_unless_program()) return false;
    if (written && flusher_.enabled() && count_flush_bytes(state, stored.bytes)) [[unlikely]] {
      if (!close_assignment_subtree(state, stored) && !log_unless_program()) return false;
    }
  }
  return true;
}

bool Monitor::begin_callback(MonitorThreadState& state, uint8_t flags, assign::CallbackKind kind) {
  ThreadAssignments& assignments = state.assignments;
  // The flags are the truth: what they no longer announce is stale.
  if ((flags & kCurrentAssignmentBit) == 0) assignments.current.reset();
  if ((flags & kWaitingAssignmentsBit) == 0) assignments.waiting.clear();

  PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  const assign::CallbackPoint at{kind, reinterpret_cast<uintptr_t>(frame),
                                 frame != nullptr ? int64_t(PyFrame_GetLasti(reinterpret_cast<PyFrameObject*>(frame)))
                                                  : -1};
  bool ok = true;
  const auto judge = [&](PendingAssignment& assignment) {
    if (!ok) return;  // the program's exception ends the writing; the rest is dropped
    const auto progress =
        assign::store_progress(reinterpret_cast<uintptr_t>(assignment.frame.get()), assignment.offset, at);
    switch (progress) {
      case assign::StoreProgress::kCompleted: ok = write_assignments(state, assignment); break;
      case assign::StoreProgress::kRunning: assignments.waiting.push_back(std::move(assignment)); break;
      case assign::StoreProgress::kAbandoned: break;
    }
  };
  // Older stores first: the waiting ones, then the current one.
  if (!assignments.waiting.empty()) [[unlikely]] {
    std::vector<PendingAssignment> waiting = std::exchange(assignments.waiting, {});
    for (PendingAssignment& assignment : waiting) judge(assignment);
  }
  if (assignments.current) {
    PendingAssignment current = std::move(*assignments.current);
    assignments.current.reset();
    judge(current);
  }
  update_assignment_flags(state);
  return ok;
}

bool Monitor::write_own_assignments() {
  if (!thread_hooks::assignment_pending()) return true;
  const uint8_t flags = thread_hooks::assignment_flags(assignment_owner_.number);
  if (flags == 0) return true;
  return begin_callback(thread_state(), flags, assign::CallbackKind::kOther);
}

void Monitor::drop_waiting_assignments(MonitorThreadState& state, uint8_t flags) {
  if ((flags & kCurrentAssignmentBit) != 0) state.assignments.current.reset();
  if ((flags & kWaitingAssignmentsBit) != 0) state.assignments.waiting.clear();
  update_assignment_flags(state);
}

void Monitor::update_assignment_flags(const MonitorThreadState& state) {
  const uint8_t flags = state.assignments.flags();
  const uint8_t cleared = uint8_t(~flags & (kCurrentAssignmentBit | kWaitingAssignmentsBit));
  if (cleared != 0) thread_hooks::set_assignment(assignment_owner_, cleared, false);
  if (flags != 0) thread_hooks::set_assignment(assignment_owner_, flags, true);
}

}  // namespace vexa
