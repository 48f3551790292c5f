/*
 * Encodes a Python value into msgpack bytes appended to a caller's buffer, dispatching on exact
 * type and handing other types to a leaf fallback or to the msgpack package's packb. encode_with
 * resets all per-encode state, runs one pass, and if it fails with a recursion error, a
 * surrogate-string error or a released memoryview, discards the output and runs a second, careful
 * pass that tracks containers in progress, writes repr markers for cycles and encodes surrogate
 * strings as EXT. Output is held under a byte cap and an item bound: a value over the cap is
 * replaced by a truncation marker, and an over-long container becomes an EXT holding its kept
 * items. After many containers, repeats are written as back-references, and the rest of a
 * container is snapshotted before any Python code can run.
 */
#include "values/encoder.h"

#include <csignal>
#include <cstring>

#include "core/interning/fingerprint.h"
#include "values/native_encodes.h"
#include "values/type_ladder.h"

namespace vexa {
namespace {

// Used by fail_value; needs_careful matches this exact text, so hitting the depth limit leads to
// the careful pass.
constexpr const char kRecursionLimitExceeded[] = "recursion limit exceeded.";
constexpr const char kSerializingSuffix[] = " while serializing a Vexa value";
// The largest length a msgpack 32-bit header can hold.
constexpr uint64_t kMaxLength = 0xffffffffu;
// check_limit runs once every 256 items written, not per item.
constexpr size_t kLimitCheckInterval = 256;
// Containers are only counted until this many have been seen; the shared-container table is
// created after that.
constexpr uint32_t kTrackingThreshold = 1023;
// The longest EXT header: 0xc9, four length bytes and the type code.
constexpr size_t kExtReserve = 6;

// Whether `exception` is exactly a ValueError whose args are one exact str
// equal to `text`.
bool exact_value_error_is(PyObject* exception, const char* text) {
  // Exact type only: a ValueError subclass never matches.
  if (Py_TYPE(exception) != reinterpret_cast<PyTypeObject*>(PyExc_ValueError)) return false;
  // PyException_GetArgs returns a new reference, which steal takes over.
  py::Ref args = py::Ref::steal(PyException_GetArgs(exception));
  if (!args) {
    PyErr_Clear();
    return false;
  }
  if (!PyTuple_CheckExact(args.get()) || PyTuple_GET_SIZE(args.get()) != 1) return false;
  PyObject* message = PyTuple_GET_ITEM(args.get(), 0);
  return PyUnicode_CheckExact(message) && PyUnicode_CompareWithASCIIString(message, text) == 0;
}

inline void append(msgpack::Bytes& out, const char* data, size_t size) {
  msgpack::append(out, data, size);
}

// Whether a compact or otherwise small exact int fits int64; sets `out`.
inline bool int64_of(PyObject* value, int64_t& out) {
  // A compact int is read straight from the object; only larger ones go through the
  // overflow-checked conversion.
  if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
    out = int64_t(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value)));
    return true;
  }
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0) return false;
  out = int64_t(result);  // an exact int cannot fail otherwise
  return true;
}

}  // namespace

// With headroom left, the interpreter's count kept straight in the thread
// state this encode already read: the interpreter's own functions look the
// thread state up again on every call. Otherwise its check, which may raise.
inline bool NativeMsgpackEncoder::enter_recursion() {
#if PY_VERSION_HEX < 0x030E0000
  // The thread state is fetched once per encode (encode_with clears thread_) and reused by
  // leave_recursion.
  if (thread_ == nullptr) thread_ = PyThreadState_Get();
  if (thread_->c_recursion_remaining > 0) {
    --thread_->c_recursion_remaining;
    return true;
  }
#endif
  return Py_EnterRecursiveCall(kSerializingSuffix) == 0;
}

// Must pair with a successful enter_recursion; on older versions it relies on thread_ having been
// set there.
inline void NativeMsgpackEncoder::leave_recursion() {
#if PY_VERSION_HEX < 0x030E0000
  ++thread_->c_recursion_remaining;
#else
  Py_LeaveRecursiveCall();
#endif
}

// Decides whether a failed first pass is retried carefully: an exact RecursionError; an exact
// ValueError with the encoder's own depth message (with or without the period) or the
// released-memoryview message; or a UnicodeEncodeError whose reason is "surrogates not allowed".
// Anything else is reported as it is.
bool needs_careful(PyObject* exception) {
  PyTypeObject* type = Py_TYPE(exception);
  if (type == reinterpret_cast<PyTypeObject*>(PyExc_RecursionError)) return true;
  if (type == reinterpret_cast<PyTypeObject*>(PyExc_ValueError)) {
    return exact_value_error_is(exception, "recursion limit exceeded.") ||
           exact_value_error_is(exception, "recursion limit exceeded") ||
           exact_value_error_is(exception, "operation forbidden on released memoryview object");
  }
  if (type == reinterpret_cast<PyTypeObject*>(PyExc_UnicodeEncodeError)) {
    // A failure to read the reason is cleared and counts as not careful, leaving the original
    // exception to be reported.
    py::Ref reason = py::Ref::steal(PyUnicodeEncodeError_GetReason(exception));
    if (!reason) {
      PyErr_Clear();
      return false;
    }
    return PyUnicode_CheckExact(reason.get()) &&
           PyUnicode_CompareWithASCIIString(reason.get(), "surrogates not allowed") == 0;
  }
  return false;
}

// --- error slot -------------------------------------------------------------

bool NativeMsgpackEncoder::fail_python() {
  // Moves the current Python exception into the slot; it must be set on entry. Returning false
  // lets callers write return fail_python().
  slot_exception_ = py::Ref::steal(PyErr_GetRaisedException());
  slot_ = Slot::kPython;
  return false;
}

