#include "records/frame_writer.h"

#include <array>
#include <charconv>
#include <cstring>
#include <expected>
#include <utility>

#include "core/ids/clock.h"
#include "core/interning/fingerprint.h"
#include "python/compat.h"
#include "python/errors.h"
#include "python/ref.h"
#include "records/interpreter_frame.h"
#include "records/interpreter_layout.h"
#include "records/qualname.h"
#include "runtime/error_reporting.h"
#include "runtime/stack_guard.h"
#include "values/encoder.h"
#include "values/unrecorded_value.h"

namespace vexa {
namespace {

namespace mp = msgpack;

// The 32-bit length fields of MessagePack strings.
void write_long_str(mp::Bytes& out, std::string_view text, const char* what) {
  if (!mp::fits_u32(text.size())) fail_invariant(what);
  mp::write_str(out, text);
}

// UTF-8 of a str; text that is not valid UTF-8 (lone surrogates) is
// backslash-escaped rather than lost.
bool append_text_of(PyObject* object, std::string& out) {
  py::Ref text = PyUnicode_Check(object) ? py::Ref::borrow(object) : py::Ref::steal(PyObject_Str(object));
  if (!text) return false;
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
    out.append(utf8, size_t(size));
    return true;
  }
  PyErr_Clear();
  py::Ref escaped = py::Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
  if (!escaped) return false;
  out.append(PyBytes_AS_STRING(escaped.get()), size_t(PyBytes_GET_SIZE(escaped.get())));
  return true;
}

// The "path" value: with precomputed data the code's path and the frame's
// line, written without building a string; otherwise the path cache's text.
struct PathText {
  std::string_view path;         // precomputed path, or `text`
  std::optional<int64_t> line;   // with a precomputed path only
  bool with_line = false;
  std::string text;              // the path cache's complete text
  uintptr_t code_key = 0;
  bool native_eligible = false;  // only meaningful without precomputed data
};

bool frame_path(const FrameRecordInput& in, PathText& out) {
  const PrecomputedCode* pre = in.precomputed;
  if (pre != nullptr && pre->path != nullptr) {
    if (pre->lines != nullptr) {
      std::optional<int32_t> table_line;
      if (!pre->lines->event_line(in.frame, table_line)) return false;
      if (table_line) out.line = *table_line;
    }
    if (!out.line) {
      std::optional<uint64_t> interpreter_line;
      if (!frame_line_number(in.frame, interpreter_line)) return false;
      if (interpreter_line) out.line = int64_t(*interpreter_line);
    }
    out.path = *pre->path;
    out.with_line = true;
    return true;
  }
  auto* frame = reinterpret_cast<PyFrameObject*>(in.frame.object());
  if (frame == nullptr) return false;
  FramePathCache::FramePath path;
  if (!in.path_cache->frame_path_and_native_eligibility(frame, path)) return false;
  out.text = std::move(path.path);
  out.path = out.text;
  out.code_key = reinterpret_cast<uintptr_t>(path.code.get());
  out.native_eligible = path.native_eligible;
  return true;
}

// The "path" value's digits ("None" when the line is unknown).
struct LineDigits {
  char text[24];
  size_t size = 0;
};

LineDigits line_digits(const PathText& path) {
  LineDigits digits;
  if (path.line) {
    digits.size = size_t(std::to_chars(digits.text, digits.text + sizeof digits.text, *path.line).ptr - digits.text);
  } else {
    std::memcpy(digits.text, "None", 4);
    digits.size = 4;
  }
  return digits;
}

size_t path_value_length(const PathText& path, const LineDigits& digits) {
  const size_t length = path.with_line ? path.path.size() + 1 + digits.size : path.path.size();
  if (!mp::fits_u32(length)) fail_invariant("frame path length should fit in u32");
  return length;
}

void write_path_value(mp::Cursor& out, const PathText& path, const LineDigits& digits, size_t length) {
  out.str_header(length);
  out.raw(path.path.data(), path.path.size());
  if (path.with_line) {
    out.byte(':');
    out.raw(digits.text, digits.size);
  }
}

// The "qualname" value: "module.qualname", or nothing. With a precomputed
// qualified name the module's UTF-8 (cached by the str itself) is copied
// straight in.
struct QualnameText {
  py::Ref module;                // keeps `module_text` alive
  std::string_view module_text;
  std::string_view rest;
  std::optional<std::string> whole;
  std::string_view encoded;      // the whole value, str header included (from the code's cache)
};

// The frame's globals (borrowed: the frame keeps them), or null with an
// exception set.
PyObject* frame_globals(const EventFrame& frame) {
#if VEXA_INTERPRETER_FRAMES
  if (const InterpreterFrame* running = frame.interpreter()) [[likely]] return interpreter_frames::globals(running);
#endif
  PyObject* object = frame.object();
  if (object == nullptr) return nullptr;
  if (!PyFrame_Check(object)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyFrame'", Py_TYPE(object)->tp_name);
    return nullptr;
  }
  return py::Ref::steal(PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(object))).get();
}

