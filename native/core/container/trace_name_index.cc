/*
 * Keeps the naming observations of a store's records together with their running byte weight.
 * `add` and `merge` check the count and weight limits before keeping anything; past a limit they
 * drop every observation and mark the index unavailable. No method shown here makes an unavailable
 * index available again. `split` and `shift_from` renumber record indexes as records move, and
 * `split` recomputes both totals from scratch.
 */
#include "core/container/trace_name_index.h"

#include <algorithm>

#include "core/container/saturating.h"

namespace vexa::container {

// Sums the byte sizes of the observation's strings; a test without a class adds nothing for it.
uint64_t TraceNameObservation::weight() const {
  struct Weigh {
    uint64_t operator()(const TestObservation& t) const { return t.name.size() + (t.test_class ? t.test_class->size() : 0); }
    uint64_t operator()(const RequestObservation& r) const { return r.method.size() + r.path.size(); }
    uint64_t operator()(const ResponseObservation& r) const { return r.status.size(); }
  };
  return std::visit(Weigh{}, kind);
}

void TraceNameIndex::make_unavailable() {
  available_ = false;
  observations_.clear();
  total_ = 0;
}

void TraceNameIndex::add(TraceNameObservation observation) {
  if (!available_) return;
  // Saturating, so a huge weight cannot wrap around to a small sum under kMaxWeight.
  const uint64_t total = saturating_add(total_, observation.weight());
  // The size check comes before the push, so the 65th add fails (size 64 >= 64); a total of
  // exactly 65,536 is still kept.
  if (observations_.size() >= kMaxObservations || total > kMaxWeight) {
    make_unavailable();
    return;
  }
  observations_.push_back(std::move(observation));
  total_ = total;
}

void TraceNameIndex::merge(TraceNameIndex&& other) {
  const uint64_t total = saturating_add(total_, other.total_);
  // On failure both sides are emptied and made unavailable, so nothing of `other` survives.
  if (!available_ || !other.available_ || observations_.size() + other.observations_.size() > kMaxObservations ||
      total > kMaxWeight) {
    make_unavailable();
    other.make_unavailable();
    return;
  }
  for (auto& o : other.observations_) observations_.push_back(std::move(o));
  // Re-sorts because the two sides' record indexes may interleave; the ascending order is what
  // callers rely on.
  std::sort(observations_.begin(), observations_.end(),
            [](const auto& a, const auto& b) { return a.record_index < b.record_index; });
  total_ = total;
  other.observations_.clear();
  other.total_ = 0;
}

void TraceNameIndex::shift_from(uint64_t from, uint64_t by) {
  for (auto& o : observations_) {
    if (o.record_index >= from) o.record_index += by;
  }
}

// Example with first=2, end=5: record 3 goes to the cut as 1, record 7 stays as 4, record 1 stays
// as 1.
TraceNameIndex TraceNameIndex::split(uint64_t first, uint64_t end) {
  if (!available_) return unavailable_index();
  TraceNameIndex cut;
  std::vector<TraceNameObservation> kept;
  for (auto& o : observations_) {
    if (o.record_index >= first && o.record_index < end) {
      o.record_index -= first;
      cut.observations_.push_back(std::move(o));
    } else {
      if (o.record_index >= end) o.record_index -= end - first;
      kept.push_back(std::move(o));
    }
  }
  observations_ = std::move(kept);
  // Totals are recomputed rather than split arithmetically, since each side's weight is only known
  // by summing its own observations.
  recompute_total();
  cut.recompute_total();
  return cut;
}

void TraceNameIndex::recompute_total() {
  total_ = 0;
  for (const auto& o : observations_) total_ = saturating_add(total_, o.weight());
}

}  // namespace vexa::container
