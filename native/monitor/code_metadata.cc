/*
 * Builds the per-code-object metadata that event callbacks use, and caches it by code-object
 * address behind one mutex. An entry holds either full metadata or only a reference to an excluded
 * code object, and lookup tells callers which, so excluded code is recognised without building
 * metadata. Included code is always cached. Entries for excluded code count towards kCountedLimit;
 * once it is reached they are no longer cached, and full metadata is handed back uncached.
 */
#include "monitor/code_metadata.h"

#include "core/invariant.h"
#include "python/args.h"

namespace vexa {

void code_text(PyObject* code, const char* name, const char* invariant, std::string& out) {
  py::Ref value = py::Ref::steal(PyObject_GetAttrString(code, name));
  if (!value || !PyUnicode_Check(value.get()) || !py::str_to_utf8(value.get(), out)) {
    PyErr_Clear();
    fail_invariant(invariant);
  }
}

std::shared_ptr<CodeEventMetadata> build_code_metadata(PyObject* code, std::string co_filename, std::string co_name,
                                                       bool included, bool has_processors, FramePathCache& paths) {
  auto metadata = std::make_shared<CodeEventMetadata>();
  metadata->relative_path = paths.relative_path(co_filename);
  code_text(code, "co_qualname", "qualname always exists on Python 3.12+", metadata->co_qualname);
  // co_filename is moved only after relative_path has used it, since the move empties the
  // argument.
  metadata->co_filename = std::move(co_filename);
  metadata->co_name = std::move(co_name);
  metadata->code = py::Ref::borrow(code);
  metadata->lines = CodeLines::create(code);
  if (!metadata->lines) return nullptr;
  metadata->fast_locals = FastLocalsLayout::create(code);
  metadata->included = included;
  metadata->has_processors = has_processors;
  metadata->direct_route = included && !has_processors;
  return metadata;
}

CodeMetadataCache::Lookup CodeMetadataCache::lookup(uintptr_t address) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(address);
  if (found == entries_.end()) return {};
  // Found with null metadata means the address holds an excluded entry; the default return means
  // nothing is cached.
  if (auto* metadata = std::get_if<std::shared_ptr<const CodeEventMetadata>>(&found->second)) {
    return {true, *metadata};
  }
  return {true, nullptr};
}

bool CodeMetadataCache::insert_excluded(uintptr_t address, py::Ref code) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(address); found != entries_.end()) {
    // Returns true only when the existing entry is also excluded. It is false when a full entry
    // holds the address or when the limit has been reached.
    return std::holds_alternative<py::Ref>(found->second);
  }
  if (counted_ >= kCountedLimit) return false;
  ++counted_;
  entries_.emplace(address, std::move(code));
  return true;
}

std::shared_ptr<const CodeEventMetadata> CodeMetadataCache::insert_full(
    uintptr_t address, std::shared_ptr<const CodeEventMetadata> metadata) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(address); found != entries_.end()) {
    if (auto* existing = std::get_if<std::shared_ptr<const CodeEventMetadata>>(&found->second)) return *existing;
    // An excluded entry already there is kept, and the new metadata goes back to the caller
    // uncached.
    return metadata;
  }
  if (!metadata->included) {
    if (counted_ >= kCountedLimit) return metadata;
    ++counted_;
  }
  entries_.emplace(address, metadata);
  return metadata;
}

size_t CodeMetadataCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

size_t CodeMetadataCache::full_size() {
  std::lock_guard lock(mutex_);
  size_t full = 0;
  for (const auto& [address, entry] : entries_) full += std::holds_alternative<std::shared_ptr<const CodeEventMetadata>>(entry);
  return full;
}

std::vector<std::string> CodeMetadataCache::python_serializer_code_paths() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& [address, entry] : entries_) {
    if (auto* metadata = std::get_if<std::shared_ptr<const CodeEventMetadata>>(&entry)) {
      // A file appears once per cached code object whose native_values flag is clear, so the list
      // can repeat paths.
      if (!(*metadata)->native_values.load(std::memory_order_acquire)) paths.push_back((*metadata)->co_filename);
    }
  }
  return paths;
}

}  // namespace vexa
