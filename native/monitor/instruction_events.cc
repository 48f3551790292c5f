// The instruction callback of the monitoring tracer (line events): each
// store to a variable of recorded code becomes the thread's pending
// assignment; every other instruction location, and every location of code
// that is not recorded, is switched off with DISABLE at its first event, so
// after warm-up only the stores of recorded code call back.
#include <Python.h>

#include <array>
#include <string_view>

#include "core/ids/clock.h"
#include "monitor/monitor.h"
#include "monitor/store_scan.h"
#include "python/errors.h"
#include "records/qualname.h"
#include "runtime/context_gate.h"
#include "runtime/error_reporting.h"
#include "runtime/stack_guard.h"
#include "runtime/thread_hooks.h"

namespace vexa {
namespace {

using py::new_none;

// How a handled instruction names what it stores (its `argval`).
enum class StoredNames : uint8_t {
  kName,   // the name itself
  kFirst,  // a (stored, loaded) pair: the first
  kBoth,   // a pair of stored names, in order
};

struct HandledStore {
  std::string_view opname;
  StoreKind kind;
  StoredNames names;
};

constexpr std::array<HandledStore, 5> kHandledStores = {{
    {"STORE_FAST", StoreKind::kFast, StoredNames::kName},
    {"STORE_DEREF", StoreKind::kDeref, StoredNames::kName},
    {"STORE_GLOBAL", StoreKind::kGlobal, StoredNames::kName},
    {"STORE_FAST_LOAD_FAST", StoreKind::kFast, StoredNames::kFirst},
    {"STORE_FAST_STORE_FAST", StoreKind::kFast, StoredNames::kBoth},
}};

const HandledStore* handled_store(std::string_view opname) {
  if (!opname.starts_with("STORE_")) return nullptr;
  for (const HandledStore& store : kHandledStores) {
    if (store.opname == opname) return &store;
  }
  return nullptr;
}

py::Ref attribute(PyObject* object, const char* name) {
  return py::Ref::steal(PyObject_GetAttrString(object, name));
}

bool add_name(PyObject* name, std::vector<StoreName>& out) {
  if (!PyUnicode_Check(name)) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.push_back({py::Ref::borrow(name), std::string(utf8, size_t(size))});
  return true;
}

// The names a store instruction writes; empty when `argval` has another shape.
std::vector<StoreName> stored_names(PyObject* argval, StoredNames shape) {
  std::vector<StoreName> names;
  if (shape == StoredNames::kName) {
    add_name(argval, names);
    return names;
  }
  if (!PyTuple_Check(argval) || PyTuple_GET_SIZE(argval) != 2) return names;
  if (!add_name(PyTuple_GET_ITEM(argval, 0), names)) return names;
  if (shape == StoredNames::kBoth && !add_name(PyTuple_GET_ITEM(argval, 1), names)) names.clear();
  return names;
}

std::string store_path(const std::string& relative_path, PyObject* code, int offset) {
  const int line = PyCode_Addr2Line(reinterpret_cast<PyCodeObject*>(code), offset);
  return relative_path + ":" + (line >= 0 ? std::to_string(line) : std::string("None"));
}

}  // namespace

std::shared_ptr<const CodeInstructionMetadata> InstructionCache::lookup(uintptr_t address) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(address);
  return found == entries_.end() ? nullptr : found->second;
}

std::shared_ptr<const CodeInstructionMetadata> InstructionCache::insert(
    uintptr_t address, std::shared_ptr<const CodeInstructionMetadata> metadata) {
  std::lock_guard lock(mutex_);
  return entries_.try_emplace(address, std::move(metadata)).first->second;
}

namespace {

// The handled stores as `dis.get_instructions` lists them: the way of
// interpreters whose opcode numbers cannot be learnt. False with an
// exception set.
bool stores_from_dis(PyObject* get_instructions, PyObject* code, const std::string& relative_path,
                     std::unordered_map<int, CachedInstruction>& stores) {
  // dis is Python code: its own events must not be recorded.
  thread_hooks::Suspension suspended;
  py::Ref instructions = py::Ref::steal(PyObject_CallOneArg(get_instructions, code));
  py::Ref iterator = instructions ? py::Ref::steal(PyObject_GetIter(instructions.get())) : py::Ref();
  if (!iterator) return false;
  while (py::Ref instruction = py::Ref::steal(PyIter_Next(iterator.get()))) {
    py::Ref opname = attribute(instruction.get(), "opname");
    if (!opname) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(opname.get()) ? PyUnicode_AsUTF8AndSize(opname.get(), &size) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();
      continue;
    }
    const HandledStore* handled = handled_store(std::string_view(text, size_t(size)));
    if (handled == nullptr) continue;
    py::Ref offset_object = attribute(instruction.get(), "offset");
    py::Ref argval = attribute(instruction.get(), "argval");
    if (!offset_object || !argval) return false;
    const long offset = PyLong_Check(offset_object.get()) ? PyLong_AsLong(offset_object.get()) : -1;
    if (offset < 0 || offset > INT32_MAX) {
      PyErr_Clear();
      continue;
    }
    std::vector<StoreName> names = stored_names(argval.get(), handled->names);
    if (names.empty()) continue;
    stores.try_emplace(int(offset), CachedInstruction{handled->kind, std::move(names),
                                                      store_path(relative_path, code, int(offset))});
  }
  return !PyErr_Occurred();
}

}  // namespace