// Raises and stores at once, so the message reaches needs_careful unchanged.
bool NativeMsgpackEncoder::fail_value(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return fail_python();
}

bool NativeMsgpackEncoder::fail_recursion() {
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
  return fail_python();
}

uint64_t NativeMsgpackEncoder::remaining_budget() const {
  // The cap plus the allowance for reserved EXT bytes, saturating at UINT64_MAX on overflow; the
  // remaining room is 0 once the buffer passes it. Example: limit 1000, allowance 6, size 900
  // gives 106.
  const uint64_t allowed = limit_ + allowance_ < limit_ ? UINT64_MAX : limit_ + allowance_;
  return allowed > out_->size() ? allowed - out_->size() : 0;
}

// --- encode_value -------------------------------------------------------------

std::expected<bool, EncodeError> NativeMsgpackEncoder::encode_value(PyObject* value,
                                                                    msgpack::Bytes& out) {
  // Packs the single value at the full configured depth; the result's meaning is set in
  // encode_with.
  return encode_with(value, out, [&](int32_t depth) { return pack(value, depth); });
}

template <class PackTop>
std::expected<bool, EncodeError> NativeMsgpackEncoder::encode_with(PyObject* value, msgpack::Bytes& out,
                                                                   const PackTop& pack_top) {
  // Every per-encode field is reset here, so one encoder can run several encodes in turn.
  out_ = &out;
  thread_ = nullptr;
  const size_t start = out.size();
  // limit_ is an absolute buffer offset, not a length: start 100 with max_bytes_ 50 gives 150;
  // overflow and an uncapped encoder both give UINT64_MAX.
  limit_ = capped_ ? (start + max_bytes_ < start ? UINT64_MAX : start + max_bytes_) : UINT64_MAX;
  allowance_ = 0;
  slot_ = Slot::kEmpty;
  slot_exception_.reset();
  careful_ = false;
  in_progress_.clear();
  ext_depth_ = 0;
  dict_copy_nesting_ = 0;
  container_count_ = 0;
  marker_count_ = 0;
  items_left_ = max_items_;
  const int32_t depth = int32_t(state_.max_depth);

  bool ok = pack_top(depth);
  // The retry starts from scratch: the buffer is cut back to start, the shared table and counters
  // are cleared, and careful_ is set only for this second pass.
  if (!ok && slot_ == Slot::kPython && needs_careful(slot_exception_.get())) {
    slot_exception_.reset();
    slot_ = Slot::kEmpty;
    out.resize(start);
    shared_.reset();
    container_count_ = 0;
    careful_ = true;
    allowance_ = 0;
    items_left_ = max_items_;
    ext_depth_ = 0;
    dict_copy_nesting_ = 0;
    ok = pack_top(depth);
    careful_ = false;
    in_progress_.clear();
  }
  shared_.reset();

  // Success with the finished output within the cap returns false (no truncation). A failing flag
  // reset still discards the output.
  if (ok && !exceeds(0)) {
    if (!reset_profiler_flag()) {
      out.resize(start);
      return std::unexpected(EncodeError::python(py::Ref::steal(PyErr_GetRaisedException())));
    }
    return false;
  }
  // A completed encode that ended over the cap, or one stopped as over budget, is replaced by a
  // truncation marker and returns true; encode_entries passes no value, so its marker names dict.
  if (ok || slot_ == Slot::kOverBudget) {
    const bool reset = reset_profiler_flag();
    out.resize(start);
    if (!reset) {
      return std::unexpected(EncodeError::python(py::Ref::steal(PyErr_GetRaisedException())));
    }
    // The type as it is now: Python code run for the value may have changed it.
    write_truncation_marker(value != nullptr ? Py_TYPE(value) : &PyDict_Type);
    return true;
  }
  // The profiler flag is reset even on failure, but an error from that reset is dropped so the
  // slot's exception is the one reported.
  if (!reset_profiler_flag()) PyErr_Clear();  // the encode's own error wins
  out.resize(start);
  slot_ = Slot::kEmpty;
  return std::unexpected(EncodeError::python(std::move(slot_exception_)));
}

// Runs before any Python code executes for a value and only once per encode. A non-lightweight
// encode sets the profiler key in serialize_globals to True; every encode raises NATIVE_ENCODES.
bool NativeMsgpackEncoder::set_profiler_flag() {
  if (profiler_flag_set_) return true;
  if (!lightweight_) {
    PyObject* key = type_ladder::profiler_flag_key();
    if (key == nullptr || PyDict_SetItem(state_.serialize_globals.get(), key, Py_True) < 0) {
      return fail_python();
    }
  }
  ++NATIVE_ENCODES;
  profiler_flag_set_ = true;
  // A SIGINT pending now belongs to the program: the Python code run for
  // values must not receive it. It is tripped again when the encode ends.
  interrupt_set_aside_ = PyOS_InterruptOccurred() != 0;
  return true;
}

// Undoes set_profiler_flag once: re-raises a set-aside SIGINT, lowers the counter, and writes
// False only when no other encode is still counted and this one is not lightweight.
bool NativeMsgpackEncoder::reset_profiler_flag() {
  if (!profiler_flag_set_) return true;
  profiler_flag_set_ = false;
  if (interrupt_set_aside_) {
    interrupt_set_aside_ = false;
    PyErr_SetInterruptEx(SIGINT);
  }
  --NATIVE_ENCODES;
  // An encode nested inside another one's Python code (on this thread)
  // leaves the flag up for the outer one.
  if (lightweight_ || NATIVE_ENCODES > 0) return true;
  PyObject* key = type_ladder::profiler_flag_key();
  return key != nullptr && PyDict_SetItem(state_.serialize_globals.get(), key, Py_False) == 0;
}