// The cached "qualname" value when the frame's globals are those it was
// made from (and fills `globals`/`version` to store a new one otherwise).
bool cached_qualname(const FrameRecordInput& in, std::string_view& encoded, PyObject*& globals, uint64_t& version) {
#if PY_VERSION_HEX < 0x030E0000
  QualnameValueCache* cache = in.precomputed->qualname_cache;
  if (cache == nullptr) return false;
  globals = frame_globals(in.frame);
  if (globals == nullptr) PyErr_Clear();
  if (globals == nullptr || !PyDict_CheckExact(globals)) {
    globals = nullptr;
    return false;
  }
  version = py::compat::dict_version(globals);
  if (cache->globals != globals || cache->version != version || cache->encoded.empty()) return false;
  encoded = cache->encoded;
  return true;
#else
  (void)in, (void)encoded, (void)globals, (void)version;
  return false;
#endif
}

void write_qualname_value(mp::Cursor& out, const QualnameText& qualname, std::optional<size_t> length);
std::optional<size_t> qualname_value_length(const QualnameText& qualname);

bool frame_qualname(const FrameRecordInput& in, QualnameText& out) {
  const PrecomputedCode* pre = in.precomputed;
  if (pre != nullptr && pre->qualname != nullptr) {
    PyObject* globals = nullptr;
    uint64_t version = 0;
    if (cached_qualname(in, out.encoded, globals, version)) return true;
    if (globals != nullptr) {
      out.module = module_name_from_globals(globals);
    } else {
      PyObject* frame = in.frame.object();
      if (frame == nullptr) return false;
      out.module = get_qualname_module(frame);
    }
    if (!out.module) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(out.module.get()) ? PyUnicode_AsUTF8AndSize(out.module.get(), &size) : nullptr;
    if (utf8 != nullptr) {
      out.module_text = std::string_view(utf8, size_t(size));
      out.rest = *pre->qualname;
      if (globals != nullptr && PyUnicode_CheckExact(out.module.get())) {
        // An exact str from an exact dict: its text follows the dict's version.
        const std::optional<size_t> length = qualname_value_length(out);
        QualnameValueCache& cache = *pre->qualname_cache;
        cache.encoded.resize(mp::str_size(*length));
        mp::Cursor cursor(reinterpret_cast<uint8_t*>(cache.encoded.data()));
        write_qualname_value(cursor, out, length);
        cache.globals = globals;
        cache.version = version;
        for (auto& head : cache.heads) head.valid = false;
      }
      return true;
    }
    PyErr_Clear();
    std::string text;
    if (!append_text_of(out.module.get(), text)) return false;
    text += '.';
    text += *pre->qualname;
    out.whole = std::move(text);
    return true;
  }
  PyObject* frame = in.frame.object();
  if (frame == nullptr) return false;
  py::Ref qualname;
  if (!get_qualname(frame, qualname)) return false;
  if (!qualname) return true;
  std::string text;
  if (!append_text_of(qualname.get(), text)) return false;
  out.whole = std::move(text);
  return true;
}

// Length of the "qualname" string, or nothing for nil.
std::optional<size_t> qualname_value_length(const QualnameText& qualname) {
  size_t length;
  if (qualname.whole) {
    length = qualname.whole->size();
  } else if (!qualname.rest.empty() || !qualname.module_text.empty()) {
    length = qualname.module_text.size() + 1 + qualname.rest.size();
  } else {
    return std::nullopt;
  }
  if (!mp::fits_u32(length)) fail_invariant("frame qualname length should fit in u32");
  return length;
}

// Bytes of the "qualname" value as written.
size_t qualname_value_size(const QualnameText& qualname, std::optional<size_t> length) {
  if (!qualname.encoded.empty()) return qualname.encoded.size();
  return length ? mp::str_size(*length) : 1;
}

void write_qualname_value(mp::Cursor& out, const QualnameText& qualname, std::optional<size_t> length) {
  if (!qualname.encoded.empty()) {
    out.raw(qualname.encoded.data(), qualname.encoded.size());
    return;
  }
  if (!length) {
    out.nil();
    return;
  }
  out.str_header(*length);
  if (qualname.whole) {
    out.raw(qualname.whole->data(), qualname.whole->size());
    return;
  }
  out.raw(qualname.module_text.data(), qualname.module_text.size());
  out.byte('.');
  out.raw(qualname.rest.data(), qualname.rest.size());
}

}  // namespace

