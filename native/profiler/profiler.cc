/*
 * Builds a Profiler from the host profiler object: it reads and type-checks the host's attributes
 * and config dict, opens the first capture stamped with the current wall-clock time, loads the
 * include and ignore filters and the plugins, and gives the profiler a serial of its own. Every
 * failure returns nullptr with a Python exception set, except a clock before the epoch, which is
 * an invariant failure.
 */
#include "profiler/profiler.h"

#include "core/container/process_stamp.h"
#include "core/ids/clock.h"
#include "core/invariant.h"
#include "flush/threshold.h"
#include "python/args.h"
#include "python/compat.h"
#include "records/thread_key.h"
#include "selection/filters.h"
#include "selection/plugin_loader.h"

namespace vexa {
namespace {

using py::attr;

// An attribute of the host profiler object that must be a string.
bool host_str(PyObject* host, const char* name, std::string& out) {
  const py::Ref value = attr(host, name);
  if (!value) return false;
  if (!PyUnicode_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "profiler.%s must be a str, not %.200s", name, Py_TYPE(value.get())->tp_name);
    return false;
  }
  // Only str values pass; any other type raises TypeError naming the attribute and the type it
  // had.
  return py::str_to_utf8(value.get(), out);
}

}  // namespace

std::unique_ptr<Profiler> Profiler::create(PyObject* host) {
  std::unique_ptr<Profiler> profiler(new Profiler());
  Profiler& p = *profiler;

  const py::Ref config_dict = attr(host, "config");
  if (!config_dict) return nullptr;
  if (!PyDict_Check(config_dict.get())) {
    PyErr_Format(PyExc_TypeError, "profiler.config must be a dict, not %.200s", Py_TYPE(config_dict.get())->tp_name);
    return nullptr;
  }
  auto config = Config::from_dict(config_dict.get());
  if (!config) return nullptr;
  p.config_ = std::move(*config);
  PyObject* filters = nullptr;
  // A negative result is an error; a missing "filters" key leaves filters null, and the Ref then
  // holds nothing.
  if (py::compat::dict_get_item_string_ref(config_dict.get(), "filters", &filters) < 0) return nullptr;
  const py::Ref filters_entry = py::Ref::steal(filters);

  if (!host_str(host, "trace_id", p.trace_id_)) return nullptr;
  // The root id starts equal to the trace id, so both agree until the trace id is changed.
  p.root_trace_id_ = p.trace_id_;

  const py::Ref threading = py::Ref::steal(PyImport_ImportModule("threading"));
  if (!threading) return nullptr;
  p.current_thread_ = attr(threading.get(), "current_thread");
  if (!p.current_thread_) return nullptr;
  // The thread that builds the profiler is asked for its key further down.
  const py::Ref building_thread = py::Ref::steal(PyObject_CallNoArgs(p.current_thread_.get()));
  if (!building_thread) return nullptr;

  std::optional<uint64_t> flush_subtree_bytes;
  if (!resolve_flush_subtree_bytes(config_dict.get(), flush_subtree_bytes)) return nullptr;
  p.flusher_.configure(flush_subtree_bytes);

  const py::Ref db_path = attr(host, "db_path");
  if (!db_path) return nullptr;
  const py::Ref db_path_text = py::Ref::steal(PyObject_Str(db_path.get()));
  if (!db_path_text || !py::str_to_utf8(db_path_text.get(), p.db_path_)) return nullptr;

  const auto now = wall_clock_seconds();
  if (!now) fail_invariant("System time is before unix epoch");
  p.start_time_ = *now;
  // The first capture is opened here with the start time read just above, before any event can be
  // recorded.
  p.capture_ = container::TraceCapture::for_trace(p.db_path_, p.trace_id_, p.start_time_);
  (void)process_fork_generation();  // follows forks from now on

  const py::Ref per_test = attr(host, "one_trace_per_test");
  if (!per_test) return nullptr;
  if (!PyBool_Check(per_test.get())) {
    PyErr_Format(PyExc_TypeError, "profiler.one_trace_per_test must be a bool, not %.200s",
                 Py_TYPE(per_test.get())->tp_name);
    return nullptr;
  }
  // The PyBool_Check above makes the identity test with Py_True exact.
  p.one_trace_per_test_ = per_test.get() == Py_True;
  const py::Ref trace_name = attr(host, "trace_name");
  if (!trace_name) return nullptr;
  if (!trace_name.is_none()) {
    std::string name;
    if (!PyUnicode_Check(trace_name.get())) {
      PyErr_Format(PyExc_TypeError, "profiler.trace_name must be a str or None, not %.200s",
                   Py_TYPE(trace_name.get())->tp_name);
      return nullptr;
    }
    if (!py::str_to_utf8(trace_name.get(), name)) return nullptr;
    p.name_ = std::move(name);
  }
  // When trace_name is None, name_ keeps its default, and trace_name_ starts from the same value.
  p.trace_name_ = p.name_;
  if (!host_str(host, "source", p.source_)) return nullptr;

  auto include = load_filters(filters_entry.get(), "include_frames");
  if (!include) return nullptr;
  auto ignore = load_filters(filters_entry.get(), "ignore_frames");
  if (!ignore) return nullptr;
  // The yielding filters are loaded into the include set before it is moved into the profiler.
  if (!load_yielding_filters(filters_entry.get(), *include)) return nullptr;
  p.include_ = std::move(*include);
  p.ignore_ = std::move(*ignore);
  auto plugins = load_plugins(config_dict.get());
  if (!plugins) return nullptr;
  // The table is built once and shared as const, so readers on any thread share it without
  // copying.
  p.plugins_ = std::make_shared<const PluginTable>(std::move(*plugins));

  if (!get_thread_id(building_thread.get(), p.building_thread_key_)) return nullptr;

  if (!p.config_.get_busy_timeout(p.sqlite_busy_timeout_)) return nullptr;
  if (!p.config_.get_bool("lightweight_repr", p.lightweight_repr_)) return nullptr;
  if (!p.config_.get_bool("omit_return_locals", p.omit_return_locals_)) return nullptr;
  if (!resolve_max_value_bytes(config_dict.get(), p.max_value_bytes_)) return nullptr;
  if (!resolve_max_value_items(config_dict.get(), p.max_value_items_)) return nullptr;

  p.serializer_ = SerializerState::get();
  if (!p.serializer_) return nullptr;
  auto path_cache = FramePathCache::create();
  if (!path_cache) return nullptr;
  p.path_cache_.emplace(std::move(*path_cache));
  // Serials start at 1 and are never reused, so they never equal the 0 held by a thread's fresh
  // cache in thread_state. A thread's first event therefore always looks up its own slot, and a
  // cache left by an earlier profiler is never taken for this one.
  static std::atomic<uint64_t> next_serial{1};
  p.serial_ = next_serial.fetch_add(1);
  return profiler;
}

Profiler::~Profiler() = default;

}  // namespace vexa
