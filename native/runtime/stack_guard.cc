#include "runtime/stack_guard.h"

#include "core/hot_tls.h"

#include <pthread.h>

#include <memory>
#include <span>

#include "core/stack/first_resume.h"
#include "python/ref.h"
#include "runtime/prefix_opcodes.h"

namespace vexa {
namespace {

// The lowest usable address of the calling thread's stack (above its guard
// pages), or 0 when unknown.
uintptr_t read_stack_floor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* address = nullptr;
  size_t size = 0;
  size_t guard = 0;
  uintptr_t floor = 0;
  if (pthread_attr_getstack(&attr, &address, &size) == 0 && address != nullptr && size != 0) {
    if (pthread_attr_getguardsize(&attr, &guard) != 0) guard = 0;
    floor = reinterpret_cast<uintptr_t>(address) + guard;
  }
  pthread_attr_destroy(&attr);
  return floor;
}

using stack_guard_internal::ThreadGuard;
using stack_guard_internal::this_thread_guard;

// The guard is not trivially constructed, and a thread-local that needs
// construction is reached through a guard variable of the default TLS model
// (a call into the dynamic linker on every access). The hot path reads a
// plain pointer of the initial-exec model instead; the guard itself lives
// in a default-model owner, touched once per thread.
thread_local std::unique_ptr<ThreadGuard> t_guard_owner;

uintptr_t stack_floor() {
  ThreadGuard& guard = this_thread_guard();
  if (!guard.floor_read) {
    guard.floor = read_stack_floor();
    guard.floor_read = true;
  }
  return guard.floor;
}

// The key of an event in the keyed zone: the current frame when it runs the
// event's code, else the code object.
uintptr_t event_key(PyObject* code, bool keyed_zone) {
  if (keyed_zone) {
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (frame != nullptr) {
      const py::Ref frame_code = py::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
      if (frame_code.get() == code) return reinterpret_cast<uintptr_t>(frame);
    }
  }
  return reinterpret_cast<uintptr_t>(code);
}

}  // namespace

namespace stack_guard_internal {

VEXA_HOT_TLS constinit thread_local ThreadGuard* t_guard_pointer = nullptr;

ThreadGuard& create_guard() {
  t_guard_owner = std::make_unique<ThreadGuard>();
  t_guard_pointer = t_guard_owner.get();
  return *t_guard_pointer;
}

StackCheck check_stack_out_of_line(StackSide side, PyObject* code, std::optional<int> unwind_offset) {
  return check_stack_with_remaining(side, code, unwind_offset, remaining_stack());
}

}  // namespace stack_guard_internal

std::optional<size_t> remaining_stack() {
  const uintptr_t floor = stack_floor();
  if (floor == 0) return std::nullopt;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > floor ? here - floor : 0;
}

StackCheck check_stack_with_remaining(StackSide side, PyObject* code,
                                      std::optional<int> unwind_offset,
                                      std::optional<size_t> remaining) {
  ThreadGuard& guard = this_thread_guard();
  if (guard.borrowed) return {StackDecision::kSkip, guard.decider.omitting_values(), 0};
  guard.borrowed = true;
  const StackCheck check = guard.decider.decide(
      side, remaining, [&](bool keyed_zone) { return event_key(code, keyed_zone); },
      [&] { return unwind_offset && before_first_resume(code, *unwind_offset); });
  guard.borrowed = false;
  return check;
}

void forget_entry(uintptr_t key) {
  ThreadGuard& guard = this_thread_guard();
  if (guard.borrowed) return;
  guard.decider.forget_entry(key);
}

bool room_to_flush() { return stack::room_to_flush(remaining_stack()); }

bool before_first_resume(PyObject* code, int offset) {
  if (offset < 0) return false;
  const auto opcodes = prefix_opcodes();
  if (!opcodes) return false;
  const py::Ref bytecode = py::Ref::steal(PyObject_GetAttrString(code, "co_code"));
  if (!bytecode || !PyBytes_Check(bytecode.get())) {
    PyErr_Clear();
    return false;
  }
  const std::span<const uint8_t> units(
      reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytecode.get())),
      size_t(PyBytes_GET_SIZE(bytecode.get())));
  return stack::offset_before_first_resume(units, size_t(offset), opcodes->resume,
                                           opcodes->return_generator);
}

size_t stack_guard_depth() { return this_thread_guard().decider.entries().size(); }
size_t stack_guard_watermark() { return this_thread_guard().decider.watermark(); }

}  // namespace vexa
