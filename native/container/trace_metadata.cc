/*
 * Builds the MessagePack payloads that describe a finished trace: one metadata map and one record
 * per thread. The metadata is gathered from the host package, sys and the environment module.
 * ThreadInfo snapshots a thread object when first seen and keeps a weak reference, so that record
 * can refresh the fields at save time. Its helpers clear every read error and fall back to the
 * earlier value. prepare_v3_trace_from_parts reads all Python-side inputs first, failing with the
 * exception set, and only then writes the map and pairs each thread record with its token.
 */
#include "container/trace_metadata.h"

#include "core/msgpack/pairs.h"
#include "core/msgpack/writer.h"
#include "python/args.h"
#include "python/errors.h"

namespace vexa {
namespace {

namespace mp = msgpack;

using py::import;

// Reads a str attribute as UTF-8. Returns false with AttributeError, TypeError or the conversion
// error set.
bool attr_text(PyObject* object, const char* name, std::string& out) {
  py::Ref value = py::Ref::steal(PyObject_GetAttrString(object, name));
  if (!value) return false;
  if (!PyUnicode_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "%s must be a str, not %.200s", name, Py_TYPE(value.get())->tp_name);
    return false;
  }
  return py::str_to_utf8(value.get(), out);
}

// Calls a no-argument module function and requires a str result.
bool call_text(PyObject* module, const char* function, std::string& out) {
  py::Ref value = py::Ref::steal(PyObject_CallMethod(module, function, nullptr));
  if (!value) return false;
  if (!PyUnicode_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "%s() must return a str", function);
    return false;
  }
  return py::str_to_utf8(value.get(), out);
}

// An absent value is written as nil rather than left out, so the map keeps its counted entries.
void write_optional_str(mp::Bytes& out, const std::optional<std::string>& text) {
  if (text) {
    mp::write_str(out, *text);
  } else {
    mp::write_nil(out);
  }
}

void write_config(mp::Bytes& out, const Config& config, bool use_monitoring) {
  const auto entries = config.to_dict();
  // The header counts the config entries plus the two flags appended after them: five entries give
  // a header of seven.
  mp::write_map_header(out, uint32_t(entries.size() + 2));
  for (const auto& [key, value] : entries) {
    mp::write_str(out, key);
    // Each alternative maps to its MessagePack type; the final branch takes whatever remains and
    // writes it as a double.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            mp::write_nil(out);
          } else if constexpr (std::is_same_v<T, std::string>) {
            mp::write_str(out, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            mp::write_bool(out, v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            mp::write_int(out, v);
          } else {
            mp::write_f64(out, v);
          }
        },
        value);
  }
  // use_native is written as true on every call.
  mp::write_bool_pair(out, "use_monitoring", use_monitoring);
  mp::write_bool_pair(out, "use_native", true);
}

