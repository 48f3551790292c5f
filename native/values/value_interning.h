// Value interning: a large str or bytes value that recurs from record to
// record (a request body, a big payload passed down a call chain) is stored
// once per trace, as a published value of the trace container, and written
// as a 6-byte EXT 9 reference wherever it recurs.
//
// A value goes absent -> Seen (first sighting: a fingerprint, no reference
// held, written inline) -> Cached (second sighting with the same fingerprint:
// its encoding kept, written inline) -> Published (third sighting: given an
// id in the tracer's `ValueTable`, handed to the capture, written as a
// reference from then on). Pending (cached, unpublished) bytes are bounded
// per thread and per tracer (4 MiB each); the table is bounded too (4096
// values, 16 MiB of cost). A full table or a failed publish switches
// interning off for the tracer for good: values are then written inline,
// nothing is lost.
//
// Ownership: a tracer owns one `ValueInterning` for its whole life (across
// its traces); each thread gets an `InterningThreadSlot` on first use, kept
// until the tracer is dropped. A thread's encoder holds plain pointers to
// its slot's interner and repr cache. `ValueInterningContext` names the capture values are
// published into: the store's capture for a record written straight into a
// store (`set_direct`), otherwise the tracer's current capture.
//
// Thread safety: interners are per thread (no lock; a nested borrow is a
// failed invariant); the table is behind its lock, held while a value is
// published (the capture's lock is taken inside it, never the other way);
// pending bytes are atomic; the disabled flag is a relaxed atomic byte.
// Everything here needs the interpreter lock (interned values hold objects).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/container/container_bytes.h"
#include "core/container/trace_capture.h"
#include "core/interning/fingerprint.h"
#include "core/interning/pending_budget.h"
#include "core/interning/value_table.h"
#include "core/io_error.h"
#include "python/ref.h"
#include "repr_reuse/cache.h"

namespace vexa {

// A value kept for interning: its standalone MessagePack encoding (str or
// bin header, then the payload) and the object, which keeps its identity
// from being reused and its payload alive.
struct InternedValue {
  std::shared_ptr<const msgpack::Bytes> encoded;
  py::Ref object;
  uint32_t header_length = 0;
  interning::ValueKind kind = interning::ValueKind::kStr;

  // The encoding plus the payload the object holds.
  uint64_t cost() const { return 2 * uint64_t(encoded->size()) - header_length; }
  const std::shared_ptr<const msgpack::Bytes>& bytes() const { return encoded; }
};

// One thread's sightings, by object address.
class ValueInterner {
 public:
  static constexpr size_t kMaxEntries = 2048;

  struct Seen {
    interning::ValueFingerprint print;
  };
  struct Cached {
    std::shared_ptr<const InternedValue> value;
  };
  struct Published {
    uint32_t id = 0;
    std::shared_ptr<const InternedValue> value;
  };
  using Entry = std::variant<Seen, Cached, Published>;

  std::unordered_map<uintptr_t, Entry> entries;
  uint64_t pending = 0;  // cost of this thread's Cached entries
  bool borrowed = false;
};

// What the tracer keeps per thread for value encoding: the interner and
// the repr cache (repr_reuse/cache.h), which clears itself when the
// tracer's repr generation moves.
struct InterningThreadSlot {
  explicit InterningThreadSlot(const std::atomic<uint64_t>& repr_generation) : repr_cache(repr_generation) {}
  ValueInterner interner;
  repr_reuse::Cache repr_cache;
};

// (id, encoded value) pairs of a finished trace, with the views a container
// build wants; the views stay valid while the snapshot lives.
struct PublishedSnapshot {
  std::vector<std::pair<uint32_t, std::shared_ptr<const msgpack::Bytes>>> owned;
  std::vector<container::PublishedValue> values;
};

class ValueInterning {
 public:
  ValueInterning() = default;
  ValueInterning(const ValueInterning&) = delete;
  ValueInterning& operator=(const ValueInterning&) = delete;

  // The calling thread's slot, created on its first use.
  InterningThreadSlot& this_thread();

  bool disabled() const { return disabled_.load(std::memory_order_relaxed); }
  void disable() { disabled_.store(true, std::memory_order_relaxed); }

  interning::PendingBudget& pending() { return pending_; }
  std::mutex& table_mutex() { return table_mutex_; }
  interning::ValueTable<InternedValue>& table() { return table_; }

  // The published values among `ids`, in their order (ids beyond the table
  // are skipped). Takes the table lock.
  PublishedSnapshot snapshot_ids(std::span<const uint32_t> ids);

  // Forgets the kept reprs (at the end of a session): moves the repr
  // generation and clears every thread's repr cache that is not in use now;
  // one in use clears itself on its next use. May run Python code (objects
  // released), never while a lock of this object is held.
  void release_repr_reuse();

 private:
  std::mutex threads_mutex_;
  std::unordered_map<uint64_t, std::unique_ptr<InterningThreadSlot>> threads_;
  std::mutex table_mutex_;
  interning::ValueTable<InternedValue> table_;
  interning::PendingBudget pending_;
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> repr_generation_{0};
};

// The interning state and the capture an encoder publishes into.
class ValueInterningContext {
 public:
  // `slot` (guarded by `slot_mutex`) holds the tracer's current capture.
  ValueInterningContext(ValueInterning& interning, std::mutex& slot_mutex,
                        std::shared_ptr<container::TraceCapture>& slot)
      : interning_(interning), slot_mutex_(slot_mutex), slot_(slot) {}

  ValueInterning& interning() { return interning_; }
  // The capture of the store a record is being written into (null: the
  // tracer's current capture). The caller keeps it alive meanwhile.
  void set_direct(container::TraceCapture* capture) { direct_ = capture; }

  [[nodiscard]] IoStatus publish_value(uint32_t id, std::shared_ptr<const msgpack::Bytes> bytes);
  bool writer_circuit_is_open();

 private:
  std::shared_ptr<container::TraceCapture> capture();

  ValueInterning& interning_;
  std::mutex& slot_mutex_;
  std::shared_ptr<container::TraceCapture>& slot_;
  container::TraceCapture* direct_ = nullptr;
};

// Appends the EXT 9 reference to value `id` (fixext 4: 0xd6 0x09, id big-endian).
void write_value_reference(msgpack::Bytes& out, uint32_t id);

}  // namespace vexa