std::string encoded_name_block(std::string_view co_name) {
  if (!mp::fits_u32(co_name.size())) fail_invariant("frame co_name length should fit in u32");
  std::string block(mp::str_size(7) + mp::str_size(co_name.size()) + mp::str_size(8), '\0');
  mp::Cursor cursor(reinterpret_cast<uint8_t*>(block.data()));
  cursor.str("co_name");
  cursor.str(co_name);
  cursor.str("qualname");
  return block;
}

namespace {

// The bytes between the "qualname" value and the frame id's text: the
// "event" key and the event's name, the "frame_id" key and the id's str
// header. One per event kind, encoded once.
std::string_view event_block(EventKind kind) {
  static const auto blocks = [] {
    std::array<std::string, kEventKindCount> encoded;
    for (size_t i = 0; i < encoded.size(); ++i) {
      const std::string_view event = event_name(EventKind(i));
      std::string& block = encoded[i];
      block.resize(mp::str_size(5) + mp::str_size(event.size()) + mp::str_size(8) + mp::str_header_size(FrameId::kLength));
      mp::Cursor cursor(reinterpret_cast<uint8_t*>(block.data()));
      cursor.str("event");
      cursor.str(event);
      cursor.str("frame_id");
      cursor.str_header(FrameId::kLength);
    }
    return encoded;
  }();
  return blocks[size_t(kind)];
}

// The sixth key: "exception" for unwind and throw, else "arg", written
// with a copy of known size.
uint8_t* put_value_key(uint8_t* at, const FrameRecordInput& in) {
  if (in.value_kind == ValueKind::kException) {
    std::memcpy(at, "\xa9" "exception", 10);
    return at + 10;
  }
  std::memcpy(at, "\xa3" "arg", 4);
  return at + 4;
}

size_t value_key_size(const FrameRecordInput& in) { return in.value_kind == ValueKind::kException ? 10 : 4; }

// The head cache entry of a ten-key record whose qualified name came from
// the code's cache (null for any other record).
QualnameValueCache::Head* cached_head(uint32_t entries, const PathText& path, std::string_view qualname_encoded,
                                      const FrameRecordInput& in) {
  if (entries != 10 || !path.with_line || qualname_encoded.empty()) return nullptr;
  return &in.precomputed->qualname_cache->heads[size_t(in.event)];
}

// A record head from the cache when it holds the head of this event kind,
// line and value key: one copy (appended, so no room is zero-filled first),
// then the frame id over the one it was built with. Kept apart from
// `write_record_head`, so the common case pays for none of its locals.
[[gnu::always_inline]] inline bool write_cached_head(mp::Bytes& out, const PathText& path,
                                                     std::string_view qualname_encoded, const FrameRecordInput& in) {
  const QualnameValueCache::Head* cached = cached_head(10, path, qualname_encoded, in);
  if (cached == nullptr || !cached->valid || cached->line != path.line ||
      cached->exception_key != (in.value_kind == ValueKind::kException)) {
    return false;
  }
  mp::append(out, cached->bytes.data(), cached->bytes.size());
  std::memcpy(out.data() + out.size() - value_key_size(in) - FrameId::kLength, in.frame_id.bytes.data(),
              FrameId::kLength);
  return true;
}

// Keys 1 to 5 and the sixth key, sized first and written with one
// reservation; a ten-key record's head is kept in the code's cache for the
// next record of its event kind and line.
[[gnu::noinline]] void write_record_head(mp::Bytes& out, uint32_t entries, const PathText& path,
                                         const QualnameText& qualname, const FrameRecordInput& in) {
  QualnameValueCache::Head* cached = cached_head(entries, path, qualname.encoded, in);
  const size_t start = out.size();
  const LineDigits digits = line_digits(path);
  const size_t path_length = path_value_length(path, digits);
  const std::optional<size_t> qualname_length = qualname_value_length(qualname);
  const std::string* name_block = in.precomputed != nullptr ? in.precomputed->name_block : nullptr;
  if (name_block != nullptr) {
    const std::string_view events = event_block(in.event);
    const size_t size = 1 + mp::str_size(4) + mp::str_size(path_length) + name_block->size() +
                        qualname_value_size(qualname, qualname_length) + events.size() + FrameId::kLength +
                        value_key_size(in);
    mp::Cursor cursor(mp::grow(out, size));
    cursor.fixmap(uint8_t(entries));
    cursor.raw("\xa4path", 5);
    write_path_value(cursor, path, digits, path_length);
    cursor.raw(name_block->data(), name_block->size());
    write_qualname_value(cursor, qualname, qualname_length);
    cursor.raw(events.data(), events.size());
  } else {
    if (!mp::fits_u32(in.co_name.size())) fail_invariant("frame co_name length should fit in u32");
    const std::string_view event = event_name(in.event);
    const size_t size = 1 + mp::str_size(4) + mp::str_size(path_length) + mp::str_size(7) +
                        mp::str_size(in.co_name.size()) + mp::str_size(8) +
                        qualname_value_size(qualname, qualname_length) + mp::str_size(5) +
                        mp::str_size(event.size()) + mp::str_size(8) + mp::str_size(FrameId::kLength) +
                        value_key_size(in);
    mp::Cursor cursor(mp::grow(out, size));
    cursor.fixmap(uint8_t(entries));
    cursor.str("path");
    write_path_value(cursor, path, digits, path_length);
    cursor.str("co_name");
    cursor.str(in.co_name);
    cursor.str("qualname");
    write_qualname_value(cursor, qualname, qualname_length);
    cursor.str("event");
    cursor.str(event);
    cursor.str("frame_id");
    cursor.str_header(FrameId::kLength);
  }
  const size_t id_at = out.size() - FrameId::kLength - value_key_size(in);
  std::memcpy(out.data() + id_at, in.frame_id.bytes.data(), FrameId::kLength);
  put_value_key(out.data() + id_at + FrameId::kLength, in);
  if (cached != nullptr) {
    cached->bytes.assign(reinterpret_cast<const char*>(out.data()) + start, out.size() - start);
    cached->line = path.line;
    cached->exception_key = in.value_kind == ValueKind::kException;
    cached->valid = true;
  }
}

// The encoded call site: nil, or a map of its two entries. The constant
// parts are copies of known size.
constexpr char kCallSiteThenIdHeader[] = "\x82\xad" "call_frame_id\xbe";
constexpr char kLineNumberKey[] = "\xab" "line_number";
static_assert(sizeof kCallSiteThenIdHeader - 1 == 1 + mp::str_size(13) + mp::str_header_size(FrameId::kLength));

size_t call_site_size(const std::optional<UserCodeCallSite>& site) {
  if (!site) return 1;
  return sizeof kCallSiteThenIdHeader - 1 + FrameId::kLength + sizeof kLineNumberKey - 1 +
         (site->line ? mp::int_size(*site->line) : 1);
}

[[gnu::always_inline]] inline void write_call_site_value(mp::Cursor& out,
                                                         const std::optional<UserCodeCallSite>& site) {
  if (!site) {
    out.nil();
    return;
  }
  out.raw(kCallSiteThenIdHeader, sizeof kCallSiteThenIdHeader - 1);
  out.raw(site->caller.bytes.data(), FrameId::kLength);
  out.raw(kLineNumberKey, sizeof kLineNumberKey - 1);
  if (site->line) {
    out.integer(*site->line);
  } else {
    out.nil();
  }
}

// "timestamp", "type" and "user_code_call_site".
void write_record_tail(mp::Bytes& out, const FrameRecordInput& in) {
  static const std::optional<UserCodeCallSite> kNoSite;
  static constexpr char kTimestampKey[] = "\xa9timestamp";
  static constexpr char kTypeThenSiteKey[] = "\xa4type\xa5" "frame\xb3user_code_call_site";
  constexpr size_t kMaxSize = sizeof kTimestampKey - 1 + 9 + sizeof kTypeThenSiteKey - 1 +
                              sizeof kCallSiteThenIdHeader - 1 + FrameId::kLength + sizeof kLineNumberKey - 1 + 9;
  const auto& site = in.call_site != nullptr ? *in.call_site : kNoSite;
  const double now = timestamp();
  // Written in place into room for the largest tail, then cut to size (the
  // buffer does not zero-fill what it grows).
  const size_t start = out.size();
  uint8_t* const tail = mp::grow(out, kMaxSize);
  mp::Cursor cursor(tail);
  cursor.raw(kTimestampKey, sizeof kTimestampKey - 1);
  cursor.f64(now);
  cursor.raw(kTypeThenSiteKey, sizeof kTypeThenSiteKey - 1);
  write_call_site_value(cursor, site);
  out.resize(start + size_t(cursor.position() - tail));
}

#if PY_VERSION_HEX < 0x030D0000
// On 3.12 reading a function frame's locals fills a dict that the frame
// keeps until it ends, holding every value: an argument the function
// rebinds would then outlive its last use. When the frame had no such dict
// before, the one made for the record is taken back from the frame (with
// its flag that the dict mirrors the fast locals), so tracing keeps nothing
// alive. Layout (64-bit 3.12): PyFrameObject::f_frame at 24 and
// f_fast_as_locals at 46; _PyInterpreterFrame::f_code at 0, f_locals at 40
// and frame_obj at 48, checked against the frame before use.
class LocalsDictTakeBack {
 public:
  explicit LocalsDictTakeBack(PyObject* frame) {
    if (!PyFrame_Check(frame)) return;
    auto* interpreter_frame = reinterpret_cast<char*>(layout::word_at(frame, layout::kFrameInterpreterFrame));
    if (interpreter_frame == nullptr) return;
    py::Ref code = py::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame))));
    if (layout::word_at(interpreter_frame, layout::kInterpreterCode) != reinterpret_cast<uintptr_t>(code.get()) ||
        layout::word_at(interpreter_frame, layout::kInterpreterFrameObject) != reinterpret_cast<uintptr_t>(frame) ||
        !(reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_OPTIMIZED) ||
        layout::word_at(interpreter_frame, layout::kInterpreterLocals) != 0) {
      return;
    }
    slot_ = reinterpret_cast<PyObject**>(interpreter_frame + layout::kInterpreterLocals);
    fast_as_locals_ = reinterpret_cast<char*>(frame) + 46;
    previous_flag_ = *fast_as_locals_;
  }

  // The dict the frame was given since construction (owned), or null when
  // the frame's dict is not ours to take.
  py::Ref take() {
    if (slot_ == nullptr || *slot_ == nullptr) return {};
    *fast_as_locals_ = previous_flag_;
    return py::Ref::steal(std::exchange(*slot_, nullptr));
  }

 private:
  PyObject** slot_ = nullptr;
  char* fast_as_locals_ = nullptr;
  char previous_flag_ = 0;
};
#endif

