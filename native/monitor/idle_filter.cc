/*
 * Decides whether a session would record a code object and answers idle callbacks with None or
 * DISABLE. The constructor turns each plugin entry into one finder of path fragments keyed by
 * co_name. session_may_record checks the file name against the include and ignore lists, then
 * those fragments. idle_event checks the per-code counts first and calls session_may_record only
 * for uncounted code, without holding counts_mutex_ around it.
 */
#include "monitor/idle_filter.h"

#include "python/args.h"
#include "runtime/thread_hooks.h"
#include "selection/filters.h"

namespace vexa {
namespace {

// Reads a str attribute of the code object as UTF-8; false with an exception set when the lookup
// fails, the value is not a str, or str_to_utf8 fails.
bool code_text(PyObject* code, const char* name, std::string& out) {
  py::Ref value = py::Ref::steal(PyObject_GetAttrString(code, name));
  if (!value) return false;
  if (!PyUnicode_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "%s is not a str", name);
    return false;
  }
  return py::str_to_utf8(value.get(), out);
}

}  // namespace

IdleFilter::IdleFilter(Finders include, Finders ignore, const PluginTable& plugins, py::Ref disable)
    : include_(std::move(include)), ignore_(std::move(ignore)), disable_(std::move(disable)) {
  for (const auto& [co_name, processors] : plugins) {
    std::vector<std::string> fragments;
    for (const auto& processor : processors) fragments.push_back(processor->path_fragment());
    plugin_patterns_.emplace(co_name, Finders(std::move(fragments)));
  }
}

int IdleFilter::session_may_record(PyObject* code) const {
  std::string filename;
  if (!code_text(code, "co_filename", filename)) return -1;
  // Code with an empty file name counts as recordable.
  if (filename.empty()) return 1;
  const int included = include_frame(filename, include_, ignore_);
  // A nonzero include/ignore verdict decides; only an undecided file falls through to the plugin
  // patterns of its co_name.
  if (included != 0) return included;
  if (plugin_patterns_.empty()) return 0;
  std::string co_name;
  if (!code_text(code, "co_name", co_name)) return -1;
  const auto found = plugin_patterns_.find(co_name);
  return found != plugin_patterns_.end() && found->second.check(filename) ? 1 : 0;
}

PyObject* IdleFilter::disable_now(bool recordable) {
  if (recordable) disabled_recordable_.store(true, std::memory_order_release);
  return disable_.new_reference();
}

PyObject* IdleFilter::idle_event(PyObject* code) {
  const auto address = reinterpret_cast<uintptr_t>(code);
  const bool hooks_off = thread_hooks::hooks_off();
  {
    std::lock_guard lock(counts_mutex_);
    if (auto found = counts_.find(address); found != counts_.end()) {
      // Worked count: the first event inserts 0, events 2 to 65 raise it to 64, and the 66th finds
      // 64 and disables, setting the flag. With hooks off the count neither grows nor disables.
      if (hooks_off || found->second < kEnabledIdleEvents) {
        if (!hooks_off) ++found->second;
        Py_RETURN_NONE;
      }
      return disable_now(true);
    }
  }
  const int may_record = session_may_record(code);
  // A failed lookup is swallowed and the location stays enabled.
  if (may_record < 0) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  if (may_record == 0) return disable_.new_reference();  // nothing a session would keep
  if (hooks_off) Py_RETURN_NONE;
  // Relocked after session_may_record; contains and try_emplace cover another thread adding the
  // code meanwhile. Past 4096 tracked codes, new recordable code is disabled at once.
  std::lock_guard lock(counts_mutex_);
  if (counts_.size() >= kMaxTrackedCode && !counts_.contains(address)) return disable_now(true);
  counts_.try_emplace(address, 0);
  Py_RETURN_NONE;
}

bool IdleFilter::same_patterns(const IdleFilter& other) const {
  return include_ == other.include_ && ignore_ == other.ignore_ && plugin_patterns_ == other.plugin_patterns_;
}

}  // namespace vexa
