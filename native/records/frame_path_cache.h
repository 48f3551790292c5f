// `FramePathCache`: the "path" value of frame records. A code object's
// `co_filename` becomes a path relative to the working directory (read once
// when the cache is made), cached per code object together with a flag that
// says whether the code's values may still go through the native encoder.
//
// Contract: needs the interpreter lock. The map is guarded by its own lock;
// waiting for it releases the interpreter lock. Entries hold strong
// references to their code objects (so an address is never reused while
// cached) and live as long as the cache; drop the cache with the
// interpreter lock held. Failures return false with a Python exception set
// and leave the cache unchanged.
#pragma once

#include <Python.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "python/ref.h"

namespace vexa {

class FramePathCache {
 public:
  // Reads the working directory; OSError "Current directory is invalid"
  // when it cannot be read.
  static std::optional<FramePathCache> create();

  FramePathCache(FramePathCache&& other) noexcept;
  FramePathCache& operator=(FramePathCache&&) = delete;

  const std::string& base_directory() const { return base_; }

  // `path` relative to the working directory (see core/paths).
  std::string relative_path(std::string_view path) const;

  struct FramePath {
    std::string path;  // relative path, ":" and the line (or ":None")
    py::Ref code;      // the frame's code; its address is the cache key
    bool native_eligible = true;
  };

  bool frame_path_and_native_eligibility(PyFrameObject* frame, FramePath& out);
  bool format_frame_path(PyFrameObject* frame, std::string& out);

  // The code's values need the non-native encoder from now on; no entry,
  // no effect.
  void mark_native_msgpack_unsupported(uintptr_t code_key);

  size_t size();

 private:
  struct Entry {
    py::Ref code;
    std::string relative;
    bool native_eligible = true;
  };

  explicit FramePathCache(std::string base) : base_(std::move(base)) {}
  std::unique_lock<std::mutex> lock();
  // The cached relative path and flag of `code`, inserting on a miss.
  bool lookup(PyObject* code, std::string& relative, bool& eligible);

  std::string base_;
  std::mutex mutex_;
  bool poisoned_ = false;  // a holder failed while holding the lock
  std::unordered_map<uintptr_t, Entry> entries_;
};

}  // namespace vexa