// The frame's local variables as a dict without "__builtins__"; the frame's
// own mapping is never changed. Function bodies are read straight from the
// frame's slots where the interpreter layout allows.
py::Ref frame_locals(PyObject* frame, const PrecomputedCode* pre) {
  py::Ref locals;
  if (pre != nullptr && pre->fast_locals != nullptr) {
    if (!pre->fast_locals->read(reinterpret_cast<PyFrameObject*>(frame), locals)) return {};
    if (locals) return locals;
  }
  bool fresh = false;
#if PY_VERSION_HEX >= 0x030D0000
  // The frame being reported is the one executing: the interpreter builds a
  // snapshot dict straight from its fast locals, without a proxy.
  if (reinterpret_cast<PyObject*>(PyEval_GetFrame()) == frame) {
    py::Ref code = py::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame))));
    if (reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_OPTIMIZED) {
      locals = py::Ref::steal(PyEval_GetFrameLocals());
      if (!locals) return {};
      fresh = PyDict_CheckExact(locals.get());
    }
  }
#endif
  if (!locals) {
#if PY_VERSION_HEX < 0x030D0000
    LocalsDictTakeBack take_back(frame);
    locals = py::Ref::steal(PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(frame)));
    if (!locals) return {};
    if (py::Ref taken = take_back.take(); taken.get() == locals.get()) fresh = true;
