// `IdleFilter`: whether a session would record a code object, and the
// answer of the idle callbacks that keep Vexa's monitoring tool armed
// between sessions.
//
// Built once per monitor from its include and ignore lists and the file-name
// patterns of its plugin processors; shared (reference counted) by the
// monitor and the `IdleMonitor` that follows it, so the monitor can be
// dropped while the idle callbacks run on.
//
// An idle event of code that no session would record answers DISABLE at
// once. Recordable code stays enabled for its first 65 idle events (so that
// a short pause between sessions costs the next session no restart), then is
// disabled, which sets the disabled-a-recordable-location flag; the map of
// recordable code holds at most 4096 entries. Worker and suspended threads
// neither count nor disable recordable code.
//
// Contract: needs the interpreter lock. The counts are behind their own lock,
// never held while Python code runs; the flag is atomic because the next
// session reads and clears it.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/selection/finders.h"
#include "python/ref.h"
#include "selection/plugin_processor.h"

namespace vexa {

class IdleFilter {
 public:
  static constexpr uint32_t kEnabledIdleEvents = 64;
  static constexpr size_t kMaxTrackedCode = 4096;

  IdleFilter(Finders include, Finders ignore, const PluginTable& plugins, py::Ref disable);

  // 1 when a session would record `code` (or its plugins watch it), 0 when
  // not, -1 with an exception set.
  int session_may_record(PyObject* code) const;

  // The idle callbacks' answer for `code`: None or DISABLE (new references).
  PyObject* idle_event(PyObject* code);

  // Reads and clears the disabled-a-recordable-location flag.
  bool take_disabled_recordable() { return disabled_recordable_.exchange(false, std::memory_order_acq_rel); }

  // Same include and ignore lists, and the same plugin patterns per name.
  bool same_patterns(const IdleFilter& other) const;

 private:
  PyObject* disable_now(bool recordable);

  Finders include_;
  Finders ignore_;
  std::unordered_map<std::string, Finders> plugin_patterns_;
  py::Ref disable_;
  std::mutex counts_mutex_;
  std::unordered_map<uintptr_t, uint32_t> counts_;  // code address -> idle events counted
  std::atomic<bool> disabled_recordable_{false};
};

}  // namespace vexa
