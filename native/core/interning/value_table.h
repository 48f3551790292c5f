// `ValueTable<Value>`: the values a tracer has published, in id order, and
// their total cost. Ids are assigned from 0, never reused, and a value stays
// for the tracer's life. The table is bounded: at most 4096 values and 16 MiB
// of cost; a value that would pass either bound is refused (interning then
// stops for the tracer).
//
// `Value` is shared (held through `std::shared_ptr<const Value>`) and offers
// `uint64_t cost() const` and `const std::shared_ptr<const Bytes>& bytes() const`.
//
// Thread safety: none; the owner keeps the table behind its lock. Dropping
// the table drops its values (which may hold interpreter objects: drop it
// where they may be released).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/invariant.h"
#include "core/msgpack/writer.h"

namespace vexa::interning {

inline constexpr size_t kMaxPublishedValues = 4096;
inline constexpr uint64_t kMaxPublishedCost = 16777216;

template <typename Value>
class ValueTable {
 public:
  // The new value's id, or nothing when the table is full.
  [[nodiscard]] std::optional<uint32_t> insert_value(std::shared_ptr<const Value> value) {
    const uint64_t cost = value->cost();
    if (values_.size() >= kMaxPublishedValues || cost > kMaxPublishedCost - total_cost_) return std::nullopt;
    values_.push_back(std::move(value));
    total_cost_ += cost;
    return uint32_t(values_.size() - 1);
  }

  // Takes back the value just inserted (its publishing failed).
  void remove_last(uint32_t id) {
    if (values_.empty() || id != values_.size() - 1) fail_invariant("only the last published value can be removed");
    const uint64_t cost = values_.back()->cost();
    total_cost_ = cost > total_cost_ ? 0 : total_cost_ - cost;
    values_.pop_back();
  }

  // (id, encoded value) for each id of `ids` that is in the table, in the
  // order given.
  std::vector<std::pair<uint32_t, std::shared_ptr<const msgpack::Bytes>>> snapshot_ids(
      std::span<const uint32_t> ids) const {
    std::vector<std::pair<uint32_t, std::shared_ptr<const msgpack::Bytes>>> out;
    out.reserve(ids.size());
    for (const uint32_t id : ids) {
      if (id < values_.size()) out.emplace_back(id, values_[id]->bytes());
    }
    return out;
  }

  size_t size() const { return values_.size(); }
  uint64_t total_cost() const { return total_cost_; }

 private:
  std::vector<std::shared_ptr<const Value>> values_;
  uint64_t total_cost_ = 0;
};

}  // namespace vexa::interning
