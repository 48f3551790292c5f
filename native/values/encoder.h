// NativeMsgpackEncoder: turns one Python value into MessagePack appended to
// a caller's byte buffer, without calling the host's Python serializer for
// the common types.
//
// - None, bools, 64-bit ints, floats, str, bytes, dicts and lists of these
//   are written straight from the objects (no Python code, no intermediate
//   objects); tuples, sets and frozensets become EXT 6/7/8 around an array;
//   anything else goes through the leaf fallback (typed payloads and reprs,
//   see repr_fallback.cc).
// - Every value is capped (optional byte cap): a value that does not fit is
//   replaced by an EXT 12 truncation marker naming its type.
// - Optionally, the items written for one value are bounded too (list,
//   tuple and set elements and dict entries, at every level together): a
//   container is given its items first, then its nested containers share
//   what is left, in order. A container that cannot keep all its items
//   becomes EXT 14: its true length, then the container of the items kept
//   (the first ones, in iteration order, exactly). So a value costs at most
//   that many items to encode, however large it is.
// - Cycles surface as depth errors on the fast path and are handled by one
//   retry in careful mode, which writes cycle markers (EXT 0 "[...]" etc.).
// - Containers repeated within one big value become EXT 11 back-references.
//
// An encoder serves one record at a time and may encode several values in
// turn; each `encode_value` is independent except for the repr memo. A
// tracer keeps one encoder per thread and calls `end_record` after each
// record, which makes it what a freshly built encoder would be.
//
// Contract: the interpreter lock must be held for every call; an encoder
// belongs to one thread. The `SerializerState` must outlive the encoder (it
// lives for the whole process). No C++ exception is thrown except
// std::bad_alloc.
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/msgpack/writer.h"
#include "python/ref.h"
#include "values/class_name_cache.h"
#include "values/encode_error.h"
#include "values/leaf_payload.h"
#include "values/repr_memo.h"
#include "values/repr_text.h"
#include "values/serializer_state.h"
#include "values/shared_containers.h"
#include "values/snapshot_stack.h"

namespace vexa {

// The value-interning context a tracer hands to its encoders (large strings
// and byte strings stored once per trace; values/value_interning.h). Without
// one, every value is written inline.
class ValueInterningContext;
class ValueInterner;

namespace repr_reuse {
class Cache;
}

class NativeMsgpackEncoder {
 public:
  NativeMsgpackEncoder(const SerializerState& state, bool lightweight,
                       std::optional<uint64_t> max_bytes,
                       ValueInterningContext* interning = nullptr)
      : state_(state),
        interning_(interning),
        lightweight_(lightweight),
        capped_(max_bytes.has_value()),
        max_bytes_(max_bytes.value_or(UINT64_MAX)) {}
  NativeMsgpackEncoder(const NativeMsgpackEncoder&) = delete;
  NativeMsgpackEncoder& operator=(const NativeMsgpackEncoder&) = delete;

  // Appends the encoding of `value` to `out` (which may already hold other
  // data). Success carries whether the value was replaced by its truncation
  // marker. On error `out` is cut back to its length at entry.
  std::expected<bool, EncodeError> encode_value(PyObject* value, msgpack::Bytes& out);
  // The same for an exact dict whose entries are values in their own right
  // (a frame's locals): with an item bound, each entry has the whole bound
  // and the dict's own entries take nothing from it.
  std::expected<bool, EncodeError> encode_entries(PyObject* dict, msgpack::Bytes& out) {
    entries_apart_ = dict;
    auto result = encode_value(dict, out);
    entries_apart_ = nullptr;
    return result;
  }
  // The same for entries given as parallel arrays (a frame's locals read
  // from its slots): the very bytes `encode_entries` writes for the exact
  // dict of these entries in this order, without building it (same cap,
  // item bound, back-references, careful retry and truncation marker).
  // `keys` are distinct exact str. The caller holds a strong reference to
  // every key and value for the call: Python code run for one value may
  // rebind the others where they came from.
  std::expected<bool, EncodeError> encode_entries(std::span<PyObject* const> keys, std::span<PyObject* const> values,
                                                  msgpack::Bytes& out);

  // Whether any value went through the leaf fallback (never cleared).
  bool fallback_used() const { return fallback_used_; }

  // Ends a record: the repr memo (and the references it holds) and the
  // fallback flag are dropped; the storage is kept for the next record.
  void end_record() {
    memo_.clear();
    scratch_.clear();
    fallback_used_ = false;
  }

