// Lexical path arithmetic on raw byte paths (POSIX separators): component
// splitting, normalisation without touching the file system, and paths
// relative to a base directory.
//
// Pure functions on values; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexa::paths {

struct PathComponent {
  enum class Kind : unsigned char { kRoot, kCurrent, kParent, kNormal };
  Kind kind = Kind::kNormal;
  std::string_view bytes;  // the component's bytes; "/" for the root
};

// The components of `path`: a leading "/" gives a root component; repeated
// separators, a trailing separator and "." components are dropped.
std::vector<PathComponent> split_components(std::string_view path);

// Same kind and, for normal components, the same bytes.
bool path_component_eq(const PathComponent& a, const PathComponent& b);

// Resolves "." and ".." lexically: ".." removes the preceding normal
// component, is dropped at the root and kept at the start of a relative
// path. Symbolic links are not resolved. An empty result is ".".
std::string lexical_normalize(std::string_view path);

// `path` relative to the directory `base`, with as many ".." as needed for a
// path outside it; a relative `path` is only normalised. The result is text:
// invalid UTF-8 sequences become U+FFFD.
std::string relative_path(std::string_view path, std::string_view base);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (one
// replacement per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace vexa::paths