// Builds the marker text from the type's qualified name, at most 200 code points, UTF-8 encoded
// with backslashreplace; if any step fails the name becomes "object". The byte figure is
// max_bytes_, or UINT64_MAX when uncapped.
void NativeMsgpackEncoder::write_truncation_marker(PyTypeObject* type) {
  std::string text;
  py::Ref qualname = py::Ref::steal(PyType_GetQualName(type));
  py::Ref head;
  py::Ref encoded;
  if (qualname) head = py::Ref::steal(PyUnicode_Substring(qualname.get(), 0, 200));
  if (head) {
    encoded = py::Ref::steal(PyUnicode_AsEncodedString(head.get(), "utf-8", "backslashreplace"));
  }
  if (encoded) {
    text.assign(PyBytes_AS_STRING(encoded.get()), size_t(PyBytes_GET_SIZE(encoded.get())));
  } else {
    PyErr_Clear();
    text = "object";
  }
  text += " exceeded max_value_mb (";
  text += std::to_string(capped_ ? max_bytes_ : UINT64_MAX);
  text += " bytes); raise max_value_mb in .vexa/config.toml or set it to false";
  // Written directly, not through write_ext, so there is no length check or budget check here.
  msgpack::write_ext_header(*out_, ext_code::kTruncated, uint32_t(text.size()));
  append(*out_, text.data(), text.size());
}

// --- dispatch -------------------------------------------------------------------

bool NativeMsgpackEncoder::pack(PyObject* value, int32_t depth) {
  // Each nesting step lowers depth; going below zero raises the depth ValueError, which
  // needs_careful turns into a careful retry.
  if (depth < 0) [[unlikely]] return fail_value(kRecursionLimitExceeded);
  // Only exact types are matched here; subclasses of these types (except set) reach
  // write_unsupported_leaf.
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) return pack_str(value);
  if (type == &PyLong_Type) return pack_int(value, depth);
  if (type == &PyFloat_Type) {
    msgpack::write_f64(*out_, PyFloat_AS_DOUBLE(value));
    return true;
  }
  if (type == &PyDict_Type) return pack_dict(value, depth);
  if (type == &PyList_Type) return pack_list(value, depth);
  if (value == Py_None) {
    msgpack::write_nil(*out_);
    return true;
  }
  if (type == &PyBool_Type) {
    msgpack::write_bool(*out_, value == Py_True);
    return true;
  }
  if (type == &PyTuple_Type) return pack_tuple(value, depth);
  if (type == &PyBytes_Type) return pack_bytes(value);
  if (type == &PyByteArray_Type) return pack_bytearray(value);
  // The configured ext and timestamp types and memoryview are encoded by packb itself.
  if (reinterpret_cast<PyObject*>(type) == state_.ext_type.get() ||
      reinterpret_cast<PyObject*>(type) == state_.timestamp_type.get() ||
      type == &PyMemoryView_Type) {
    return pack_with_msgpack(value);
  }
  // Exact sets and frozensets skip the leaf fallback and go straight to the set rung.
  if (type == &PySet_Type || type == &PyFrozenSet_Type) return pack_exact_set(value, depth);
  return write_unsupported_leaf(value, depth);
}

// An exact set or frozenset takes the leaf fallback's set rung directly: the
// classification and the isinstance ladder always lead there for these types.
bool NativeMsgpackEncoder::pack_exact_set(PyObject* value, int32_t depth) {
  // Marks the fallback as used and sets the profiler flag before the set's items may run Python
  // code.
  fallback_used_ = true;
  if (!set_profiler_flag()) return false;
  const bool is_set = Py_TYPE(value) == &PySet_Type;
  return pack_ext_sequence(value, is_set ? ext_code::kSet : ext_code::kFrozenset, is_set ? "set(...)" : "frozenset(...)",
                           depth);
}

// Ints in int64 range use write_int; 2**63 to 2**64-1 are written as 0xcf with eight big-endian
// bytes; larger or more negative ones go to the leaf fallback. Example: -2**63-1 overflows both
// conversions (the unsigned one rejects negatives) and is handed on.
bool NativeMsgpackEncoder::pack_int(PyObject* value, int32_t depth) {
  int64_t small;
  if (int64_of(value, small)) {
    msgpack::write_int(*out_, small);
    return true;
  }
  const unsigned long long big = PyLong_AsUnsignedLongLong(value);
  if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();  // outside 64 bits: its bytes as EXT 4
    return write_unsupported_leaf(value, depth);
  }
  msgpack::put_u8(*out_, 0xcf);
  msgpack::put_be64(*out_, uint64_t(big));
  return true;
}

// --- str and bytes ------------------------------------------------------------------

bool NativeMsgpackEncoder::pack_str(PyObject* value) {
  Py_ssize_t size;
  const char* data;
  // A compact ASCII string's buffer is its UTF-8 already; other strings use the UTF-8 conversion,
  // which fails on lone surrogates.
  if (PyUnicode_IS_COMPACT_ASCII(value)) {
    size = PyUnicode_GET_LENGTH(value);
    data = static_cast<const char*>(PyUnicode_DATA(value));
  } else {
    data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) return pack_unencodable_str(value);
  }
  if (uint64_t(size) > kMaxLength) return fail_value("unicode string is too large");
  // Strings of an internable size may be written by pack_interned; kInline means it wrote nothing
  // and the normal path continues.
  if (interning_ != nullptr && interning::internable_size(uint64_t(size))) [[unlikely]] {
    const Interned interned = pack_interned(value, true, data, size_t(size));
    if (interned != Interned::kInline) return interned == Interned::kWritten;
  }
  // The budget is checked before the header, so an over-budget string writes nothing.
  if (exceeds(uint64_t(size))) return over_budget();
  msgpack::write_str_header(*out_, uint32_t(size));
  append(*out_, data, size_t(size));
  return true;
}

