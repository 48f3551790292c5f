// Appending the records of one event to a thread's frame store, with their
// labels ("frame", or a plugin record's type): records that can name the
// trace (a test's start, a request, a response) are observed as they are
// stored, so that naming the trace at save time needs no decoding.
//
// Contract: the caller holds the store's lock. Needs no interpreter lock.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/container/frame_store.h"
#include "core/io_error.h"

namespace vexa {

// `records` and `labels` have the same length.
IoResult<container::Appended> append_labelled(container::FrameStore& store, std::vector<container::Bytes> records,
                                              std::span<const std::string> labels);

}  // namespace vexa