// ident / native_id: a non-negative int, else nil (read failures included).
std::optional<uint64_t> optional_thread_number(PyObject* thread, const char* name) {
  py::Ref value = py::Ref::steal(PyObject_GetAttrString(thread, name));
  if (!value || !PyLong_Check(value.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long number = PyLong_AsUnsignedLongLong(value.get());
  // A result of -1 with an error pending marks a failed conversion, such as a negative number or
  // one beyond 64 bits. A genuine maximum value has no error set and is kept.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return number;
}

// The truth of `thread.<name>`; nullopt (error cleared) when it cannot be read.
std::optional<bool> optional_truth(PyObject* thread, const char* name) {
  py::Ref value = py::Ref::steal(PyObject_GetAttrString(thread, name));
  // A missing attribute and a failed truth test both yield -1.
  const int truth = value ? PyObject_IsTrue(value.get()) : -1;
  if (truth < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return truth != 0;
}

std::optional<std::string> optional_name(PyObject* thread) {
  std::string name;
  if (!attr_text(thread, "name", name)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return name;
}

// Calls thread.is_alive(); any error reads as not alive.
bool is_alive(PyObject* thread) {
  py::Ref result = py::Ref::steal(PyObject_CallMethod(thread, "is_alive", nullptr));
  const int truth = result ? PyObject_IsTrue(result.get()) : -1;
  if (truth < 0) {
    PyErr_Clear();
    return false;
  }
  return truth != 0;
}

}  // namespace

ThreadInfo ThreadInfo::of(PyObject* thread) {
  ThreadInfo info;
  // An object that allows no weak reference leaves weak_ empty with the error cleared; it is then
  // described from this snapshot only.
  info.weak_ = py::Ref::steal(PyWeakref_NewRef(thread, nullptr));
  if (!info.weak_) PyErr_Clear();
  info.name_ = optional_name(thread);
  info.ident_ = optional_thread_number(thread, "ident");
  info.native_id_ = optional_thread_number(thread, "native_id");
  // An unreadable daemon flag counts as false.
  info.daemon_ = optional_truth(thread, "daemon").value_or(false);
  return info;
}

msgpack::Bytes ThreadInfo::record(const std::string& key) const {
  py::Ref thread;
  if (weak_) {
    // The weak reference gives the thread, or None once it was collected. None is reset to empty,
    // so the stored fields are used.
    thread = py::Ref::steal(PyObject_CallNoArgs(weak_.get()));
    if (!thread) PyErr_Clear();
    if (thread.is_none()) thread.reset();
  }
  std::optional<std::string> name = name_;
  std::optional<uint64_t> ident = ident_, native_id = native_id_;
  bool daemon = daemon_, alive = false;
  if (thread) {
    // Each live field replaces the snapshot only when it reads; daemon falls back to its first
    // reading.
    if (auto live = optional_name(thread.get())) name = std::move(live);
    if (auto live = optional_thread_number(thread.get(), "ident")) ident = live;
    if (auto live = optional_thread_number(thread.get(), "native_id")) native_id = live;
    daemon = optional_truth(thread.get(), "daemon").value_or(daemon_);
    // is_alive can only be true while the thread object still exists and reports itself alive.
    alive = is_alive(thread.get());
  }
  mp::Bytes out;
  mp::write_map_header(out, 6);
  mp::write_str_pair(out, "thread_id", key);
  // A thread whose name was never readable is named by its key.
  mp::write_str_pair(out, "name", name.value_or(key));
  mp::write_int_pair(out, "ident", ident);
  mp::write_int_pair(out, "native_id", native_id);
  mp::write_bool_pair(out, "daemon", daemon);
  mp::write_bool_pair(out, "is_alive", alive);
  return out;
}

std::optional<PreparedTrace> prepare_v3_trace_from_parts(const TraceDescription& d,
                                                         const std::map<std::string, ThreadInfo>& threads,
                                                         const std::map<std::string, uint32_t>& tokens) {
  // All inputs are collected before any byte is written, so a failure leaves no half-written
  // payload behind.
  std::string version;
  {
    py::Ref module = import("vexa.version");
    if (!module || !attr_text(module.get(), "__version__", version)) return std::nullopt;
  }
  std::optional<std::string> commit;
  {
    py::Ref git = import("vexa.git");
    if (!git) return std::nullopt;
    py::Ref sha = py::Ref::steal(PyObject_GetAttrString(git.get(), "COMMIT_SHA"));
    if (!sha) return std::nullopt;
    // A None COMMIT_SHA leaves `commit` empty, which is written as nil for current_commit_sha.
    if (!sha.is_none()) {
      std::string text;
      if (!PyUnicode_Check(sha.get())) {
        PyErr_SetString(PyExc_TypeError, "vexa.git.COMMIT_SHA must be a str or None");
        return std::nullopt;
      }
      if (!py::str_to_utf8(sha.get(), text)) return std::nullopt;
      commit = std::move(text);
    }
  }
  std::vector<std::string> argv;
  {
    PyObject* sys_argv = PySys_GetObject("argv");  // borrowed
    // A missing or non-list sys.argv gives an empty argument list; a single non-str item fails the
    // whole preparation.
    if (sys_argv != nullptr && PyList_Check(sys_argv)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sys_argv); ++i) {
        std::string arg;
        PyObject* item = PyList_GET_ITEM(sys_argv, i);
        if (!PyUnicode_Check(item) || !py::str_to_utf8(item, arg)) {
          if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "sys.argv must hold strings");
          return std::nullopt;
        }
        argv.push_back(std::move(arg));
      }
    }
  }
  // Each pair is an environment key and the vexa.environment function that gives it. A null
  // function means the value comes from sys.version.
  static constexpr std::pair<const char*, const char*> kEnvironment[] = {
      {"py_version", "python_version"}, {"py_version_full", nullptr}, {"platform", "platform"},
      {"system", "system"},             {"machine", "machine"},       {"processor", "processor"},
  };
  std::vector<std::pair<const char*, std::string>> environment;
  {
    // Not `platform` itself: it starts `uname -p` (see vexa/environment.py).
    py::Ref platform = import("vexa.environment");
    if (!platform) return std::nullopt;
    // Entries keep the order of this table.
    for (const auto& [key, function] : kEnvironment) {
      std::string value;
      if (function != nullptr) {
        if (!call_text(platform.get(), function, value)) return std::nullopt;
      } else {
        const py::Ref sys_version = py::Ref::borrow(PySys_GetObject("version"));
        if (!sys_version || !py::str_to_utf8(sys_version.get(), value)) return std::nullopt;
      }
      environment.emplace_back(key, std::move(value));
    }
  }
  // A recorded child process adds how it was started: the host package keeps
  // that map, already encoded, in vexa.process.PROCESS_METADATA (None in
  // every other process).
  std::optional<mp::Bytes> process;
  {
    // Missing metadata is None; a non-bytes value is a TypeError.
    py::Ref process_module = import("vexa.process");
    if (!process_module) return std::nullopt;
    py::Ref encoded = py::Ref::steal(PyObject_GetAttrString(process_module.get(), "PROCESS_METADATA"));
    if (!encoded) return std::nullopt;
    if (!encoded.is_none()) {
      if (!PyBytes_Check(encoded.get())) {
        PyErr_SetString(PyExc_TypeError, "vexa.process.PROCESS_METADATA must be bytes or None");
        return std::nullopt;
      }
      const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(encoded.get()));
      // The encoded bytes are copied as they are and later spliced in as the entry's value.
      process.emplace(data, data + PyBytes_GET_SIZE(encoded.get()));
    }
  }

  // A recording stopped before the program ended (the trace reached its
  // size limit, the disk its floor) says so: the host package keeps the
  // encoded "cut" map in vexa.process.RECORDING_CUT (None while recording
  // goes on).
  std::optional<mp::Bytes> cut;
  {
    // The module is imported again for this second read; the two reads are independent.
    py::Ref process_module = import("vexa.process");
    if (!process_module) return std::nullopt;
    py::Ref encoded = py::Ref::steal(PyObject_GetAttrString(process_module.get(), "RECORDING_CUT"));
    if (!encoded) return std::nullopt;
    if (!encoded.is_none()) {
      if (!PyBytes_Check(encoded.get())) {
        PyErr_SetString(PyExc_TypeError, "vexa.process.RECORDING_CUT must be bytes or None");
        return std::nullopt;
      }
      const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(encoded.get()));
      cut.emplace(data, data + PyBytes_GET_SIZE(encoded.get()));
    }
  }

  PreparedTrace prepared;
  mp::Bytes& out = prepared.metadata;
  // Ten fixed entries, plus one each for process and cut: a child process whose recording was cut
  // has twelve.
  mp::write_map_header(out, 10 + (process ? 1 : 0) + (cut ? 1 : 0));
  mp::write_str_pair(out, "trace_id", d.trace_id);
  mp::write_str(out, "trace_name");
  write_optional_str(out, d.trace_name);
  mp::write_str(out, "current_thread_id");
  write_optional_str(out, d.current_thread_key);
  mp::write_f64_pair(out, "timestamp", d.start_time);
  mp::write_str(out, "current_commit_sha");
  write_optional_str(out, commit);
  mp::write_str(out, "root_trace_id");
  write_optional_str(out, d.root_trace_id);
  mp::write_str(out, "meta");
  // meta is a nested map of exactly four entries: version, source, environment and config.
  mp::write_map_header(out, 4);
  mp::write_str_pair(out, "version", version);
  mp::write_str_pair(out, "source", d.source);
  mp::write_str(out, "environment");
  mp::write_map_header(out, uint32_t(environment.size()));
  for (const auto& [key, value] : environment) mp::write_str_pair(out, key, value);
  mp::write_str(out, "config");
  // `config` must point to a Config when this runs.
  write_config(out, *d.config, d.use_monitoring);
  mp::write_str(out, "command_line_args");
  mp::write_array_header(out, uint32_t(argv.size()));
  for (const auto& arg : argv) mp::write_str(out, arg);
  mp::write_str(out, "frames_of_interest");
  mp::write_raw_frames(out, d.frames_of_interest);
  mp::write_str(out, "frames");
  // frames is written as an empty map on every call.
  mp::write_map_header(out, 0);
  if (process) {
    mp::write_str(out, "process");
    // The pre-encoded map follows its key byte for byte as that entry's value.
    out.insert(out.end(), process->begin(), process->end());
  }
  if (cut) {
    mp::write_str(out, "cut");
    out.insert(out.end(), cut->begin(), cut->end());
  }

  // threads is a std::map, so records come out in key order; tokens whose keys are not in threads
  // are ignored.
  for (const auto& [key, thread] : threads) {
    const auto token = tokens.find(key);
    if (token == tokens.end()) {
      // One thread without a token fails the whole preparation, with an I/O error raised in
      // Python.
      py::raise_io_error(IoError::invalid_input("missing v3 thread token for " + key));
      return std::nullopt;
    }
    prepared.threads.emplace_back(token->second, thread.record(key));
  }
  return prepared;
}

}  // namespace vexa