// Outside the careful pass, a surrogate error is stored and triggers the retry. In the careful
// pass it is encoded with surrogatepass as an EXT; the budget estimate there uses the length in
// code points.
bool NativeMsgpackEncoder::pack_unencodable_str(PyObject* value) {
  if (!careful_ || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return fail_python();
  PyErr_Clear();
  if (exceeds(uint64_t(PyUnicode_GET_LENGTH(value)))) return over_budget();
  py::Ref encoded = py::Ref::steal(PyUnicode_AsEncodedString(value, "utf-8", "surrogatepass"));
  if (!encoded) return fail_python();
  return write_ext(ext_code::kSurrogateStr, PyBytes_AS_STRING(encoded.get()),
                   size_t(PyBytes_GET_SIZE(encoded.get())));
}

// Same path as pack_str: size limit, optional interning, budget check, then a bin header and the
// raw bytes.
bool NativeMsgpackEncoder::pack_bytes(PyObject* value) {
  const Py_ssize_t size = PyBytes_GET_SIZE(value);
  if (uint64_t(size) > kMaxLength) return fail_value("bytes object is too large");
  if (interning_ != nullptr && interning::internable_size(uint64_t(size))) [[unlikely]] {
    const Interned interned = pack_interned(value, false, PyBytes_AS_STRING(value), size_t(size));
    if (interned != Interned::kInline) return interned == Interned::kWritten;
  }
  if (exceeds(uint64_t(size))) return over_budget();
  msgpack::write_bin_header(*out_, uint32_t(size));
  append(*out_, PyBytes_AS_STRING(value), size_t(size));
  return true;
}

// Bytearrays are never interned; the budget is checked before the size limit here.
bool NativeMsgpackEncoder::pack_bytearray(PyObject* value) {
  const Py_ssize_t size = PyByteArray_GET_SIZE(value);
  if (exceeds(uint64_t(size))) return over_budget();
  if (uint64_t(size) > kMaxLength) return fail_value("bytearray object is too large");
  msgpack::write_bin_header(*out_, uint32_t(size));
  append(*out_, PyByteArray_AS_STRING(value), size_t(size));
  return true;
}

// Writes a value only if that needs no Python code: 1 when written, 0 when the caller must use
// pack instead, -1 on failure with the slot filled. Ints outside int64 return 0 because pack_int
// may send them to the fallback.
int NativeMsgpackEncoder::pack_inert(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) return pack_str(value) ? 1 : -1;
  if (type == &PyLong_Type) {
    int64_t small;
    if (!int64_of(value, small)) return 0;
    msgpack::write_int(*out_, small);
    return 1;
  }
  if (type == &PyFloat_Type) {
    msgpack::write_f64(*out_, PyFloat_AS_DOUBLE(value));
    return 1;
  }
  if (value == Py_None) {
    msgpack::write_nil(*out_);
    return 1;
  }
  if (type == &PyBool_Type) {
    msgpack::write_bool(*out_, value == Py_True);
    return 1;
  }
  if (type == &PyBytes_Type) return pack_bytes(value) ? 1 : -1;
  return 0;
}

// --- dicts and lists ------------------------------------------------------------------

// A dict's entries, in its order. `apart`: the dict of `encode_entries`.
struct NativeMsgpackEncoder::DictEntries {
  // The dict is borrowed; pack_map_items snapshots what it has not yet written before Python code
  // can run.
  PyObject* dict;
  // True when this dict is the one encode_entries marked; its items then get the item bound per
  // entry instead of sharing it.
  bool entries_apart;

  // Python code run for one item may change the dict: what is left of it
  // is snapshotted first.
  static constexpr bool kHeld = false;

  PyObject* identity() const { return dict; }
  bool apart() const { return entries_apart; }
  Py_ssize_t size() const { return PyDict_GET_SIZE(dict); }
  bool next(Py_ssize_t& pos, PyObject*& key, PyObject*& value) const {
    return PyDict_Next(dict, &pos, &key, &value) != 0;
  }
};

// Entries held by the caller as parallel arrays, written as the dict of
// them would be. No object stands for the map itself: nothing inside can
// refer back to it, and it is always the outermost value.
struct NativeMsgpackEncoder::ArrayEntries {
  // Borrowed arrays of count items each; values must hold at least as many items as keys.
  PyObject* const* keys;
  PyObject* const* values;
  Py_ssize_t count;

  // The caller holds them and nothing changes the arrays: no snapshot.
  static constexpr bool kHeld = true;

  static PyObject* identity() { return nullptr; }
  static constexpr bool apart() { return true; }
  Py_ssize_t size() const { return count; }
  // Keys and values interleaved: item 2i is key i, item 2i + 1 its value.
  PyObject* item(size_t k) const { return (k & 1) != 0 ? values[k >> 1] : keys[k >> 1]; }
  bool next(Py_ssize_t& pos, PyObject*& key, PyObject*& value) const {
    if (pos >= count) return false;
    key = keys[pos];
    value = values[pos];
    ++pos;
    return true;
  }
};

std::expected<bool, EncodeError> NativeMsgpackEncoder::encode_entries(std::span<PyObject* const> keys,
                                                                      std::span<PyObject* const> values,
                                                                      msgpack::Bytes& out) {
  // The count comes from keys alone.
  const ArrayEntries entries{keys.data(), values.data(), Py_ssize_t(keys.size())};
  return encode_with(nullptr, out, [&](int32_t depth) { return pack_map(entries, depth); });
}

bool NativeMsgpackEncoder::pack_dict(PyObject* dict, int32_t depth) {
  // entries_apart_ is compared by identity, so only that exact dict object gets the per-entry item
  // bound.
  return pack_map(DictEntries{dict, dict == entries_apart_}, depth);
}

