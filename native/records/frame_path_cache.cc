/*
 * Maps each code object, keyed by its address, to its `co_filename` made relative to the working
 * directory read at creation, together with a flag for the native encoder. `lookup` fills the map
 * on a miss, under the mutex that `lock()` takes. `frame_path_and_native_eligibility` adds the
 * frame's line to the cached path, and `mark_native_msgpack_unsupported` later clears the flag. An
 * exception thrown while the lock is held sets `poisoned_`, and every later `lock()` then fails an
 * invariant.
 */
#include "records/frame_path_cache.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/invariant.h"
#include "core/paths/lexical_path.h"
#include "records/code_lines.h"

namespace vexa {
namespace {

std::optional<std::string> working_directory() {
  std::vector<char> buffer(4096);
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles (4096, 8192, …)
  // until it fits; any other errno gives nullopt.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

}  // namespace

std::optional<FramePathCache> FramePathCache::create() {
  auto base = working_directory();
  if (!base) {
    PyErr_SetString(PyExc_OSError, "Current directory is invalid");
    return std::nullopt;
  }
  return FramePathCache(std::move(*base));
}

FramePathCache::FramePathCache(FramePathCache&& other) noexcept
    : base_(std::move(other.base_)), poisoned_(other.poisoned_), entries_(std::move(other.entries_)) {}

std::string FramePathCache::relative_path(std::string_view path) const {
  return paths::relative_path(path, base_);
}

std::unique_lock<std::mutex> FramePathCache::lock() {
  // The interpreter lock is released only when the mutex is contended, so other Python threads run
  // during the wait and the uncontended path pays nothing.
  std::unique_lock guard(mutex_, std::try_to_lock);
  if (!guard.owns_lock()) {
    Py_BEGIN_ALLOW_THREADS
    guard.lock();
    Py_END_ALLOW_THREADS
  }
  if (poisoned_) fail_invariant("frame path cache mutex poisoned");
  return guard;
}

bool FramePathCache::lookup(PyObject* code, std::string& relative, bool& eligible) {
  auto guard = lock();
  try {
    // The entry keeps a reference to the code object, so this address cannot name another code
    // object while it is cached.
    const auto key = reinterpret_cast<uintptr_t>(code);
    if (const auto found = entries_.find(key); found != entries_.end()) {
      relative = found->second.relative;
      eligible = found->second.native_eligible;
      return true;
    }
    const py::Ref filename = py::Ref::steal(PyObject_GetAttrString(code, "co_filename"));
    // On failure the attribute lookup has already set the Python exception.
    if (!filename) return false;
    if (!PyUnicode_Check(filename.get())) {
      PyErr_Format(PyExc_TypeError, "co_filename must be str, not %.200s",
                   Py_TYPE(filename.get())->tp_name);
      return false;
    }
    // The file system's bytes (undecodable names come back as they were),
    // so that the relative path is computed on what the file is called.
    const py::Ref encoded = py::Ref::steal(PyUnicode_EncodeFSDefault(filename.get()));
    if (!encoded) return false;
    relative = relative_path(
        std::string_view(PyBytes_AS_STRING(encoded.get()), size_t(PyBytes_GET_SIZE(encoded.get()))));
    eligible = true;
    entries_.emplace(key, Entry{py::Ref::borrow(code), relative, true});
    return true;
  } catch (...) {
    // The map may be left half-updated, so later users are stopped rather than reading it.
    poisoned_ = true;
    throw;
  }
}

bool FramePathCache::frame_path_and_native_eligibility(PyFrameObject* frame, FramePath& out) {
  out.code = py::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  if (!out.code) return false;
  std::string relative;
  if (!lookup(out.code.get(), relative, out.native_eligible)) return false;
  std::optional<uint64_t> line;
  if (!frame_line_number(frame, line)) return false;
  out.path = std::move(relative);
  out.path += ':';
  out.path += line ? std::to_string(*line) : std::string("None");
  return true;
}

bool FramePathCache::format_frame_path(PyFrameObject* frame, std::string& out) {
  FramePath path;
  if (!frame_path_and_native_eligibility(frame, path)) return false;
  out = std::move(path.path);
  return true;
}

void FramePathCache::mark_native_msgpack_unsupported(uintptr_t code_key) {
  auto guard = lock();
  if (const auto found = entries_.find(code_key); found != entries_.end()) {
    // From here on, `lookup` reports this code as not eligible.
    found->second.native_eligible = false;
  }
}

size_t FramePathCache::size() {
  auto guard = lock();
  return entries_.size();
}

}  // namespace vexa
