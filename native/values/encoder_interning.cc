// The encoder's side of value interning (values/value_interning.h): large
// exact str and bytes values are looked up in the thread's interner, written
// as references once published, and cached on their second sighting.
#include <cstring>

#include "core/interning/fingerprint.h"
#include "core/invariant.h"
#include "values/encoder.h"
#include "values/value_interning.h"

namespace vexa {
namespace {

using interning::ValueFingerprint;

// The interner is used by one encode at a time on its thread.
class InternerBorrow {
 public:
  // Marks the thread's interner as in use for this scope and stops on an invariant failure if it
  // already is, so a nested lookup or cache step while one is open cannot change the entry table
  // under it; the destructor clears the mark.
  explicit InternerBorrow(ValueInterner& interner) : interner_(interner) {
    if (interner_.borrowed) fail_invariant("value interner borrowed twice");
    interner_.borrowed = true;
  }
  ~InternerBorrow() { interner_.borrowed = false; }
  InternerBorrow(const InternerBorrow&) = delete;
  InternerBorrow& operator=(const InternerBorrow&) = delete;

 private:
  ValueInterner& interner_;
};

// Drops an entry, giving a Cached entry's cost back to both budgets.
void release_entry(ValueInterner& interner, ValueInterning& interning, const ValueInterner::Entry& entry) {
  // Only Cached entries count against the pending budgets. Seen and Published entries hold no
  // cost, so dropping them releases nothing.
  if (const auto* cached = std::get_if<ValueInterner::Cached>(&entry)) {
    const uint64_t cost = cached->value->cost();
    // Clamped at zero so the thread's pending count cannot wrap when it is already smaller than
    // the cost.
    interner.pending = cost > interner.pending ? 0 : interner.pending - cost;
    interning.pending().release(cost);
  }
}

// Removes the first entry in storage order other than `keep`; whether any.
bool evict_other(ValueInterner& interner, ValueInterning& interning, uintptr_t keep, bool cached_only) {
  // Entries are scanned in storage order. With `cached_only`, only Cached entries can go. The loop
  // returns right after the erase, so the invalidated iterator is never advanced.
  for (auto it = interner.entries.begin(); it != interner.entries.end(); ++it) {
    if (it->first == keep) continue;
    if (cached_only && !std::holds_alternative<ValueInterner::Cached>(it->second)) continue;
    release_entry(interner, interning, it->second);
    interner.entries.erase(it);
    return true;
  }
  return false;
}

}  // namespace

// Writes a reference when the value is already published. Returns kInline when the caller should
// write the value itself. On a second sighting with an unchanged fingerprint, it builds the
// standalone encoding, appends it to the output and keeps it as Cached.
NativeMsgpackEncoder::Interned NativeMsgpackEncoder::pack_interned(PyObject* value, bool is_str, const char* data,
                                                                   size_t size) {
  if (interning_->interning().disabled()) return Interned::kInline;
  const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(data), size);
  std::string error;
  switch (lookup_value(value, is_str, payload, *out_, error)) {
    case Lookup::kReference: return Interned::kWritten;
    case Lookup::kInline: return Interned::kInline;
    case Lookup::kError:
      // The lookup's message becomes a Python OSError, which `fail_python` then moves into the
      // error slot.
      PyErr_SetString(PyExc_OSError, error.c_str());
      fail_python();
      return Interned::kFailed;
    case Lookup::kCache: break;
  }
  // Only the payload size is checked against the byte cap, not the header.
  if (exceeds(uint64_t(size))) {
    over_budget();
    return Interned::kFailed;
  }
  // Sized to exactly header plus payload, so the cursor fills the whole buffer and the header
  // length can be recovered by subtraction.
  msgpack::Bytes encoding(size_t(size) + (is_str ? msgpack::str_header_size(size) : msgpack::bin_header_size(size)));
  msgpack::Cursor cursor(encoding.data());
  if (is_str) {
    cursor.str_header(size);
  } else {
    cursor.bin_header(size);
  }
  cursor.raw(payload.data(), payload.size());
  cache_current_value(value, is_str, size, std::move(encoding), *out_);
  return Interned::kWritten;
}

