/*
 * Decides whether a traced code object's file is recorded by substring tests over raw bytes. A
 * Finder wraps one pattern, and a Finders holds plain patterns plus yielding ones.
 * classify_file_name combines both lists with fixed built-in tests in a set order, and every test
 * comes down to contains, a memmem search.
 */
#include "core/selection/finders.h"

#include <string.h>

namespace vexa {
namespace {

constexpr std::string_view kLibraryPatterns[] = {"lib/python", "lib64/python", "/site-packages/"};
constexpr std::string_view kFrozen = "<frozen ";
constexpr std::string_view kExec = "<string>";
constexpr std::string_view kVexaDir = "/vexa/";
constexpr std::string_view kPytestMatchExpression = "<pytest match expression>";
constexpr std::string_view kAttrsGenerated = "<attrs generated";
constexpr std::string_view kAttrsFactory = "attr/_make.py";

bool contains(std::string_view name, std::string_view pattern) {
  if (pattern.size() > name.size()) return false;
  // Returning here means memmem is never called with an empty needle.
  if (pattern.empty()) return true;
  return memmem(name.data(), name.size(), pattern.data(), pattern.size()) != nullptr;
}

// Generated at configure time from the host package's file list.
constexpr std::string_view kHostPackageFiles[] = {
#include "host_package_files.inc"
};

}  // namespace

bool Finder::matches(std::string_view name) const { return contains(name, pattern_); }

Finders::Finders(std::vector<std::string> patterns) {
  finders_.reserve(patterns.size());
  for (auto& pattern : patterns) finders_.emplace_back(std::move(pattern));
}

bool Finders::check(std::string_view name) const {
  for (const Finder& finder : finders_) {
    if (finder.matches(name)) return true;
  }
  return false;
}

// This replaces any earlier yielding patterns and the everything flag. The plain patterns are left
// as they are.
void Finders::set_yielding(std::vector<std::string> patterns, bool everything) {
  yielding_.clear();
  yielding_.reserve(patterns.size());
  for (auto& pattern : patterns) yielding_.emplace_back(std::move(pattern));
  everything_ = everything;
}

bool Finders::yielding_check(std::string_view name) const {
  // When everything_ is set, yielding_ is not consulted at all.
  if (everything_) return true;
  for (const Finder& finder : yielding_) {
    if (finder.matches(name)) return true;
  }
  return false;
}

bool library_filter(std::string_view name) {
  for (auto pattern : kLibraryPatterns) {
    if (contains(name, pattern)) return true;
  }
  return false;
}

bool frozen_filter(std::string_view name) { return contains(name, kFrozen); }
bool exec_filter(std::string_view name) { return contains(name, kExec); }

// Tries each occurrence of "/vexa/" in turn and does a prefix match of the text after it, so a
// listed entry also matches any longer name that begins with it.
bool vexa_filter(std::string_view name) {
  size_t from = 0;
  while (true) {
    const size_t marker = name.find(kVexaDir, from);
    if (marker == std::string_view::npos) return false;
    const std::string_view rest = name.substr(marker + kVexaDir.size());
    for (auto entry : kHostPackageFiles) {
      if (rest.starts_with(entry)) return true;
    }
    // Go on from the marker's final slash, so ".../vexa/vexa/x" is tested at both markers.
    from = marker + kVexaDir.size() - 1;
  }
}

bool pytest_match_expression(std::string_view name) { return name == kPytestMatchExpression; }
bool attrs_generated_name(std::string_view name) { return name.starts_with(kAttrsGenerated); }
bool attrs_factory_file(std::string_view name) { return name.ends_with(kAttrsFactory); }

// The vector is built once, on first call, and returned by reference, so callers can keep the
// reference.
const std::vector<std::string_view>& host_package_files() {
  static const std::vector<std::string_view> files(std::begin(kHostPackageFiles),
                                                   std::end(kHostPackageFiles));
  return files;
}

// Order decides the verdict. With the everything flag on, "/usr/lib/python3.12/os.py" is kept,
// because the library test never runs. "/p/tests/t.py" still falls to an ignore pattern "/tests/".
FrameVerdict classify_file_name(std::string_view name, const Finders& include, const Finders& ignore) {
  if (include.check(name)) return FrameVerdict::kIncludedByPattern;
  if (include.yielding_check(name)) {
    // A yielding match that survives gets the same verdict as a plain include match.
    return vexa_filter(name) || ignore.check(name) ? FrameVerdict::kExcluded : FrameVerdict::kIncludedByPattern;
  }
  if (library_filter(name) || frozen_filter(name) || vexa_filter(name) || exec_filter(name) ||
      pytest_match_expression(name) || attrs_generated_name(name)) {
    return FrameVerdict::kExcluded;
  }
  // Only names that pass every built-in test reach the ignore list; an empty ignore list leaves
  // them kIncludedByDefault.
  return ignore.check(name) ? FrameVerdict::kExcluded : FrameVerdict::kIncludedByDefault;
}

}  // namespace vexa