template <class Entries>
bool NativeMsgpackEncoder::pack_map(const Entries& entries, int32_t depth) {
  PyObject* const map = entries.identity();
  // Sharing is tracked only outside dict copies and EXT payloads. The first 1023 containers are
  // just counted; the one past that creates the table, and later containers are looked up and may
  // be written as back-references.
  if (dict_copy_nesting_ == 0 && ext_depth_ == 0) {
    if (!shared_) {
      if (++container_count_ > kTrackingThreshold) shared_ = std::make_unique<SharedContainers>();
    } else if (map != nullptr && write_shared_reference(map)) {
      return true;
    }
  }
  const uint64_t size = uint64_t(entries.size());
  // Apart entries do not draw on the item bound as a whole; pack_items resets it per entry
  // instead.
  if (!entries.apart()) {
    if (truncates(size)) [[unlikely]] return pack_truncated(map, Shape::kMap, size, depth);
    take_items(size);
  }
  // Every key and value takes at least one byte, so 2 * size is a lower bound that rejects
  // oversized maps before any item is written.
  if (exceeds(2 * size)) return over_budget();
  if (careful_) return pack_map_carefully(entries, depth);
  if (!enter_recursion()) return fail_python();
  const bool ok = pack_map_items(entries, depth);
  leave_recursion();
  // Recorded only after a full success; a map of one or no entries, or one inside a dict copy, is
  // recorded as not eligible.
  if (ok && shared_ && ext_depth_ == 0 && map != nullptr) {
    record_completed_container(map, entries.size() > 1 && dict_copy_nesting_ == 0);
  }
  return ok;
}

template <class Entries>
bool NativeMsgpackEncoder::pack_map_carefully(const Entries& entries, int32_t depth) {
  PyObject* const map = entries.identity();
  // A map already being written further up is a cycle; it becomes the {...} marker instead of
  // recursing.
  if (map != nullptr && in_progress(map)) return write_marker("{...}");
  in_progress_.push_back(map);  // null for arrays: matches no object
  // If a marker was written inside this map, its encoding depends on where it appeared, so it is
  // recorded as not eligible for sharing.
  const uint64_t markers = marker_count_;
  bool ok = false;
  if (!enter_recursion()) {
    fail_python();
  } else {
    ok = pack_map_items(entries, depth);
    leave_recursion();
  }
  in_progress_.pop_back();
  if (ok && shared_ && ext_depth_ == 0 && map != nullptr) {
    record_completed_container(map, entries.size() > 1 && dict_copy_nesting_ == 0 && marker_count_ == markers);
  }
  return ok;
}

// Writes the map header, then every key and value it can write without
// running Python code (the inert prefix); the rest of a dict is snapshotted
// with strong references before anything else runs, so the header's count
// is exactly the number of items written (entries held by the caller are
// packed where they are).
template <class Entries>
bool NativeMsgpackEncoder::pack_map_items(const Entries& entries, int32_t depth) {
  // The header count is the dict's size before any Python code runs; snapshotting the rest keeps
  // the written items equal to that count.
  const Py_ssize_t size = entries.size();
  if (uint64_t(size) > kMaxLength) return fail_value("dict is too large");
  msgpack::write_map_header(*out_, uint32_t(size));
  if (size == 0) return true;
  // The depth check follows the header, so an empty map is still allowed at depth zero.
  if (depth - 1 < 0) return fail_value(kRecursionLimitExceeded);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  size_t done = 0;
  while (entries.next(pos, key, value)) {
    const int key_written = pack_inert(key);
    if (key_written < 0) return false;
    if (key_written == 1) {
      const int value_written = pack_inert(value);
      if (value_written < 0) return false;
      if (value_written == 1) {
        // done counts whole entries written through the fast path; the limit is checked every 256
        // of them.
        if (++done % kLimitCheckInterval == 0 && !check_limit()) return false;
        continue;
      }
    }
    if constexpr (Entries::kHeld) {
      // Stopped at this item: the rest is packed where it is, what is left
      // of this item first (keys and values interleaved).
      const size_t at = 2 * size_t(pos - 1) + size_t(key_written);
      return pack_items(at, 2 * size_t(size), [&](size_t k) { return entries.item(k); }, depth, 2 * done,
                        entries.apart());
    } else {
      // Stopped at this item: snapshot what is left of it and the rest.
      const size_t mark = snapshots_.size();
      // A key already written inertly is not pushed again; only its value and the rest follow.
      if (key_written == 0) snapshots_.push(key);
      snapshots_.push(value);
      while (entries.next(pos, key, value)) {
        snapshots_.push(key);
        snapshots_.push(value);
      }
      return pack_snapshot(mark, depth, 2 * done, entries.apart());
    }
  }
  return true;
}

// Same sharing, item-bound and budget steps as pack_map, with one byte per item as the budget
// bound.
bool NativeMsgpackEncoder::pack_list(PyObject* list, int32_t depth) {
  if (dict_copy_nesting_ == 0 && ext_depth_ == 0) {
    if (!shared_) {
      if (++container_count_ > kTrackingThreshold) shared_ = std::make_unique<SharedContainers>();
    } else if (write_shared_reference(list)) {
      return true;
    }
  }
  const uint64_t size = uint64_t(PyList_GET_SIZE(list));
  if (truncates(size)) [[unlikely]] return pack_truncated(list, Shape::kArray, size, depth);
  take_items(size);
  if (exceeds(size)) return over_budget();
  if (careful_) return pack_list_carefully(list, depth);
  if (!enter_recursion()) return fail_python();
  const bool ok = pack_list_items(list, depth);
  leave_recursion();
  if (ok && shared_ && ext_depth_ == 0) {
    record_completed_container(list, PyList_GET_SIZE(list) > 1 && dict_copy_nesting_ == 0);
  }
  return ok;
}