// Each object address moves through states: unknown becomes Seen with a fingerprint. Seen with the
// same fingerprint asks the caller to cache. Cached is inserted into the shared table, published
// and referenced. Published is republished and referenced. Any mismatch starts over as Seen.
NativeMsgpackEncoder::Lookup NativeMsgpackEncoder::lookup_value(PyObject* value, bool is_str,
                                                                std::span<const uint8_t> payload,
                                                                msgpack::Bytes& out, std::string& error) {
  ValueInterning& interning = interning_->interning();
  if (interner_ == nullptr) interner_ = &interning.this_thread().interner;
  ValueInterner& interner = *interner_;
  InternerBorrow borrow(interner);
  const interning::ValueKind kind = is_str ? interning::ValueKind::kStr : interning::ValueKind::kBytes;
  const ValueFingerprint print = ValueFingerprint::of(kind, payload);
  // Keyed by address, which a later object may reuse. The fingerprint and `same_value` checks
  // detect that.
  const auto key = reinterpret_cast<uintptr_t>(value);
  auto found = interner.entries.find(key);
  if (found == interner.entries.end()) {
    // When the table is full, one other entry of any kind is evicted before the new one goes in.
    if (interner.entries.size() >= ValueInterner::kMaxEntries) evict_other(interner, interning, key, false);
    interner.entries.emplace(key, ValueInterner::Seen{print});
    return Lookup::kInline;
  }
  ValueInterner::Entry& entry = found->second;
  if (auto* seen = std::get_if<ValueInterner::Seen>(&entry)) {
    if (seen->print == print) return Lookup::kCache;
    seen->print = print;
    return Lookup::kInline;
  }
  const auto same_value = [&](const InternedValue& interned) {
    return interned.kind == kind && interned.object.get() == value;
  };
  if (auto* cached = std::get_if<ValueInterner::Cached>(&entry); cached != nullptr && same_value(*cached->value)) {
    std::shared_ptr<const InternedValue> interned = cached->value;
    // The table lock covers the insert and the publish, so `remove_last` takes back exactly the id
    // just inserted.
    std::lock_guard lock(interning.table_mutex());
    const auto id = interning.table().insert_value(interned);
    // A full table or failed publish disables interning. The value is then written inline; the
    // error only surfaces as an OSError when the writer circuit is open.
    if (!id) {
      interning.disable();
      return Lookup::kInline;
    }
    if (auto published = interning_->publish_value(*id, interned->encoded); !published) {
      interning.table().remove_last(*id);
      interning.disable();
      if (!interning_->writer_circuit_is_open()) return Lookup::kInline;
      error = published.error().message;
      return Lookup::kError;
    }
    // Once published, the value's cost leaves both pending budgets, matching `release_entry`,
    // which frees nothing for Published entries.
    const uint64_t cost = interned->cost();
    interner.pending = cost > interner.pending ? 0 : interner.pending - cost;
    interning.pending().release(cost);
    entry = ValueInterner::Published{*id, std::move(interned)};
    write_value_reference(out, *id);
    return Lookup::kReference;
  }
  if (auto* published = std::get_if<ValueInterner::Published>(&entry);
      published != nullptr && same_value(*published->value)) {
    // Each capture writes an id once, so this is cheap; it also carries the
    // value into a newer trace of the same tracer.
    if (auto status = interning_->publish_value(published->id, published->value->encoded); !status) {
      interning.disable();
      if (!interning_->writer_circuit_is_open()) return Lookup::kInline;
      error = status.error().message;
      return Lookup::kError;
    }
    write_value_reference(out, published->id);
    return Lookup::kReference;
  }
  // The address now belongs to another object (or kind): start over.
  release_entry(interner, interning, entry);
  entry = ValueInterner::Seen{print};
  return Lookup::kInline;
}

void NativeMsgpackEncoder::cache_current_value(PyObject* value, bool is_str, size_t payload_length,
                                               msgpack::Bytes&& encoding, msgpack::Bytes& out) {
  out.insert(out.end(), encoding.begin(), encoding.end());  // the second sighting is still written inline
  if (interning_ == nullptr) return;
  ValueInterning& interning = interning_->interning();
  if (interner_ == nullptr) interner_ = &interning.this_thread().interner;
  ValueInterner& interner = *interner_;
  InternerBorrow borrow(interner);
  const auto key = reinterpret_cast<uintptr_t>(value);
  // Cost counts the encoding plus the payload length again. For example, a 303-byte encoding of a
  // 300-byte payload costs 603.
  const uint64_t cost = uint64_t(encoding.size()) + payload_length;
  // Both the thread's pending total and the shared pending budget must admit the cost. Other
  // Cached entries are evicted until they do; if none remain, the value stays uncached, having
  // already been written.
  while (interner.pending + cost > interning::kMaxPendingBytes) {
    if (!evict_other(interner, interning, key, true)) return;
  }
  while (!interning.pending().try_add(cost)) {
    if (!evict_other(interner, interning, key, true)) return;
  }
  auto interned = std::make_shared<InternedValue>();
  // For example, a 303-byte encoding of a 300-byte payload has a header length of 3.
  interned->header_length = uint32_t(encoding.size() - payload_length);
  interned->encoded = std::make_shared<const msgpack::Bytes>(std::move(encoding));
  interned->object = py::Ref::borrow(value);
  interned->kind = is_str ? interning::ValueKind::kStr : interning::ValueKind::kBytes;
  interner.pending += cost;
  // Replaces the Seen entry left by the lookup.
  interner.entries.insert_or_assign(key, ValueInterner::Cached{std::move(interned)});
}

}  // namespace vexa
