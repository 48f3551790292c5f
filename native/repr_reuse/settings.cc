/*
 * Keeps the process-wide switches and statistics for repr reuse. `read_config` sets the three
 * flags once from the environment; counters are lock-free atomics, while refusal reasons, per-type
 * timings and mismatch examples live in a never-freed `Tables`, each guarded by its own mutex.
 * `statistics` copies all of it into a new Python dict and can then clear it, and it and
 * `env_text` call the Python C API, so they need the interpreter lock.
 */
#include "repr_reuse/settings.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "python/ref.h"

namespace vexa::repr_reuse {

// On by default; `read_config` turns it off only for the exact value "0".
std::atomic<bool> ENABLED{true};
std::atomic<bool> VERIFY{false};
std::atomic<bool> STATS{false};
std::atomic<uint64_t> COUNTERS[kCounterCount];

namespace {

// At most 20 mismatch messages are kept; later ones are dropped until a reset clears the list.
constexpr size_t kKeptMismatches = 20;
// Count and elapsed-nanosecond pairs indexed by outcome code, plus the time saved by hits in the
// last slot.
constexpr size_t kPerTypeFields = 11;

std::once_flag CONFIG_READ;

struct Tables {
  std::mutex reasons_mutex;
  // The transparent `std::less<>` lets `find` take a `string_view` without building a
  // `std::string`.
  std::map<std::string, uint64_t, std::less<>> reasons;
  std::mutex per_type_mutex;
  std::map<std::string, std::array<uint64_t, kPerTypeFields>, std::less<>> per_type;
  std::mutex mismatches_mutex;
  std::vector<std::string> mismatches;
};

// Never freed: threads may count until the process ends.
Tables& tables() {
  static Tables* instance = new Tables;
  return *instance;
}

// An environment value, unless unset or not valid UTF-8.
const char* env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return nullptr;
  // Decoding only checks validity: the decoded object is dropped and the raw bytes are returned.
  PyObject* decoded = PyUnicode_DecodeUTF8(value, Py_ssize_t(std::strlen(value)), "strict");
  if (decoded == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  Py_DECREF(decoded);
  return value;
}

bool switched_on(const char* name) {
  const char* value = env_text(name);
  // Any set, non-empty value other than "0" switches the option on, so "false" counts as on.
  return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

}  // namespace

void read_config() {
  std::call_once(CONFIG_READ, [] {
    const char* enabled = env_text("VEXA_REPR_REUSE");
    // Unlike the other two, an empty value leaves reuse enabled.
    if (enabled != nullptr && std::string_view(enabled) == "0") ENABLED.store(false);
    if (switched_on("VEXA_REPR_REUSE_VERIFY")) VERIFY.store(true);
    if (switched_on("VEXA_REPR_REUSE_STATS")) STATS.store(true);
  });
}

void count_reason(std::string_view reason) {
  Tables& t = tables();
  std::lock_guard lock(t.reasons_mutex);
  auto found = t.reasons.find(reason);
  if (found == t.reasons.end()) {
    t.reasons.emplace(std::string(reason), 1);
  } else {
    ++found->second;
  }
}

void add_per_type(PyTypeObject* type, const Outcome& outcome, uint64_t elapsed_ns) {
  // Ineligible objects are not counted at all.
  if (outcome.code == OutcomeCode::kNotEligible) return;
  std::string_view name = type->tp_name != nullptr ? type->tp_name : "?";
  // Each outcome code owns two adjacent slots; code 2, for example, maps to count slot 2 and time
  // slot 3.
  const size_t at = 2 * (size_t(outcome.code) - 1);
  Tables& t = tables();
  std::lock_guard lock(t.per_type_mutex);
  auto found = t.per_type.find(name);
  // A type seen for the first time starts from all-zero fields.
  if (found == t.per_type.end()) found = t.per_type.emplace(std::string(name), std::array<uint64_t, kPerTypeFields>{}).first;
  auto& fields = found->second;
  fields[at] += 1;
  fields[at + 1] += elapsed_ns;
  if (outcome.code == OutcomeCode::kHit) fields[10] += outcome.saved_ns;
}

void keep_mismatch(std::string message) {
  Tables& t = tables();
  std::lock_guard lock(t.mismatches_mutex);
  if (t.mismatches.size() < kKeptMismatches) t.mismatches.push_back(std::move(message));
}

namespace {

bool set_item(PyObject* dict, const char* key, py::Ref value) {
  // A null `value` means its creation failed; returning false leaves that Python error set so
  // `statistics` can return null.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

py::Ref text(std::string_view value) {
  // Type names and messages are taken lossily: invalid bytes are replaced.
  return py::Ref::steal(PyUnicode_DecodeUTF8(value.data(), Py_ssize_t(value.size()), "replace"));
}

}  // namespace

PyObject* statistics(bool usable, bool reset) {
  py::Ref result = py::Ref::steal(PyDict_New());
  if (!result) return nullptr;
  for (size_t i = 0; i < kCounterCount; ++i) {
    // Counters are read one at a time with relaxed loads, so the snapshot is not consistent across
    // counters.
    const uint64_t value = COUNTERS[i].load(std::memory_order_relaxed);
    if (!set_item(result.get(), kCounterNames[i], py::Ref::steal(PyLong_FromUnsignedLongLong(value)))) {
      return nullptr;
    }
  }
  if (!set_item(result.get(), "enabled", py::Ref::boolean(usable && ENABLED.load()))) return nullptr;
  if (!set_item(result.get(), "verify", py::Ref::boolean(VERIFY.load()))) return nullptr;

  Tables& t = tables();
  py::Ref reasons = py::Ref::steal(PyDict_New());
  if (!reasons) return nullptr;
  {
    std::lock_guard lock(t.reasons_mutex);
    for (const auto& [reason, number] : t.reasons) {
      py::Ref key = text(reason);
      py::Ref value = py::Ref::steal(PyLong_FromUnsignedLongLong(number));
      if (!key || !value || PyDict_SetItem(reasons.get(), key.get(), value.get()) < 0) return nullptr;
    }
  }
  if (!set_item(result.get(), "uncertifiable_reasons", std::move(reasons))) return nullptr;

  py::Ref mismatches = py::Ref::steal(PyList_New(0));
  if (!mismatches) return nullptr;
  {
    std::lock_guard lock(t.mismatches_mutex);
    for (const std::string& message : t.mismatches) {
      py::Ref item = text(message);
      if (!item || PyList_Append(mismatches.get(), item.get()) < 0) return nullptr;
    }
  }
  if (!set_item(result.get(), "mismatch_examples", std::move(mismatches))) return nullptr;

  py::Ref per_type = py::Ref::steal(PyDict_New());
  if (!per_type) return nullptr;
  {
    std::lock_guard lock(t.per_type_mutex);
    for (const auto& [name, fields] : t.per_type) {
      py::Ref list = py::Ref::steal(PyList_New(Py_ssize_t(kPerTypeFields)));
      if (!list) return nullptr;
      for (size_t i = 0; i < kPerTypeFields; ++i) {
        PyObject* number = PyLong_FromUnsignedLongLong(fields[i]);
        if (number == nullptr) return nullptr;
        // `PyList_SET_ITEM` steals `number`, so it is not released here.
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), number);
      }
      py::Ref key = text(name);
      if (!key || PyDict_SetItem(per_type.get(), key.get(), list.get()) < 0) return nullptr;
    }
  }
  if (!set_item(result.get(), "per_type", std::move(per_type))) return nullptr;

  // Clearing happens only after the whole result was built, so an earlier failure returns null
  // with every count intact.
  if (reset) {
    {
      std::lock_guard lock(t.reasons_mutex);
      t.reasons.clear();
    }
    for (auto& counter : COUNTERS) counter.store(0, std::memory_order_relaxed);
    {
      std::lock_guard lock(t.per_type_mutex);
      t.per_type.clear();
    }
    std::lock_guard lock(t.mismatches_mutex);
    t.mismatches.clear();
  }
  // The caller receives the new reference to the dict.
  return result.release();
}

}  // namespace vexa::repr_reuse
