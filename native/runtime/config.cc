/*
 * Turns the host package's configuration dict into a `Config` and reads single limits straight
 * from such a dict. `from_dict` converts each key to UTF-8 and keeps the value object; `find` and
 * the typed getters then validate individual keys. `to_dict` converts the remaining entries into
 * scalars for the trace metadata, skipping tracer-only keys and reporting values it cannot
 * convert. `to_host_dict` rebuilds a dict for the host with two flags forced on. `quote_debug`
 * formats a key for the standard-error report.
 */
#include "runtime/config.h"

#include <cmath>

#include "python/args.h"
#include "python/compat.h"
#include "runtime/error_reporting.h"

namespace vexa {
namespace {

// These keys stay reachable through `find` but are dropped from both `to_dict` and `to_host_dict`.
constexpr std::string_view kTracerOnlyKeys[] = {"filters", "auto_emit", "processors",
                                                "trace_points", "flush_subtree_mb", "repr"};

// The tool's own line, on standard error: never in the program's output,
// and told once per key however many traces are saved.
void report_unsupported(const std::string& key) {
  error_reporting::write_stderr_line_once("unsupported config type: " + quote_debug(key));
}

// Returns false so callers can write `return raise_max_value_error();`.
bool raise_max_value_error() {
  PyErr_SetString(PyExc_ValueError, "max_value_mb must be a non-negative number or false");
  return false;
}

}  // namespace

bool is_tracer_only_config_key(std::string_view key) {
  // An exact, case-sensitive comparison: "Filters" is not tracer-only.
  for (auto skipped : kTracerOnlyKeys) {
    if (key == skipped) return true;
  }
  return false;
}

std::optional<Config> Config::from_dict(PyObject* dict) {
  Config config;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(dict, &position, &key, &value)) {
    // Any non-str key fails the whole parse and returns no Config.
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "configuration keys must be str, not %.200s",
                   Py_TYPE(key)->tp_name);
      return std::nullopt;
    }
    std::string text;
    // A key that `str_to_utf8` refuses also ends the parse, with that function's exception set.
    if (!py::str_to_utf8(key, text)) return std::nullopt;
    config.entries_.emplace_back(std::move(text), py::Ref::borrow(value));
  }
  return config;
}

PyObject* Config::find(std::string_view key) const {
  for (const auto& [name, value] : entries_) {
    if (name == key) return value.get();
  }
  return nullptr;
}

bool Config::get_bool(std::string_view key, bool& out) const {
  PyObject* value = find(key);
  if (value == nullptr) {
    out = false;
    return true;
  }
  // PyBool_Check is exact, so 1 or 0 are rejected even though they behave as truth values.
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "configuration value '%.*s' must be bool, not %.200s",
                 int(key.size()), key.data(), Py_TYPE(value)->tp_name);
    return false;
  }
  out = value == Py_True;
  return true;
}

bool Config::get_busy_timeout(uint64_t& out) const {
  PyObject* value = find("sqlite_busy_timeout");
  if (value == nullptr) {
    out = kDefaultSqliteBusyTimeout;
    return true;
  }
  // A bool passes PyLong_Check, so True reads as a timeout of 1.
  if (!PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError,
                 "configuration value 'sqlite_busy_timeout' must be a non-negative int, not %.200s",
                 Py_TYPE(value)->tp_name);
    return false;
  }
  const unsigned long long converted = PyLong_AsUnsignedLongLong(value);
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Only the overflow from a negative or too large int is reworded; any other error keeps its
    // own exception.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError,
                    "configuration value 'sqlite_busy_timeout' must be a non-negative int below 2**64");
    return false;
  }
  out = converted;
  return true;
}