#else
    locals = py::Ref::steal(PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(frame)));
    if (!locals) return {};
#endif
  }
  if (!PyDict_Check(locals.get())) {
    locals = py::Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), locals.get()));
    if (!locals) return {};
    if (!PyDict_Check(locals.get())) {
      PyErr_SetString(PyExc_TypeError, "frame locals could not be converted to 'PyDict'");
      return {};
    }
    fresh = true;
  }
  // Kept for the life of the process.
  static PyObject* const builtins_key = PyUnicode_InternFromString("__builtins__");
  const int has_builtins = builtins_key == nullptr ? -1 : PyDict_Contains(locals.get(), builtins_key);
  if (has_builtins < 0) {
    PyErr_Clear();
    fail_invariant("locals.get(\"__builtins__\") should not raise.");
  }
  if (has_builtins) {
    if (!fresh) {
      locals = py::Ref::steal(PyDict_Copy(locals.get()));
      if (!locals) return {};
    }
    if (PyDict_DelItemString(locals.get(), "__builtins__") < 0) return {};
  }
  return locals;
}

bool encode_into(NativeMsgpackEncoder& encoder, PyObject* value, mp::Bytes& out) {
  auto result = encoder.encode_value(value, out);
  if (!result) {
    std::move(result.error()).into_pyerr();
    return false;
  }
  return true;
}

bool is_recursion_error(PyObject* error) {
  if (PyErr_GivenExceptionMatches(error, PyExc_RecursionError)) return true;
  py::Ref context = py::Ref::steal(PyException_GetContext(error));
  return context && PyErr_GivenExceptionMatches(context.get(), PyExc_RecursionError);
}

// Takes the current exception when a value's own failure (an ordinary
// Exception) is to be recorded as its marker; leaves it set and returns
// null for the program's exceptions and for the recursion errors of a
// nearly exhausted stack (the record then goes without values).
py::Ref take_value_failure() {
  py::Ref error = py::fetch_exception();
  if (!PyErr_GivenExceptionMatches(error.get(), PyExc_Exception) || is_recursion_error(error.get())) {
    py::restore_exception(std::move(error));
    return {};
  }
  return error;
}