bool NativeMsgpackEncoder::pack_list_carefully(PyObject* list, int32_t depth) {
  // A list already being written further up becomes the [...] marker.
  if (in_progress(list)) return write_marker("[...]");
  in_progress_.push_back(list);
  // A marker written inside makes the list not eligible for sharing, as in pack_map_carefully.
  const uint64_t markers = marker_count_;
  bool ok = false;
  if (!enter_recursion()) {
    fail_python();
  } else {
    ok = pack_list_items(list, depth);
    leave_recursion();
  }
  in_progress_.pop_back();
  if (ok && shared_ && ext_depth_ == 0) {
    record_completed_container(list, PyList_GET_SIZE(list) > 1 && dict_copy_nesting_ == 0 &&
                                         marker_count_ == markers);
  }
  return ok;
}

bool NativeMsgpackEncoder::pack_list_items(PyObject* list, int32_t depth) {
  const Py_ssize_t size = PyList_GET_SIZE(list);
  if (uint64_t(size) > kMaxLength) return fail_value("list is too large");
  msgpack::write_array_header(*out_, uint32_t(size));
  if (size == 0) return true;
  if (depth - 1 < 0) return fail_value(kRecursionLimitExceeded);
  Py_ssize_t i = 0;
  for (; i < size; ++i) {
    const int written = pack_inert(PyList_GET_ITEM(list, i));
    if (written < 0) return false;
    if (written == 0) break;
    // Counted as i + 1, so the check fires after items 256, 512 and so on.
    if ((size_t(i) + 1) % kLimitCheckInterval == 0 && !check_limit()) return false;
  }
  if (i == size) return true;
  const size_t mark = snapshots_.size();
  // Only the items from the first one that needs Python code onward are snapshotted.
  for (Py_ssize_t j = i; j < size; ++j) snapshots_.push(PyList_GET_ITEM(list, j));
  return pack_snapshot(mark, depth, size_t(i));
}

// Packs the snapshot entries above `mark` in order, then releases them; with
// `entries_apart`, each with the whole item bound.
bool NativeMsgpackEncoder::pack_snapshot(size_t mark, int32_t depth, size_t items_done, bool entries_apart) {
  // The snapshot is released back to mark whether or not packing succeeded.
  const bool ok = pack_items(mark, snapshots_.size(), [&](size_t k) { return snapshots_.at(k); }, depth, items_done,
                             entries_apart);
  snapshots_.release_to(mark);
  return ok;
}

// Packs items `begin` to `end` of `item_at` in order (the rest of a
// container, whose references someone holds); with `entries_apart`, each
// with the whole item bound.
template <class ItemAt>
bool NativeMsgpackEncoder::pack_items(size_t begin, size_t end, const ItemAt& item_at, int32_t depth,
                                      size_t items_done, bool entries_apart) {
  for (size_t k = begin; k < end; ++k) {
    // With entries_apart, each item starts with the full max_items_ bound.
    if (entries_apart) items_left_ = max_items_;
    // Items are packed one level deeper; items_done carries on from the inert prefix so the
    // 256-item check keeps its rhythm.
    if (!pack(item_at(k), depth - 1) || (++items_done % kLimitCheckInterval == 0 && !check_limit())) return false;
  }
  return true;
}

// --- truncated containers ------------------------------------------------------------

namespace {

// Indexed by Shape, so the order must follow the Shape enumerators.
constexpr std::string_view kShapeMarkers[] = {"{...}", "[...]", "(...)", "set(...)", "frozenset(...)"};

}  // namespace

// A container that cannot keep all its items: EXT 14 holding its true length
// and then the container of the items it keeps (as many as the item bound
// has left), written the way the whole container would be. The items are
// taken (with strong references) before anything is written, so no Python
// code runs between a header and its items. Containers inside the EXT
// payload are neither recorded for nor replaced by back-references.
bool NativeMsgpackEncoder::pack_truncated(PyObject* container, Shape shape, uint64_t length, int32_t depth) {
  // A container already in progress in the careful pass becomes its shape's marker.
  if (careful_ && in_progress(container)) return write_marker(kShapeMarkers[size_t(shape)]);
  if (length > kMaxLength) return fail_value(shape == Shape::kMap ? "dict is too large" : "list is too large");
  // take_items gives how many items the bound still allows; the rest are left out and only the
  // true length is kept.
  const uint64_t kept = take_items(length);
  if (exceeds((shape == Shape::kMap ? 2 : 1) * kept)) return over_budget();
  if (kept > 0 && depth - 1 < 0) return fail_value(kRecursionLimitExceeded);
  if (!enter_recursion()) return fail_python();
  // Pushed even outside the careful pass; ext_depth_ is raised so nothing in the payload takes
  // part in sharing.
  in_progress_.push_back(container);
  ++ext_depth_;
  const size_t mark = snapshots_.size();
  bool ok = snapshot_first_items(container, shape, kept);
  if (ok) {
    // Layout: EXT kTruncatedContainer holding the true length as a uint and then a map or array of
    // the kept items; a tuple, set or frozenset wraps that array in its own EXT.
    const size_t header_at = begin_ext();
    msgpack::write_uint(*out_, length);
    size_t inner_at = 0;
    if (shape == Shape::kMap) {
      msgpack::write_map_header(*out_, uint32_t(kept));
    } else {
      if (shape != Shape::kArray) inner_at = begin_ext();
      msgpack::write_array_header(*out_, uint32_t(kept));
    }
    // Kept items are packed from the snapshot taken above, so no Python code runs between the
    // header and them.
    ok = pack_snapshot(mark, depth, 0);
    if (ok && shape != Shape::kMap && shape != Shape::kArray) {
      ok = finish_ext(inner_at, shape == Shape::kTuple ? ext_code::kTuple
                                : shape == Shape::kSet ? ext_code::kSet
                                                       : ext_code::kFrozenset);
    }
    if (ok) ok = finish_ext(header_at, ext_code::kTruncatedContainer);
  } else {
    // On a failed snapshot the partial pushes are released and nothing has been written.
    snapshots_.release_to(mark);
  }
  --ext_depth_;
  in_progress_.pop_back();
  leave_recursion();
  return ok;
}

