/*
 * Builds a `Monitor` from the host's configuration dict and runs its session switch, event
 * shutdown, plugin table updates and trace identifier reads. `create` reads settings, filters,
 * plugins and Python helpers (`sys.monitoring`, `threading.current_thread`, `sys._getframe`,
 * `dis.get_instructions`) in a fixed order, returning null as soon as any step fails. It then
 * starts the first trace, whose root identifier is its own and whose capture writes under the
 * given database path. Plugin processors are published as immutable snapshots that callers keep
 * after the lock is released.
 */
#include "monitor/monitor.h"

#include <cstdlib>
#include <string_view>

#include "core/ids/clock.h"
#include "core/ids/trace_id.h"
#include "core/invariant.h"
#include "flush/threshold.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/compat.h"
#include "runtime/prefix_opcodes.h"
#include "records/interpreter_frame.h"
#include "records/line_table_check.h"
#include "records/thread_key.h"
#include "selection/filters.h"
#include "selection/plugin_loader.h"

namespace vexa {
namespace {

using py::attr;
using py::import;

// The on-return trace point targets: "trace_points" must be a dict whose
// "on_return" is a list; its string elements are the targets.
bool read_trace_point_targets(PyObject* config_dict, std::unordered_set<std::string>& out) {
  PyObject* found = nullptr;
  // A negative result is a lookup error and fails creation; a missing or non-dict entry just means
  // no targets.
  if (py::compat::dict_get_item_string_ref(config_dict, "trace_points", &found) < 0) return false;
  const py::Ref trace_points = py::Ref::steal(found);
  if (!trace_points || !PyDict_Check(trace_points.get())) return true;
  if (py::compat::dict_get_item_string_ref(trace_points.get(), "on_return", &found) < 0) {
    return false;
  }
  const py::Ref on_return = py::Ref::steal(found);
  if (!on_return || !PyList_Check(on_return.get())) return true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(on_return.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(on_return.get(), i);
    std::string text;
    // Non-string elements are skipped, and a string that cannot be encoded has its error cleared,
    // so one bad target never fails creation.
    if (!PyUnicode_Check(item)) continue;
    if (!py::str_to_utf8(item, text)) {
      PyErr_Clear();
      continue;
    }
    out.insert(std::move(text));
  }
  return true;
}

}  // namespace

// Every early return drops the partly built monitor through the `unique_ptr`.
std::unique_ptr<Monitor> Monitor::create(MonitorArgs args) {
  std::unique_ptr<Monitor> monitor(new Monitor());
  Monitor& m = *monitor;
  PyObject* config_dict = args.config_dict.get();

  auto config = Config::from_dict(config_dict);
  if (!config) return nullptr;
  m.config_ = std::move(*config);
  m.config_dict_ = args.config_dict;

  py::Ref sys = import("sys");
  if (!sys) return nullptr;
  py::Ref threading = import("threading");
  if (!threading) return nullptr;
  m.sys_monitoring_ = attr(sys, "monitoring");
  if (!m.sys_monitoring_) return nullptr;

  // The line-table probe runs once per process (again after an
  // inconclusive run); lines come from the interpreter unless it succeeds.
  {
    const uint8_t state = co_monitoring::check_state().load();
    // Any other state is a finished verdict from an earlier monitor in this process and is reused
    // as it is.
    if (state == lines::LineTableCheckState::kNotRun || state == lines::LineTableCheckState::kInconclusive) {
      co_monitoring::run_check(state);
    }
  }

  {
    // Checked once per process, before any event: the event path only reads the verdict.
    const char* frame_objects = std::getenv("VEXA_FRAME_OBJECTS");
    // Only the exact value "1" forces frame objects; for example "0" or "true" still uses
    // interpreter frames when they are supported.
    m.interpreter_frames_ = interpreter_frames::supported() &&
                            (frame_objects == nullptr || std::string_view(frame_objects) != "1");
  }

  py::Ref dis = import("dis");
  if (!dis) return nullptr;
  (void)prefix_opcodes();  // learnt now if possible; retried on use otherwise

  m.disable_ = attr(m.sys_monitoring_, "DISABLE");
  if (!m.disable_) return nullptr;
  m.current_thread_ = attr(threading, "current_thread");
  if (!m.current_thread_) return nullptr;
  // The thread that builds the monitor; its key is stored further down as `building_thread_key_`.
  py::Ref building_thread = py::Ref::steal(PyObject_CallNoArgs(m.current_thread_.get()));
  if (!building_thread) return nullptr;

  if (!m.config_.get_bool("omit_return_locals", m.omit_return_locals_)) return nullptr;
  if (!resolve_max_value_bytes(config_dict, m.max_value_bytes_)) return nullptr;
  if (!resolve_max_value_items(config_dict, m.max_value_items_)) return nullptr;
  if (!m.config_.get_bool("line_events", m.line_events_)) return nullptr;
  if (!m.config_.get_bool("lightweight_repr", m.lightweight_repr_)) return nullptr;
  if (!m.config_.get_busy_timeout(m.sqlite_busy_timeout_)) return nullptr;

  PyObject* filters = nullptr;
  // A missing "filters" key is not an error; it leaves a null entry that `load_filters` receives.
  if (py::compat::dict_get_item_string_ref(config_dict, "filters", &filters) < 0) {
    PyErr_Clear();
    fail_invariant("config.get(\"filters\") should not raise.");
  }
  const py::Ref filters_entry = py::Ref::steal(filters);

  auto plugins = load_plugins(config_dict);
  if (!plugins) return nullptr;
  m.plugins_ = std::make_shared<const PluginTable>(std::move(*plugins));

  if (!read_trace_point_targets(config_dict, m.trace_point_targets_)) return nullptr;

  auto include = load_filters(filters_entry.get(), "include_frames");
  if (!include) return nullptr;
  auto ignore = load_filters(filters_entry.get(), "ignore_frames");
  if (!ignore) return nullptr;
  // Yielding filters are added to the include list before it is moved into the monitor.
  if (!load_yielding_filters(filters_entry.get(), *include)) return nullptr;
  m.include_ = std::move(*include);
  m.ignore_ = std::move(*ignore);
  // Must follow the moves above and the plugin table: the idle filter is built from `include_`,
  // `ignore_` and `*plugins_`.
  m.idle_filter_ = std::make_shared<IdleFilter>(m.include_, m.ignore_, *m.plugins_, m.disable_);

  std::optional<uint64_t> flush_subtree_bytes;
  if (!resolve_flush_subtree_bytes(config_dict, flush_subtree_bytes)) return nullptr;
  m.flusher_.configure(flush_subtree_bytes);

  m.trace_id_ = new_trace_id();
  // A fresh monitor's trace is its own root; only a later trace can have a different root.
  m.root_trace_id_ = m.trace_id_;
  const auto now = wall_clock_seconds();
  if (!now) fail_invariant("System time is before unix epoch");
  m.start_time_ = *now;
  // Uses `args.db_path` here, before the path is moved into `db_path_` just below.
  m.capture_ = container::TraceCapture::for_trace(args.db_path, m.trace_id_, m.start_time_);

  m.db_path_ = std::move(args.db_path);
  m.source_ = std::move(args.source);
  m.name_ = std::move(args.name);
  m.trace_name_ = m.name_;
  m.one_trace_per_test_ = args.one_trace_per_test;
  if (!get_thread_id(building_thread.get(), m.building_thread_key_)) return nullptr;

  m.getframe_ = attr(sys, "_getframe");
  if (!m.getframe_) return nullptr;
  m.get_instructions_ = attr(dis, "get_instructions");
  if (!m.get_instructions_) return nullptr;

  m.serializer_ = SerializerState::get();
  if (!m.serializer_) return nullptr;
  auto path_cache = FramePathCache::create();
  if (!path_cache) return nullptr;
  m.path_cache_.emplace(std::move(*path_cache));
  m.assignment_owner_ = AssignmentOwner::create();
  // Serials start at 1, so a thread-local cache still holding its initial serial of 0 never
  // matches any monitor.
  static std::atomic<uint64_t> next_serial{1};
  m.serial_ = next_serial.fetch_add(1);
  return monitor;
}

Monitor::~Monitor() {
  // Marks the owner dead, so threads' pending assignments for this monitor stop counting at once.
  if (assignment_owner_.live) assignment_owner_.set_live(false);
}

void Monitor::set_active(bool value) {
  // Idle mode is cleared and the owner made live before `active` is published, so a callback that
  // sees `active` also sees both.
  if (value) {
    idle_mode_.store(false, std::memory_order_release);
    assignment_owner_.set_live(true);
    active_generation_.fetch_add(1, std::memory_order_acq_rel);
    active_.store(true, std::memory_order_release);
  } else {
    active_generation_.fetch_add(1, std::memory_order_acq_rel);
    active_.store(false, std::memory_order_release);
    // Repr reuse is released only after `active` reads false.
    value_interning_.release_repr_reuse();
  }
}

void Monitor::disable_events() {
  // Nothing is switched off unless recording is on.
  if (!active()) return;
  // The pending exception is saved and restored around the call, and the call's own error is
  // cleared, so the caller's exception state is unchanged.
  const py::Ref saved = py::fetch_exception();
  py::Ref result = py::Ref::steal(
      PyObject_CallMethod(sys_monitoring_.get(), "set_events", "ii", int(kToolId), 0));
  if (!result) PyErr_Clear();
  py::restore_exception(saved);
}

std::shared_ptr<const PluginTable> Monitor::plugin_table() const {
  std::lock_guard lock(plugins_mutex_);
  return plugins_;
}

void Monitor::install_plugin_processors(const PluginTable& additions) {
  // Copy-on-write: the current snapshot is copied and extended without the lock, and the lock is
  // taken only to publish the new table.
  auto table = std::make_shared<PluginTable>(*plugin_table());
  for (const auto& [co_name, processors] : additions) {
    auto& list = (*table)[co_name];
    list.insert(list.end(), processors.begin(), processors.end());
  }
  std::lock_guard lock(plugins_mutex_);
  plugins_ = std::move(table);
}

std::string Monitor::trace_id() const {
  // Returns a copy made under the lock.
  std::lock_guard lock(trace_id_mutex_);
  return trace_id_;
}

std::string Monitor::root_trace_id() const {
  std::lock_guard lock(trace_id_mutex_);
  return root_trace_id_;
}

}  // namespace vexa