  // The byte cap of later encodes (absent: no cap).
  void set_max_bytes(std::optional<uint64_t> max_bytes) {
    capped_ = max_bytes.has_value();
    max_bytes_ = max_bytes.value_or(UINT64_MAX);
  }
  // The item bound of later encodes (absent: every item is written).
  void set_max_items(std::optional<uint64_t> max_items) { max_items_ = max_items.value_or(kUnboundedItems); }

  // The repr the leaf fallback would write for `value` (memoised). False
  // with a Python exception set. `repr_scratch` resolves a range.
  bool repr_of(PyObject* value, ReprText& out) { return repr(value, true, out); }
  std::string_view repr_scratch(const ReprText& text) const {
    return std::string_view(scratch_).substr(text.start, text.end - text.start);
  }

 private:
  enum class Slot : uint8_t { kEmpty, kPython, kOverBudget };
  static constexpr uint64_t kUnboundedItems = UINT64_MAX;

  // --- error slot -------------------------------------------------------
  bool fail_python();  // moves the current Python exception into the slot
  bool fail_value(const char* message);
  bool fail_recursion();
  bool over_budget() {
    slot_ = Slot::kOverBudget;
    return false;
  }

  // --- budget -------------------------------------------------------------
  // Whether writing `extra` more bytes would pass the byte limit (reserved
  // EXT header bytes do not count).
  bool exceeds(uint64_t extra) const {
    if (!capped_) return false;
    const uint64_t end = uint64_t(out_->size()) + extra;
    const uint64_t allowed = limit_ + allowance_ < limit_ ? UINT64_MAX : limit_ + allowance_;
    return end < extra || end > allowed;
  }
  bool check_limit() { return !exceeds(0) || over_budget(); }
  uint64_t remaining_budget() const;
  // Whether a container of `size` items cannot keep them all.
  bool truncates(uint64_t size) const { return size > items_left_; }
  // Takes up to `size` items from the item bound; returns how many.
  uint64_t take_items(uint64_t size) {
    if (items_left_ == kUnboundedItems) return size;
    const uint64_t kept = size < items_left_ ? size : items_left_;
    items_left_ -= kept;
    return kept;
  }

  // --- core packing (encoder.cc) -----------------------------------------
  // `encode_value`'s frame around `pack_top(depth)`: budget, careful retry,
  // truncation marker (named after `value`'s type at the end, or dict when
  // `value` is null).
  template <class PackTop>
  std::expected<bool, EncodeError> encode_with(PyObject* value, msgpack::Bytes& out, const PackTop& pack_top);
  bool pack(PyObject* value, int32_t depth);
  bool pack_int(PyObject* value, int32_t depth);
  bool pack_str(PyObject* value);
  bool pack_unencodable_str(PyObject* value);
  bool pack_bytes(PyObject* value);
  bool pack_bytearray(PyObject* value);
  // --- value interning (encoder_interning.cc) ------------------------------
  enum class Interned : uint8_t { kWritten, kInline, kFailed };
  enum class Lookup : uint8_t { kReference, kCache, kInline, kError };
  Interned pack_interned(PyObject* value, bool is_str, const char* data, size_t size);
  Lookup lookup_value(PyObject* value, bool is_str, std::span<const uint8_t> payload, msgpack::Bytes& out,
                      std::string& error);
  void cache_current_value(PyObject* value, bool is_str, size_t payload_length, msgpack::Bytes&& encoding,
                           msgpack::Bytes& out);
  int pack_inert(PyObject* value);  // 1 written, 0 not inert, -1 failed
  // A map's entries: a dict's, or parallel arrays of keys and values
  // (encoder.cc); one code path packs both.
  struct DictEntries;
  struct ArrayEntries;
  bool pack_dict(PyObject* dict, int32_t depth);
  template <class Entries>
  bool pack_map(const Entries& entries, int32_t depth);
  template <class Entries>
  bool pack_map_carefully(const Entries& entries, int32_t depth);
  template <class Entries>
  bool pack_map_items(const Entries& entries, int32_t depth);
  bool pack_list(PyObject* list, int32_t depth);
  bool pack_list_carefully(PyObject* list, int32_t depth);
  bool pack_list_items(PyObject* list, int32_t depth);
  bool pack_snapshot(size_t mark, int32_t depth, size_t items_done, bool entries_apart = false);
  template <class ItemAt>
  bool pack_items(size_t begin, size_t end, const ItemAt& item_at, int32_t depth, size_t items_done,
                  bool entries_apart);
  enum class Shape : uint8_t { kMap, kArray, kTuple, kSet, kFrozenset };
  bool pack_truncated(PyObject* container, Shape shape, uint64_t length, int32_t depth);
  bool snapshot_first_items(PyObject* container, Shape shape, uint64_t kept);
  bool pack_tuple(PyObject* tuple, int32_t depth);
  bool pack_exact_set(PyObject* value, int32_t depth);
  bool pack_extension_items(PyObject* object, PyObject* items);
  bool pack_tuple_items(PyObject* tuple);
  size_t begin_ext();
  bool finish_ext(size_t header_at, int8_t code);
  bool write_ext(int8_t code, const char* data, size_t size);
  bool write_marker(std::string_view text);
  bool write_shared_reference(PyObject* container);
  void record_completed_container(PyObject* container, bool eligible);
  bool pack_with_msgpack(PyObject* value);
  bool set_profiler_flag();
  bool reset_profiler_flag();
  void write_truncation_marker(PyTypeObject* type);
  bool in_progress(PyObject* object) const;