// Pushes the first `kept` items of `container` on the snapshot stack (a
// dict's keys and values in turn). Sets and the subclasses of tuple are
// read through their iterator, as list(container) would.
bool NativeMsgpackEncoder::snapshot_first_items(PyObject* container, Shape shape, uint64_t kept) {
  // Dicts, lists and exact tuples are read in place; other shapes go through their iterator, which
  // may run Python code.
  if (kept == 0) return true;
  if (shape == Shape::kMap) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (uint64_t i = 0; i < kept && PyDict_Next(container, &pos, &key, &value); ++i) {
      snapshots_.push(key);
      snapshots_.push(value);
    }
    return true;
  }
  if (shape == Shape::kArray) {
    for (uint64_t i = 0; i < kept; ++i) snapshots_.push(PyList_GET_ITEM(container, Py_ssize_t(i)));
    return true;
  }
  if (PyTuple_CheckExact(container)) {
    for (uint64_t i = 0; i < kept; ++i) snapshots_.push(PyTuple_GET_ITEM(container, Py_ssize_t(i)));
    return true;
  }
  py::Ref iterator = py::Ref::steal(PyObject_GetIter(container));
  if (!iterator) return fail_python();
  for (uint64_t i = 0; i < kept; ++i) {
    py::Ref item = py::Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) return fail_python();
      // An iterator that ends before kept items is reported as a size change.
      PyErr_SetString(PyExc_RuntimeError, "container changed size during iteration");
      return fail_python();
    }
    snapshots_.push(item.get());
  }
  return true;
}

// --- shared containers -------------------------------------------------------------

bool NativeMsgpackEncoder::write_shared_reference(PyObject* container) {
  // A back-reference is fixext 4 (0xd6): the shared-container code and a big-endian 32-bit
  // distance from the table, six bytes in all.
  const std::optional<uint32_t> distance = shared_->distance_to(container);
  if (!distance) return false;
  msgpack::put_u8(*out_, 0xd6);
  msgpack::put_u8(*out_, uint8_t(ext_code::kSharedContainer));
  msgpack::put_be32(*out_, *distance);
  return true;
}

void NativeMsgpackEncoder::record_completed_container(PyObject* container, bool eligible) {
  shared_->record_completed(container, eligible);
}

bool NativeMsgpackEncoder::in_progress(PyObject* object) const {
  // Searched newest first, since a cycle most often points at a nearby enclosing container.
  for (auto it = in_progress_.rbegin(); it != in_progress_.rend(); ++it) {
    if (*it == object) return true;
  }
  return false;
}

// --- EXT values -----------------------------------------------------------------------

bool NativeMsgpackEncoder::write_ext(int8_t code, const char* data, size_t size) {
  // Grows the buffer once for header and data, then fills it through a cursor.
  if (uint64_t(size) > kMaxLength) return fail_value("EXT data is too large");
  msgpack::Cursor cursor(msgpack::grow(*out_, msgpack::ext_header_size(size) + size));
  cursor.ext_header(code, size);
  cursor.raw(data, size);
  return true;
}

bool NativeMsgpackEncoder::write_marker(std::string_view text) {
  // The marker is counted before the budget check, so even a marker that fails marks its enclosing
  // containers ineligible.
  ++marker_count_;
  if (exceeds(2 + text.size())) return over_budget();
  return write_ext(ext_code::kRepr, text.data(), text.size());
}

// Reserves the longest header ahead of a payload whose size is not yet known; the allowance keeps
// those six bytes from counting against the cap until finish_ext removes them.
size_t NativeMsgpackEncoder::begin_ext() {
  const size_t at = out_->size();
  (void)msgpack::grow(*out_, kExtReserve);  // overwritten by the header, or moved over
  allowance_ += kExtReserve;
  return at;
}

// Replaces the six reserved bytes at `header_at` by the shortest EXT header
// for the payload written after them, and closes the gap.
bool NativeMsgpackEncoder::finish_ext(size_t header_at, int8_t code) {
  msgpack::Bytes& out = *out_;
  const size_t payload_at = header_at + kExtReserve;
  const uint64_t size = out.size() - payload_at;
  if (size > kMaxLength) return fail_value("EXT data is too large");
  uint8_t header[kExtReserve];
  size_t header_size;
  switch (size) {
    case 1: header[0] = 0xd4; header_size = 1; break;
    case 2: header[0] = 0xd5; header_size = 1; break;
    case 4: header[0] = 0xd6; header_size = 1; break;
    case 8: header[0] = 0xd7; header_size = 1; break;
    case 16: header[0] = 0xd8; header_size = 1; break;
    default:
      if (size <= 0xff) {
        header[0] = 0xc7;
        header[1] = uint8_t(size);
        header_size = 2;
      } else if (size <= 0xffff) {
        header[0] = 0xc8;
        header[1] = uint8_t(size >> 8);
        header[2] = uint8_t(size);
        header_size = 3;
      } else {
        header[0] = 0xc9;
        for (int i = 0; i < 4; ++i) header[1 + i] = uint8_t(size >> (24 - 8 * i));
        header_size = 5;
      }
  }
  header[header_size++] = uint8_t(code);
  std::memcpy(out.data() + header_at, header, header_size);
  if (header_size < kExtReserve) {
    std::memmove(out.data() + header_at + header_size, out.data() + payload_at, size_t(size));
    out.resize(header_at + header_size + size_t(size));
  }
  // The allowance falls by the reservation, never below zero, and the limit is checked once the
  // real size is known.
  allowance_ = allowance_ >= kExtReserve ? allowance_ - kExtReserve : 0;
  return check_limit();
}