// Encodes `value`, or writes its unrecorded-value marker when the value
// itself cannot be encoded: one bad value never costs the record.
bool encode_or_mark(NativeMsgpackEncoder& encoder, PyObject* value, mp::Bytes& out) {
  if (encode_into(encoder, value, out)) return true;
  py::Ref error = take_value_failure();
  if (!error) return false;
  write_unrecorded_value(out, value, error.get());
  return true;
}

// Locals cut whole at the byte cap, or with a value that cannot be encoded,
// are written again item by item, each value with the whole budget, so one
// huge or broken local does not hide all the others. `entry_at(i)` gives
// the i-th name and value.
template <class EntryAt>
bool encode_locals_by_item(NativeMsgpackEncoder& encoder, size_t count, const EntryAt& entry_at, mp::Bytes& out,
                           std::optional<uint64_t> max_bytes) {
  mp::write_map_header(out, uint32_t(count));
  for (size_t i = 0; i < count; ++i) {
    const auto [name, value] = entry_at(i);
    encoder.set_max_bytes(std::nullopt);
    if (!encode_or_mark(encoder, name, out)) return false;
    encoder.set_max_bytes(max_bytes);
    if (!encode_or_mark(encoder, value, out)) return false;
  }
  return true;
}

// A value the encoder writes as it stands, written the same way here (false:
// not such a value; nothing written). Strings that are not valid UTF-8,
// ints beyond 64 bits and str or bytes large enough to be interned are left
// to the encoder, with everything else.
bool write_plain_value(mp::Bytes& out, PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyLong_Type) {
    auto* number = reinterpret_cast<PyLongObject*>(value);
    if (PyUnstable_Long_IsCompact(number)) {
      const int64_t compact = int64_t(PyUnstable_Long_CompactValue(number));
      mp::Cursor(mp::grow(out, mp::int_size(compact))).integer(compact);
      return true;
    }
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) return false;
    mp::write_int(out, int64_t(result));
    return true;
  }
  if (type == &PyUnicode_Type) {
    Py_ssize_t size;
    const char* data;
    if (PyUnicode_IS_COMPACT_ASCII(value)) {
      size = PyUnicode_GET_LENGTH(value);
      data = static_cast<const char*>(PyUnicode_DATA(value));
    } else {
      data = PyUnicode_AsUTF8AndSize(value, &size);
      if (data == nullptr) {
        PyErr_Clear();
        return false;
      }
    }
    if (uint64_t(size) >= interning::kMinInternedPayload) return false;
    mp::write_str_header(out, uint32_t(size));
    mp::append(out, data, size_t(size));
    return true;
  }
  if (value == Py_None) {
    mp::write_nil(out);
    return true;
  }
  if (type == &PyBool_Type) {
    mp::write_bool(out, value == Py_True);
    return true;
  }
  if (type == &PyFloat_Type) {
    mp::write_f64(out, PyFloat_AS_DOUBLE(value));
    return true;
  }
  if (type == &PyBytes_Type) {
    const Py_ssize_t size = PyBytes_GET_SIZE(value);
    if (uint64_t(size) >= interning::kMinInternedPayload) return false;
    mp::write_bin_header(out, uint32_t(size));
    mp::append(out, PyBytes_AS_STRING(value), size_t(size));
    return true;
  }
  return false;
}

// The locals of a function body written straight from its slots when every
// name and value is one the encoder writes as it stands: the very bytes the
// encoder gives for them, without an encode. False (nothing written) when
// the encoder must write them: other values, or a byte cap the mapping
// passes (the encoder then decides how to cut it).
bool write_plain_locals(mp::Bytes& out, const SlotLocals& locals, std::optional<uint64_t> max_bytes) {
  const size_t start = out.size();
  mp::write_map_header(out, uint32_t(locals.size()));
  for (size_t i = 0; i < locals.size(); ++i) {
    PyObject* name = locals.names()[i];  // an exact str
    bool written = false;
    if (PyUnicode_IS_COMPACT_ASCII(name) && PyUnicode_GET_LENGTH(name) < 32) {
      // The usual name: a fixstr, header and text in one piece.
      const size_t size = size_t(PyUnicode_GET_LENGTH(name));
      uint8_t* to = mp::grow(out, 1 + size);
      to[0] = uint8_t(0xa0 | size);
      std::memcpy(to + 1, PyUnicode_DATA(name), size);
      written = true;
    }
    if (!(written || write_plain_value(out, name)) || !write_plain_value(out, locals.values()[i])) {
      out.resize(start);
      return false;
    }
  }
  if (max_bytes && out.size() - start > *max_bytes) {
    out.resize(start);
    return false;
  }
  return true;
}

