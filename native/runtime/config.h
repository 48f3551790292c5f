// The tracer configuration: the host package's configuration dict, parsed
// once per tracer into typed lookups.
//
// Contract: every function needs the interpreter lock. Failures return false
// (or an empty optional flagged through `ok`) with a Python exception set.
// A `Config` is immutable after construction; the values it holds are
// references shared with the dict it came from.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "python/ref.h"

namespace vexa {

// A configuration value as it goes into the trace metadata.
using ConfigScalar = std::variant<std::monostate /* nil */, std::string, bool, int64_t, double>;

class Config {
 public:
  // Keys converted to strings (a non-string key fails with TypeError), in the
  // dict's order. Values are not examined here.
  static std::optional<Config> from_dict(PyObject* dict);

  // The value for `key`, or null when absent (borrowed from the config).
  PyObject* find(std::string_view key) const;

  // A bool key: false when absent; any non-bool value fails with TypeError.
  bool get_bool(std::string_view key, bool& out) const;
  // "sqlite_busy_timeout": 60 when absent; a non-integer fails with
  // TypeError, a negative or oversized integer with OverflowError.
  bool get_busy_timeout(uint64_t& out) const;

  // The entries that go into the trace metadata, in the dict's order. Keys
  // that configure the tracer itself are left out; values of other types are
  // left out and reported by an "unsupported config type: " line on standard
  // error, once per key and process.
  std::vector<std::pair<std::string, ConfigScalar>> to_dict() const;

  // The same entries without the five tracer-only keys, as a new dict (used
  // when the configuration is handed back to the host package). Null with an
  // exception set on failure.
  py::Ref to_host_dict() const;

  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, py::Ref>> entries_;
};

inline constexpr uint64_t kDefaultMaxValueBytes = 64ull * 1024 * 1024;
inline constexpr uint64_t kDefaultSqliteBusyTimeout = 60;

// The value size limit from "max_value_mb" of the configuration dict: 64 MiB
// when absent, none for None or False. Fails with ValueError "max_value_mb
// must be a non-negative number or false" for anything else unusable.
bool resolve_max_value_bytes(PyObject* config_dict, std::optional<uint64_t>& out);

// The item bound of one recorded value from "max_value_items": none when
// absent, None or False, else a non-negative int. Fails with
// ValueError "max_value_items must be a non-negative integer or false".
bool resolve_max_value_items(PyObject* config_dict, std::optional<uint64_t>& out);

// Whether `key` is one of the tracer-only keys left out of the metadata.
bool is_tracer_only_config_key(std::string_view key);

// `text` quoted in double quotes with backslash escapes, as the
// "unsupported config type: " line shows a key.
std::string quote_debug(std::string_view text);

}  // namespace vexa