// Tuples are always an EXT kTuple wrapping an array; they are never tracked for sharing.
bool NativeMsgpackEncoder::pack_tuple(PyObject* tuple, int32_t depth) {
  if (careful_ && in_progress(tuple)) return write_marker("(...)");
  const uint64_t size = uint64_t(PyTuple_GET_SIZE(tuple));
  if (truncates(size)) [[unlikely]] return pack_truncated(tuple, Shape::kTuple, size, depth);
  take_items(size);
  const size_t header_at = begin_ext();
  if (!pack_extension_items(tuple, nullptr)) return false;
  return finish_ext(header_at, ext_code::kTuple);
}

// Packs the items of an EXT value (a tuple's own items, or `items`, the
// list of a set's or a tuple subclass's items). Container depth restarts
// inside the payload; EXT nesting is bounded here instead.
bool NativeMsgpackEncoder::pack_extension_items(PyObject* object, PyObject* items) {
  // EXT nesting is limited by the interpreter's recursion limit divided by 3 to 5. Example: limit
  // 1000 with careful and lightweight both set gives 200, so the failure comes only at depth 200
  // and never before 16.
  const int divisor = 3 + int(careful_) + int(lightweight_);
  if (ext_depth_ >= 16 && ext_depth_ >= Py_GetRecursionLimit() / divisor) return fail_recursion();
  bool pushed = false;
  // From eight levels of EXT nesting, or in the careful pass, a repeated object raises
  // RecursionError, which needs_careful turns into a careful retry.
  if (ext_depth_ >= 8 || careful_) {
    if (in_progress(object)) return fail_recursion();
    in_progress_.push_back(object);
    pushed = true;
  }
  ++ext_depth_;
  // Depth restarts at max_depth inside the payload; nesting is bounded by ext_depth_ instead.
  const bool ok = items == nullptr ? pack_tuple_items(object)
                                   : pack(items, int32_t(state_.max_depth));
  --ext_depth_;
  if (pushed) in_progress_.pop_back();
  return ok;
}

bool NativeMsgpackEncoder::pack_tuple_items(PyObject* tuple) {
  if (!enter_recursion()) return fail_python();
  const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
  bool ok = true;
  if (uint64_t(size) > kMaxLength) {
    ok = fail_value("list is too large");
  } else {
    msgpack::write_array_header(*out_, uint32_t(size));
    // A tuple's items start one level below max_depth, whatever depth the tuple itself was at.
    const int32_t depth = int32_t(state_.max_depth) - 1;
    for (Py_ssize_t i = 0; i < size && ok; ++i) {
      ok = pack(PyTuple_GET_ITEM(tuple, i), depth) &&
           ((size_t(i) + 1) % kLimitCheckInterval != 0 || check_limit());
    }
  }
  leave_recursion();
  return ok;
}

// --- values msgpack encodes itself ----------------------------------------------------

bool NativeMsgpackEncoder::pack_with_msgpack(PyObject* value) {
  // The size estimate is the ext value's data bytes or the memoryview's nbytes; any error reading
  // it is cleared and the estimate stays 0.
  uint64_t estimate = 0;
  if (reinterpret_cast<PyObject*>(Py_TYPE(value)) == state_.ext_type.get()) {
    if (PyTuple_Check(value) && PyTuple_GET_SIZE(value) >= 2 &&
        PyBytes_CheckExact(PyTuple_GET_ITEM(value, 1))) {
      estimate = uint64_t(PyBytes_GET_SIZE(PyTuple_GET_ITEM(value, 1)));
    }
  } else if (PyMemoryView_Check(value)) {
    py::Ref nbytes = py::Ref::steal(PyObject_GetAttrString(value, "nbytes"));
    if (nbytes) {
      const size_t n = PyLong_AsSize_t(nbytes.get());
      if (n == size_t(-1) && PyErr_Occurred()) {
        PyErr_Clear();
      } else {
        estimate = n;
      }
    } else {
      PyErr_Clear();
    }
  }
  if (exceeds(estimate)) return over_budget();
  if (!set_profiler_flag()) return false;
  // value is the only positional argument; Py_True fills the one keyword named in
  // strict_types_kwnames.
  PyObject* args[] = {value, Py_True};
  py::Ref packed = py::Ref::steal(
      PyObject_Vectorcall(state_.packb.get(), args, 1, state_.names.strict_types_kwnames.get()));
  if (!packed) {
    py::Ref error = py::Ref::steal(PyErr_GetRaisedException());
    // A released memoryview is written by pack_released_memoryview instead of failing; any other
    // error goes back in place and is stored.
    if (exact_value_error_is(error.get(), "operation forbidden on released memoryview object")) {
      return pack_released_memoryview(value);
    }
    PyErr_SetRaisedException(error.release());
    return fail_python();
  }
  if (!PyBytes_Check(packed.get())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyBytes'",
                 Py_TYPE(packed.get())->tp_name);
    return fail_python();
  }
  const Py_ssize_t size = PyBytes_GET_SIZE(packed.get());
  // The estimate only screened early; the real packed size is checked again before it is copied.
  if (exceeds(uint64_t(size))) return over_budget();
  append(*out_, PyBytes_AS_STRING(packed.get()), size_t(size));
  return true;
}

}  // namespace vexa