// Encodes the locals whole with `encode_whole` (which cuts `out` back on
// failure); when they are cut at the byte cap, or one value fails on its
// own error, writes them again with `by_item`. False with the exception set
// when the failure does not belong to a value.
template <class EncodeWhole, class ByItem>
bool encode_locals(const EncodeWhole& encode_whole, const ByItem& by_item, mp::Bytes& out) {
  const size_t at = out.size();
  std::expected<bool, EncodeError> whole = encode_whole();
  if (whole) {
    if (!*whole) return true;
  } else {
    std::move(whole.error()).into_pyerr();
    if (!take_value_failure()) return false;
  }
  out.resize(at);
  return by_item();
}

// A function body's locals read from its slots, written without building a
// dict: byte for byte what the dict route writes for the same locals.
bool write_slot_locals(mp::Bytes& out, SlotLocals& locals, NativeMsgpackEncoder& encoder,
                       std::optional<uint64_t> max_bytes) {
  if (write_plain_locals(out, locals, max_bytes)) return true;
  // Reprs may rebind or free the frame's locals from here on.
  locals.hold();
  return encode_locals([&] { return encoder.encode_entries(locals.names(), locals.values(), out); },
                       [&] {
                         return encode_locals_by_item(
                             encoder, locals.size(),
                             [&](size_t i) { return std::pair(locals.names()[i], locals.values()[i]); }, out,
                             max_bytes);
                       },
                       out);
}

// The locals as a mapping (class bodies, module frames, frames the slots do
// not describe): read into a dict, then encoded as the slot route does.
bool write_mapped_locals(mp::Bytes& out, const FrameRecordInput& in, NativeMsgpackEncoder& encoder) {
  // The rare route that needs the frame object: made here if need be.
  PyObject* frame = in.frame.object();
  if (frame == nullptr) return false;
  py::Ref locals = frame_locals(frame, in.precomputed);
  if (!locals) {
    py::Ref error = take_value_failure();
    if (!error) return false;
    write_unrecorded_value(out, frame, error.get());
    return true;
  }
  if (!PyDict_CheckExact(locals.get())) {
    // A dict subclass from the public API: one value as it stands.
    if (encode_into(encoder, locals.get(), out)) return true;
    py::Ref error = take_value_failure();
    if (!error) return false;
    write_unrecorded_value(out, locals.get(), error.get());
    return true;
  }
  PyObject* dict = locals.get();
  return encode_locals([&] { return encoder.encode_entries(dict, out); },
                       [&] {
                         // The items as they are now: reprs may have changed the dict.
                         py::Ref items = py::Ref::steal(PyDict_Items(dict));
                         if (!items) return false;
                         return encode_locals_by_item(
                             encoder, size_t(PyList_GET_SIZE(items.get())),
                             [&](size_t i) {
                               PyObject* item = PyList_GET_ITEM(items.get(), Py_ssize_t(i));
                               return std::pair(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1));
                             },
                             out, in.max_value_bytes);
                       },
                       out);
}

// Everything that can fail once the head is written: the value and the locals.
// (The record head wrote the value's key.)
bool write_values(mp::Bytes& out, const FrameRecordInput& in, NativeMsgpackEncoder& encoder) {
  static constexpr char kLocalsKey[] = "\xa6locals";
  if (in.value_kind == ValueKind::kNone || in.value == nullptr) {
    static constexpr char kNilThenLocals[] = "\xc0\xa6locals";
    std::memcpy(mp::grow(out, sizeof kNilThenLocals - 1), kNilThenLocals, sizeof kNilThenLocals - 1);
  } else {
    // Scalars the encoder writes as they stand, without an encode; text is
    // left to the encoder (its byte cap and its treatment of large strings).
    PyTypeObject* type = Py_TYPE(in.value);
    const size_t value_at = out.size();
    bool written = (type == &PyLong_Type || type == &PyBool_Type || type == &PyFloat_Type) &&
                   write_plain_value(out, in.value);
    if (written && in.max_value_bytes && out.size() - value_at > *in.max_value_bytes) {
      out.resize(value_at);  // the encoder writes its truncation marker
      written = false;
    }
    if (!written && !encode_or_mark(encoder, in.value, out)) return false;
    std::memcpy(mp::grow(out, sizeof kLocalsKey - 1), kLocalsKey, sizeof kLocalsKey - 1);
  }
  if (in.event == EventKind::kReturn && in.omit_return_locals) {
    mp::write_nil(out);
    return true;
  }
  const FastLocalsLayout* layout = in.precomputed != nullptr ? in.precomputed->fast_locals : nullptr;
  if (layout != nullptr && layout->from_slots()) {
    SlotLocals locals;
    bool read = false;
#if VEXA_INTERPRETER_FRAMES
    if (const InterpreterFrame* running = in.frame.interpreter()) [[likely]] {
      read = locals.read(*layout, running);
    } else
#endif
    {
      read = locals.read(*layout, reinterpret_cast<PyFrameObject*>(in.frame.object()));
    }
    if (read) return write_slot_locals(out, locals, encoder, in.max_value_bytes);
  }
  return write_mapped_locals(out, in, encoder);
}

