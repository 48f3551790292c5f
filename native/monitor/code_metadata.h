// What the event path knows about a code object: its verdict (excluded or
// recorded) and, for recorded code, the facts every record of it needs.
//
// `CodeMetadataCache` is the monitor's shared cache, keyed by the code
// object's address; entries hold the code object, so an address is never
// reused while cached. Excluded and plugin-only entries are counted and
// capped at 4096, so generated code cannot grow the cache without bound;
// included code is always cached.
//
// Contract: build and drop metadata with the interpreter lock held (it holds
// Python references). The cache's lock is held only for lookups and inserts
// (no Python code runs under it). `CodeEventMetadata` is immutable once built
// except its native-values flag (atomic).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "python/ref.h"
#include "records/code_lines.h"
#include "records/fast_locals.h"
#include "records/frame_writer.h"

namespace vexa {

struct CodeEventMetadata {
  std::string co_filename;
  std::string co_name;
  std::string co_qualname;
  std::string relative_path;
  py::Ref code;
  std::shared_ptr<CodeLines> lines;
  // How to read the locals of its frames from their slots; null: through
  // the public API.
  std::unique_ptr<FastLocalsLayout> fast_locals;
  bool included = false;
  bool has_processors = false;
  // Included and watched by no processor: recorded straight into the store.
  bool direct_route = false;
  // Set when built; the event path keeps it (values that need the host's
  // serializer are marked through `native_eligible` instead).
  std::atomic<bool> native_values{true};
  // Cleared by the frame writer once a value of this code needed the
  // encoder's non-native fallback.
  mutable std::atomic<bool> native_eligible{true};

  PrecomputedCode precomputed() const {
    return {&relative_path, &co_qualname, &native_eligible, lines.get(), fast_locals.get()};
  }
};

// Metadata of code whose verdict is known: the facts every record of it
// needs, computed from the code object. Needs the interpreter lock; null with
// an exception set on failure (failed invariants throw).
std::shared_ptr<CodeEventMetadata> build_code_metadata(PyObject* code, std::string co_filename, std::string co_name,
                                                       bool included, bool has_processors, FramePathCache& paths);

// `code.<name>` as UTF-8; a missing or non-string attribute is the failed
// invariant `invariant`.
void code_text(PyObject* code, const char* name, const char* invariant, std::string& out);

class CodeMetadataCache {
 public:
  static constexpr uint64_t kCountedLimit = 4096;

  struct Lookup {
    bool found = false;
    std::shared_ptr<const CodeEventMetadata> metadata;  // null when excluded
  };

  Lookup lookup(uintptr_t address);
  // The code is excluded; an existing entry wins. Past the limit nothing is
  // stored, and the code is still excluded. Whether the cache now pins the
  // code as excluded: only then may a caller remember the address as
  // excluded (an unpinned code object's address can be reused).
  [[nodiscard]] bool insert_excluded(uintptr_t address, py::Ref code);
  // The entry now cached for the address (an existing one wins). Metadata of
  // code that is not included counts against the limit.
  std::shared_ptr<const CodeEventMetadata> insert_full(uintptr_t address,
                                                       std::shared_ptr<const CodeEventMetadata> metadata);
  size_t size();
  size_t full_size();
  // File names of cached code whose values needed the non-native encoder.
  std::vector<std::string> python_serializer_code_paths();

 private:
  using Entry = std::variant<py::Ref, std::shared_ptr<const CodeEventMetadata>>;
  std::mutex mutex_;
  std::unordered_map<uintptr_t, Entry> entries_;
  uint64_t counted_ = 0;
};

}  // namespace vexa
