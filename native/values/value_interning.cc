/*
 * Keeps the tracer-wide interning state: per-thread slots keyed by a process-wide thread number,
 * repr cache resets, table snapshots taken under the table lock, and publishing routed to the
 * direct capture when one is set, else to the tracer's current capture.
 */
#include "values/value_interning.h"

namespace vexa {
namespace {

// Numbers start at 1 and are never reused, so zero means this thread has none yet.
uint64_t interning_thread_number() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t number = 0;
  if (number == 0) number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace

InterningThreadSlot& ValueInterning::this_thread() {
  std::lock_guard lock(threads_mutex_);
  auto& slot = threads_[interning_thread_number()];
  if (!slot) slot = std::make_unique<InterningThreadSlot>(repr_generation_);
  return *slot;
}

// The generation moves first, so a cache that is in use and missed here still sees it on its next
// use.
void ValueInterning::release_repr_reuse() {
  repr_generation_.fetch_add(1, std::memory_order_acq_rel);
  // Slots live as long as this object, so the pointers outlast the lock; a
  // cache is only used under the interpreter lock, which the caller holds.
  std::vector<repr_reuse::Cache*> caches;
  {
    std::lock_guard lock(threads_mutex_);
    for (auto& [number, slot] : threads_) caches.push_back(&slot->repr_cache);
  }
  // Runs outside the lock because releasing objects may run Python code.
  for (repr_reuse::Cache* cache : caches) cache->clear();
}

PublishedSnapshot ValueInterning::snapshot_ids(std::span<const uint32_t> ids) {
  PublishedSnapshot snapshot;
  {
    std::lock_guard lock(table_mutex_);
    snapshot.owned = table_.snapshot_ids(ids);
  }
  snapshot.values.reserve(snapshot.owned.size());
  for (const auto& [id, bytes] : snapshot.owned) snapshot.values.push_back({id, *bytes});
  return snapshot;
}

std::shared_ptr<container::TraceCapture> ValueInterningContext::capture() {
  std::lock_guard lock(slot_mutex_);
  return slot_;
}

// With no direct capture and no current one, publishing fails as a closed writer.
IoStatus ValueInterningContext::publish_value(uint32_t id, std::shared_ptr<const msgpack::Bytes> bytes) {
  if (direct_ != nullptr) return direct_->publish_value(id, std::move(bytes));
  auto current = capture();
  if (!current) return io_fail(IoError::broken_pipe("trace writer closed"));
  return current->publish_value(id, std::move(bytes));
}

bool ValueInterningContext::writer_circuit_is_open() {
  if (direct_ != nullptr) return direct_->runtime()->circuit_open();
  auto current = capture();
  return current && current->runtime()->circuit_open();
}

void write_value_reference(msgpack::Bytes& out, uint32_t id) {
  // For example, id 0x01020304 becomes d6 09 01 02 03 04.
  const uint8_t bytes[6] = {0xd6, 0x09, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
  msgpack::append(out, bytes, sizeof bytes);
}

}  // namespace vexa