std::shared_ptr<const CodeInstructionMetadata> Monitor::build_instruction_metadata(
    PyObject* code, std::shared_ptr<const CodeEventMetadata> metadata) {
  auto built = std::make_shared<CodeInstructionMetadata>();
  built->code = std::move(metadata);
  const std::string& relative_path = built->code->relative_path;
  // The bytecode is read directly; `dis` only where the opcode numbers are unknown.
  std::vector<ScannedStore> scanned;
  bool ok = true;
  switch (scan_stores(code, scanned)) {
    case ScanResult::kDone:
      for (ScannedStore& store : scanned) {
        built->stores.try_emplace(store.offset, CachedInstruction{store.kind, std::move(store.names),
                                                                  store_path(relative_path, code, store.offset)});
      }
      break;
    case ScanResult::kUnavailable: ok = stores_from_dis(get_instructions_.get(), code, relative_path, built->stores); break;
    case ScanResult::kError: ok = false; break;
  }
  if (!ok) {
    // The code's stores stay unknown: each of its locations is switched off
    // once, and the failure is told once.
    py::Ref error = py::fetch_exception();
    if (error_reporting::reaches_program(error.get())) {
      py::restore_exception(std::move(error));
      return nullptr;
    }
    error_reporting::log_error(error.get());
    built->stores.clear();
  }
  return built;
}

bool Monitor::instruction_metadata(PyObject* code, MonitorThreadState& state, const CodeInstructionMetadata*& out) {
  out = nullptr;
  const auto address = reinterpret_cast<uintptr_t>(code);
  auto& codes = state.assignments.codes;
  if (auto found = codes.find(address); found != codes.end()) [[likely]] {
    out = found->second.get();
    return true;
  }
  // The frame events' verdict decides whether the code is recorded.
  const CodeEventMetadata* const* found = state.local_code.find(address);
  const CodeEventMetadata* metadata = found != nullptr ? *found : nullptr;
  std::shared_ptr<const CodeEventMetadata> holder;
  if (found == nullptr && !resolve_metadata(code, state, metadata, holder)) return false;
  if (!metadata || !metadata->included) return true;
  auto shared = instruction_cache_.lookup(address);
  if (!shared) {
    // Included code stays in the metadata cache: its owning entry is there.
    if (!holder) holder = code_metadata_.lookup(address).metadata;
    shared = build_instruction_metadata(code, std::move(holder));
    if (!shared) return false;
    shared = instruction_cache_.insert(address, std::move(shared));
  }
  out = shared.get();
  codes.emplace(address, std::move(shared));
  return true;
}

PyObject* Monitor::instruction_hooks_off_result(PyObject* code, int offset) {
  // A location that no session would record may be switched off; any other
  // is left on for the threads that record it.
  MonitorThreadState& state = thread_state();
  const auto address = reinterpret_cast<uintptr_t>(code);
  if (auto found = state.assignments.codes.find(address); found != state.assignments.codes.end()) {
    return found->second->store_at(offset) == nullptr ? disable_result(EventKind::kCall) : new_none();
  }
  return statically_excluded(code) ? disable_result(EventKind::kCall) : new_none();
}

PyObject* Monitor::on_instruction(PyObject* code, int offset) {
  if (idle_mode()) [[unlikely]] return new_none();
  const uint64_t generation = active_generation();
  if (!active()) return new_none();  // paused: nothing is recorded

  if (thread_hooks::hooks_off()) return instruction_hooks_off_result(code, offset);
  if (context_gate::closed()) [[unlikely]] return instruction_hooks_off_result(code, offset);
  const auto answer_disable = [&]() -> PyObject* {
    if (generation == active_generation() && active()) return disable_.new_reference();
    return new_none();
  };
  if (panicked()) {
    disabled_for_session_.store(true, std::memory_order_release);
    return answer_disable();
  }

  const StackCheck check = check_stack_with(StackSide::kNeutral, code);
  struct RestoreOmitting {
    bool previous;
    ~RestoreOmitting() { OmittingValues::restore(previous); }
  } restore{check.previous_omitting};
  if (check.decision == StackDecision::kSkip) return new_none();

  MonitorThreadState& state = thread_state();
  InCallback in_callback(state);  // writing may let go of the interpreter lock
  const uint8_t flags =
      thread_hooks::assignment_pending() ? thread_hooks::assignment_flags(assignment_owner_.number) : 0;
  if (flags != 0) {
    if (!begin_callback(state, flags, assign::CallbackKind::kInstruction)) return return_or_log(nullptr);
  } else if (state.assignments.flags() != 0) [[unlikely]] {
    // The thread's entry was dropped while the monitor was not live: what it
    // held belongs to no session any more.
    drop_waiting_assignments(state, kCurrentAssignmentBit | kWaitingAssignmentsBit);
  }

  const CodeInstructionMetadata* metadata = nullptr;
  if (!instruction_metadata(code, state, metadata)) return return_or_log(nullptr);
  const CachedInstruction* store = metadata != nullptr ? metadata->store_at(offset) : nullptr;
  if (store == nullptr) return answer_disable();

  const EventFrame storing = EventFrame::current(interpreter_frames_);
  if (!storing) return new_none();
  // The pending store keeps the frame object, to read the value once stored.
  PyObject* frame = storing.object();  // borrowed: the storing frame keeps it
  if (frame == nullptr) return return_or_log(nullptr);
  py::Ref module = get_qualname_module(frame);
  if (!module) return return_or_log(nullptr);
  state.assignments.current = PendingAssignment{metadata,
                                                store,
                                                offset,
                                                py::Ref::borrow(frame),
                                                std::move(module),
                                                state.frame_ids.get_option(storing.key()),
                                                timestamp()};
  thread_hooks::set_assignment(assignment_owner_, kCurrentAssignmentBit, true);
  return new_none();
}

}  // namespace vexa