std::vector<std::pair<std::string, ConfigScalar>> Config::to_dict() const {
  std::vector<std::pair<std::string, ConfigScalar>> result;
  for (const auto& [key, value] : entries_) {
    if (is_tracer_only_config_key(key)) continue;
    PyObject* object = value.get();
    if (object == Py_None) {
      result.emplace_back(key, std::monostate{});
    } else if (PyUnicode_Check(object)) {
      std::string text;
      if (py::str_to_utf8(object, text)) {
        result.emplace_back(key, std::move(text));
        continue;
      }
      // A str that cannot be converted is reported and skipped instead of failing the whole
      // metadata.
      PyErr_Clear();
      report_unsupported(key);
    } else if (PyBool_Check(object)) {
      result.emplace_back(key, object == Py_True);
    } else if (PyLong_Check(object)) {
      int overflow = 0;
      const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
      // An int that fits in 64 bits stays exact; 2**70, for example, overflows and is stored as
      // the float 1.1805916207174113e21.
      if (overflow == 0 && !(number == -1 && PyErr_Occurred())) {
        result.emplace_back(key, int64_t(number));
        continue;
      }
      PyErr_Clear();
      // An int beyond 64 bits still converts to a float, as any number does.
      const double as_float = PyFloat_AsDouble(object);
      // An int too large even for a double, such as 10**400, raises OverflowError and is reported
      // instead.
      if (as_float == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        report_unsupported(key);
      } else {
        result.emplace_back(key, as_float);
      }
    } else if (PyFloat_Check(object)) {
      result.emplace_back(key, PyFloat_AS_DOUBLE(object));
    } else {
      // Every other type (list, dict, bytes and so on) is reported and skipped.
      report_unsupported(key);
    }
  }
  return result;
}

py::Ref Config::to_host_dict() const {
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [key, value] : entries_) {
    if (is_tracer_only_config_key(key)) continue;
    // Values go back as the same objects, unconverted, so types that `to_dict` rejects still reach
    // the host.
    if (PyDict_SetItemString(dict.get(), key.c_str(), value.get()) < 0) return {};
  }
  // Set after the loop, these two entries override any same-named keys in the configuration.
  if (PyDict_SetItemString(dict.get(), "use_monitoring", Py_True) < 0 ||
      PyDict_SetItemString(dict.get(), "use_native", Py_True) < 0) {
    return {};
  }
  return dict;
}

bool resolve_max_value_bytes(PyObject* config_dict, std::optional<uint64_t>& out) {
  PyObject* found = nullptr;
  // A status below zero is an error, zero means the key is absent, and one means `found` holds a
  // new reference that `held` then owns.
  const int status = py::compat::dict_get_item_string_ref(config_dict, "max_value_mb", &found);
  if (status < 0) return false;
  if (status == 0) {
    out = kDefaultMaxValueBytes;
    return true;
  }
  const py::Ref held = py::Ref::steal(found);
  PyObject* value = held.get();
  if (value == Py_None) {
    out.reset();
    return true;
  }
  // Checked before the numeric path, which would turn True into 1.0: False means no limit, and
  // True is an error.
  if (PyBool_Check(value)) {
    if (value == Py_True) return raise_max_value_error();
    out.reset();
    return true;
  }
  if (!PyLong_Check(value) && !PyFloat_Check(value)) return raise_max_value_error();
  const double megabytes = PyFloat_AsDouble(value);
  if (megabytes == -1.0 && PyErr_Occurred()) {
    // A huge int that a double cannot hold becomes the documented ValueError; other errors
    // propagate unchanged.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return raise_max_value_error();
    }
    return false;
  }
  // For example, 1.5 MiB gives 1.5 * 1048576 = 1572864 bytes.
  const double bytes = megabytes * 1024.0 * 1024.0;
  // Negative zero compares equal to zero and passes.
  if (std::isnan(bytes) || std::isinf(bytes) || bytes < 0.0 || bytes >= 9223372036854775808.0) {
    return raise_max_value_error();
  }
  // Fractions of a byte are truncated: 0.000001 MiB gives 1.048576 and so 1 byte.
  out = static_cast<uint64_t>(bytes);
  return true;
}

bool resolve_max_value_items(PyObject* config_dict, std::optional<uint64_t>& out) {
  PyObject* found = nullptr;
  const int status = py::compat::dict_get_item_string_ref(config_dict, "max_value_items", &found);
  if (status < 0) return false;
  if (status == 0) {
    // Only the host package's configuration bounds values by default.
    out.reset();
    return true;
  }
  const py::Ref held = py::Ref::steal(found);
  PyObject* value = held.get();
  if (value == Py_None || value == Py_False) {
    out.reset();
    return true;
  }
  // Bools and floats fail here, so True and even 3.0 are refused.
  if (PyLong_Check(value) && !PyBool_Check(value)) {
    const unsigned long long items = PyLong_AsUnsignedLongLong(value);
    if (!(items == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out = uint64_t(items);
      return true;
    }
    // A negative int, or one above 2**64 - 1, overflows and gets the ValueError below; other
    // errors propagate.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
  }
  PyErr_SetString(PyExc_ValueError, "max_value_items must be a non-negative integer or false");
  return false;
}

std::string quote_debug(std::string_view text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\0': quoted += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", unsigned(c));
          quoted += escaped;
        } else {
          quoted += char(c);
        }
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace vexa
