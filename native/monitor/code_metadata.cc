#include "monitor/code_metadata.h"

namespace vexa {

CodeMetadataCache::Lookup CodeMetadataCache::lookup(uintptr_t address) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(address);
  if (found == entries_.end()) return {};
  if (auto* metadata = std::get_if<std::shared_ptr<const CodeEventMetadata>>(&found->second)) {
    return {true, *metadata};
  }
  return {true, nullptr};
}

void CodeMetadataCache::insert_excluded(uintptr_t address, py::Ref code) {
  std::lock_guard lock(mutex_);
  if (entries_.contains(address) || counted_ >= kCountedLimit) return;
  ++counted_;
  entries_.emplace(address, std::move(code));
}

std::shared_ptr<const CodeEventMetadata> CodeMetadataCache::insert_full(
    uintptr_t address, std::shared_ptr<const CodeEventMetadata> metadata) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(address); found != entries_.end()) {
    if (auto* existing = std::get_if<std::shared_ptr<const CodeEventMetadata>>(&found->second)) return *existing;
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
      if (!(*metadata)->native_values.load(std::memory_order_acquire)) paths.push_back((*metadata)->co_filename);
    }
  }
  return paths;
}

}  // namespace vexa