// A ten-key record's head when the code's cached head does not fit: the
// qualified name looked up as needed (its state, zeroed with a slow
// `rep stos`, is built only here). False, with nothing written, when it
// cannot be read.
[[gnu::noinline]] bool write_head_looked_up(mp::Bytes& out, const PathText& path, const FrameRecordInput& in) {
  QualnameText qualname;
  if (!frame_qualname(in, qualname)) return false;
  if (!write_cached_head(out, path, qualname.encoded, in)) write_record_head(out, 10, path, qualname, in);
  return true;
}

bool write_frame_with_encoder(mp::Bytes& out, const FrameRecordInput& in, NativeMsgpackEncoder& encoder) {
  PathText path;
  if (!frame_path(in, path)) return false;
  const size_t start = out.size();
  // Nearly always the code's cached head, with its cached qualified name.
  std::string_view qualname_encoded;
  PyObject* globals = nullptr;
  uint64_t version = 0;
  if (in.precomputed == nullptr || in.precomputed->qualname == nullptr ||
      !cached_qualname(in, qualname_encoded, globals, version) ||
      !write_cached_head(out, path, qualname_encoded, in)) {
    if (!write_head_looked_up(out, path, in)) return false;
  }

  encoder.set_max_bytes(in.max_value_bytes);
  encoder.set_max_items(in.max_value_items);
  struct EndRecord {
    NativeMsgpackEncoder& encoder;
    ~EndRecord() { encoder.end_record(); }
  } end_record{encoder};
  if (!write_values(out, in, encoder)) {
    out.resize(start);
    return without_values_at_recursion_limit(out, in);
  }
  write_record_tail(out, in);

  if (encoder.fallback_used()) {
    const PrecomputedCode* pre = in.precomputed;
    if (pre != nullptr && pre->path != nullptr) {
      if (pre->native_values != nullptr) pre->native_values->store(false, std::memory_order_release);
    } else if (path.native_eligible && in.path_cache != nullptr) {
      in.path_cache->mark_native_msgpack_unsupported(path.code_key);
    }
  }
  return true;
}

// A caller without an encoder of its own: one is built for the record.
[[gnu::noinline]] bool write_frame_with_new_encoder(mp::Bytes& out, const FrameRecordInput& in) {
  NativeMsgpackEncoder encoder(*in.serializer, in.lightweight_repr, in.max_value_bytes);
  return write_frame_with_encoder(out, in, encoder);
}

}  // namespace

void write_frame_path_pair(mp::Bytes& out, std::string_view path, std::optional<int64_t> line) {
  mp::write_str(out, "path");
  std::string text(path);
  text += ':';
  text += line ? std::to_string(*line) : "None";
  write_long_str(out, text, "frame path length should fit in u32");
}

void write_user_code_call_site(mp::Bytes& out, const std::optional<UserCodeCallSite>& site) {
  mp::Cursor cursor(mp::grow(out, mp::str_size(19) + call_site_size(site)));
  cursor.str("user_code_call_site");
  write_call_site_value(cursor, site);
}

bool write_frame_without_values(mp::Bytes& out, const FrameRecordInput& in) {
  PathText path;
  if (!frame_path(in, path)) return false;
  QualnameText qualname;
  if (!frame_qualname(in, qualname)) return false;
  write_record_head(out, 11, path, qualname, in);
  mp::write_nil(out);
  mp::write_str(out, "locals");
  mp::write_map_header(out, 0);
  write_record_tail(out, in);
  mp::write_str(out, "values_omitted");
  mp::write_str(out, "stack_limit");
  return true;
}

bool without_values_at_recursion_limit(mp::Bytes& out, const FrameRecordInput& in) {
  py::Ref error = py::fetch_exception();
  if (!error || error_reporting::reaches_program(error.get())) {
    py::restore_exception(std::move(error));
    return false;
  }
  bool recursion = PyErr_GivenExceptionMatches(error.get(), PyExc_RecursionError);
  if (!recursion) {
    py::Ref context = py::Ref::steal(PyException_GetContext(error.get()));
    recursion = context && PyErr_GivenExceptionMatches(context.get(), PyExc_RecursionError);
  }
  if (!recursion) {
    py::restore_exception(std::move(error));
    return false;
  }
  return write_frame_without_values(out, in);
}

bool write_frame_with_serializer_inner(mp::Bytes& out, const FrameRecordInput& in) {
  if (is_exit(in.event) && omitting_values()) return write_frame_without_values(out, in);
  if (in.encoder == nullptr) [[unlikely]] return write_frame_with_new_encoder(out, in);
  return write_frame_with_encoder(out, in, *in.encoder);
}

}  // namespace vexa
