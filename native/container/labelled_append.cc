/*
 * Appends a batch of records to a frame store and keeps the store's name index in step with it.
 */
#include "container/labelled_append.h"

#include <algorithm>
#include <optional>

#include "core/container/trace_naming.h"

namespace vexa {

IoResult<container::Appended> append_labelled(container::FrameStore& store, std::vector<container::Bytes> records,
                                              std::span<const std::string> labels) {
  const bool names = std::ranges::any_of(labels, [](const std::string& label) {
    return container::is_naming_label(label);
  });
  std::optional<container::TraceNameIndex> observed;
  // The batch is observed against the store's length before the append and merged only once the
  // append succeeded, so a failed append leaves the index as it was.
  if (names && store.name_index().available()) observed = container::observe_batch(records, labels, store.len());
  auto result = store.append_many(std::move(records));
  if (result && observed) store.name_index().merge(std::move(*observed));
  return result;
}

}  // namespace vexa