  // --- leaf fallback (encoder_leaf.cc) ------------------------------------
  bool write_unsupported_leaf(PyObject* value, int32_t depth);
  bool pack_ext_sequence(PyObject* value, int8_t code, std::string_view marker, int32_t depth);
  bool pack_dict_subclass(PyObject* value, int32_t depth);
  static bool has_type(PyObject* value, PyObject* cls);
  bool write_payload(const LeafPayload& payload);

  // --- reprs and typed leaves (repr_fallback.cc) --------------------------
  int pack_plain_object(PyObject* value);  // 1 written, 0 not plain, -1 failed
  bool recursion_headroom();
  // Py_EnterRecursiveCall and Py_LeaveRecursiveCall for the encoder's
  // containers (encoder.cc).
  bool enter_recursion();
  void leave_recursion();
  bool default_leaf_payload(PyObject* value, LeafPayload& out);
  bool unmatched_leaf_payload(PyObject* value, LeafPayload& out);
  bool short_repr(PyObject* value, ReprText& out);
  bool repr(PyObject* value, bool top_level, ReprText& out);
  bool bound_method_repr(PyObject* method, ReprText& out);
  repr_reuse::Cache& repr_cache();  // needs an interning context
  bool handle_default_error(PyObject* value);
  bool pack_released_memoryview(PyObject* value);

  const SerializerState& state_;
  ValueInterningContext* interning_;
  ValueInterner* interner_ = nullptr;  // this thread's, taken on first use
  repr_reuse::Cache* repr_cache_ = nullptr;  // this thread's, taken on first use
  bool lightweight_;
  bool capped_;
  uint64_t max_bytes_;
  uint64_t max_items_ = kUnboundedItems;

  msgpack::Bytes* out_ = nullptr;
  uint64_t items_left_ = kUnboundedItems;
  PyObject* entries_apart_ = nullptr;  // the dict of `encode_entries`
  uint64_t limit_ = UINT64_MAX;  // absolute position in *out_
  uint64_t allowance_ = 0;       // reserved EXT header bytes
  Slot slot_ = Slot::kEmpty;
  py::Ref slot_exception_;
  bool careful_ = false;
  std::vector<PyObject*> in_progress_;  // containers and EXT values being packed
  SnapshotStack snapshots_;
  int32_t ext_depth_ = 0;
  uint32_t container_count_ = 0;
  std::unique_ptr<SharedContainers> shared_;
  uint64_t marker_count_ = 0;
  int32_t dict_copy_nesting_ = 0;
  bool profiler_flag_set_ = false;
  bool interrupt_set_aside_ = false;  // a pending SIGINT taken aside while Python code runs
  bool fallback_used_ = false;
  PyThreadState* thread_ = nullptr;  // this encode's, read on first need
  ReprMemo memo_;
  std::string scratch_;  // native repr texts; only appended to
  std::unique_ptr<ClassNameCache> class_names_;  // made on the first default repr
};

// Whether an error of the fast path calls for the careful retry (a cycle or
// runaway nesting, lone surrogates, a released memoryview).
bool needs_careful(PyObject* exception);

}  // namespace vexa
