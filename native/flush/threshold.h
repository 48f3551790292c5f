// The sub-tree flush threshold and its arming threshold, resolved once when a
// tracer is built.
//
// Needs the interpreter lock. Failures return false with ValueError set.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

namespace vexa {

inline constexpr uint64_t kDefaultFlushSubtreeBytes = 500ull * 1024 * 1024;

// "flush_subtree_mb" of the configuration dict: 500 MiB when absent, none
// (flushing disabled) for None or False.
bool resolve_flush_subtree_bytes(PyObject* config_dict, std::optional<uint64_t>& out);

// The byte count at which a thread starts tracking sub-trees: 0 (always) for
// thresholds below 1 MiB or when disabled, otherwise the threshold less
// max(threshold / 8, 64 MiB), saturating at 0.
uint64_t flush_arming_threshold(std::optional<uint64_t> flush_subtree_bytes);

}  // namespace vexa
