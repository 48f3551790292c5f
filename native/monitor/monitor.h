// `Monitor`: the state of one monitoring tracer (the object behind a
// `VexaMonitor`), built from the host package's configuration.
//
// Contract:
// - Built and dropped with the interpreter lock held. Methods need the lock
//   unless they say otherwise.
// - The session flags and counters are atomics: a callback on any thread may
//   read them without further locking.
// - Drop releases every Python reference it holds; threads' pending
//   assignments for this monitor become dead at once.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/selection/finders.h"
#include "python/ref.h"
#include "runtime/assignment_owner.h"
#include "runtime/config.h"
#include "values/serializer_state.h"

namespace vexa {

struct MonitorArgs {
  std::string db_path;
  py::Ref config_dict;
  std::string source;
  bool one_trace_per_test = false;
  std::optional<std::string> name;
};

class Monitor {
 public:
  // The tool identifier the monitor's own calls use (`disable_events`).
  static constexpr uint8_t kToolId = 3;

  // Builds a monitor; null with a Python exception set on failure.
  static std::unique_ptr<Monitor> create(MonitorArgs args);
  ~Monitor();

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Switches recording on or off. The active generation moves before
  // `active` does, in both directions, so a callback that read the old
  // generation never answers with a stale DISABLE.
  void set_active(bool value);
  // Switches every event of the tool off (only while active); errors dropped.
  void disable_events();

  bool active() const { return active_.load(std::memory_order_acquire); }
  uint64_t active_generation() const { return active_generation_.load(std::memory_order_acquire); }
  bool panicked() const { return panicked_.load(std::memory_order_acquire); }
  bool idle_mode() const { return idle_mode_.load(std::memory_order_acquire); }

  bool line_events() const { return line_events_; }
  bool omit_return_locals() const { return omit_return_locals_; }
  bool lightweight_repr() const { return lightweight_repr_; }
  uint64_t sqlite_busy_timeout() const { return sqlite_busy_timeout_; }
  std::optional<uint64_t> max_value_bytes() const { return max_value_bytes_; }
  std::optional<uint64_t> flush_subtree_bytes() const { return flush_subtree_bytes_; }
  uint64_t flush_arming_threshold() const { return flush_arming_threshold_; }
  bool has_trace_points() const { return !trace_point_targets_.empty(); }
  const std::unordered_set<std::string>& trace_point_targets() const { return trace_point_targets_; }

  std::string trace_id() const;
  std::string root_trace_id() const;
  double created_at() const { return created_at_; }

  const std::string& db_path() const { return db_path_; }
  const std::string& source() const { return source_; }
  const std::optional<std::string>& name() const { return name_; }
  bool one_trace_per_test() const { return one_trace_per_test_; }
  const Config& config() const { return config_; }
  const AssignmentOwner& assignment_owner() const { return assignment_owner_; }
  const Finders& include_patterns() const { return include_; }
  const Finders& ignore_patterns() const { return ignore_; }

 private:
  Monitor() = default;

  // Set at construction, never changed afterwards.
  std::string db_path_;
  std::string source_;
  std::optional<std::string> name_;
  bool one_trace_per_test_ = false;
  Config config_;
  py::Ref config_dict_;
  bool omit_return_locals_ = false;
  bool line_events_ = false;
  bool lightweight_repr_ = false;
  uint64_t sqlite_busy_timeout_ = kDefaultSqliteBusyTimeout;
  std::optional<uint64_t> max_value_bytes_;
  std::optional<uint64_t> flush_subtree_bytes_;
  uint64_t flush_arming_threshold_ = 0;
  std::unordered_set<std::string> trace_point_targets_;
  Finders include_;  // file-name patterns always recorded
  Finders ignore_;   // file-name patterns never recorded
  py::Ref sys_monitoring_;
  py::Ref disable_;         // sys.monitoring.DISABLE
  py::Ref current_thread_;  // threading.current_thread
  py::Ref building_thread_;
  py::Ref getframe_;          // sys._getframe
  py::Ref get_instructions_;  // dis.get_instructions
  std::shared_ptr<const SerializerState> serializer_;
  AssignmentOwner assignment_owner_;
  double created_at_ = 0.0;

  // Identifiers of the trace being recorded (replaced when a trace is taken).
  mutable std::mutex trace_id_mutex_;
  std::string trace_id_;
  std::string root_trace_id_;

  // Session state.
  std::atomic<bool> active_{false};
  std::atomic<uint64_t> active_generation_{0};
  std::atomic<uint64_t> callbacks_in_flight_{0};
  std::atomic<bool> idle_mode_{false};
  std::atomic<bool> panicked_{false};
  std::atomic<bool> disabled_for_session_{false};
};

}  // namespace vexa
