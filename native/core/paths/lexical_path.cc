/*
 * Splits byte paths into root, parent and normal components, resolves "." and ".." lexically, and
 * joins components back into a string. relative_path compares the normalised components of both
 * paths, and utf8_lossy turns its result into valid UTF-8. Components are string_views into the
 * caller's path, so they must not outlive it.
 */
#include "core/paths/lexical_path.h"

namespace vexa::paths {
namespace {

using Kind = PathComponent::Kind;

// Joins components the way a path buffer does: a root starts the path
// afresh, every other component is appended after a separator.
std::string join(const std::vector<PathComponent>& components) {
  std::string out;
  for (const auto& component : components) {
    // A root clears whatever came before. split_components only ever produces one, at the front.
    if (component.kind == Kind::kRoot) {
      out.assign(1, '/');
      continue;
    }
    // Checking for a '/' at the end keeps the root from being followed by a second separator: root
    // then "a" gives "/a", not "//a".
    if (!out.empty() && out.back() != '/') out += '/';
    out += component.bytes;
  }
  // An empty component list, as from "" or "a/..", joins to ".".
  return out.empty() ? std::string(".") : out;
}

std::vector<PathComponent> normalized_components(std::string_view path) {
  std::vector<PathComponent> result;
  // Once the path is rooted, a ".." with nothing to remove is dropped, because the parent of "/"
  // is "/": "/../x" gives "/x".
  bool rooted = false;
  for (const auto& component : split_components(path)) {
    switch (component.kind) {
      case Kind::kRoot:
        result.push_back(component);
        rooted = true;
        break;
      case Kind::kCurrent:
        break;
      case Kind::kParent:
        // Only a normal component is cancelled. A ".." kept at the start of a relative path stays,
        // so "../.." still climbs two levels.
        if (!result.empty() && result.back().kind == Kind::kNormal) {
          result.pop_back();
        } else if (!rooted) {
          result.push_back(component);
        }
        break;
      case Kind::kNormal:
        result.push_back(component);
        break;
    }
  }
  return result;
}

}  // namespace

std::vector<PathComponent> split_components(std::string_view path) {
  std::vector<PathComponent> components;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    components.push_back({Kind::kRoot, path.substr(0, 1)});
    i = 1;
  }
  while (i < path.size()) {
    // With no further '/', the part runs to the end of the path.
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (part == "..") {
      components.push_back({Kind::kParent, part});
    } else if (!part.empty() && part != ".") {
      components.push_back({Kind::kNormal, part});
    }
    // Skips the separator. Doubled or trailing separators give empty parts, which the check above
    // drops.
    i = end + 1;
  }
  return components;
}

bool path_component_eq(const PathComponent& a, const PathComponent& b) {
  if (a.kind != b.kind) return false;
  // Root and parent components are equal by kind alone, whatever their bytes.
  return a.kind != Kind::kNormal || a.bytes == b.bytes;
}

std::string lexical_normalize(std::string_view path) { return join(normalized_components(path)); }

std::string relative_path(std::string_view path, std::string_view base) {
  const auto target = normalized_components(path);
  // A relative path has no common anchor with base, so it is only normalised and made into valid
  // text.
  if (target.empty() || target.front().kind != Kind::kRoot) return utf8_lossy(join(target));

  const auto from = normalized_components(base);
  // Counts the shared leading components. Comparing whole components, not string prefixes, keeps
  // "/home/u/pp" from matching "/home/u/p".
  size_t common = 0;
  while (common < target.size() && common < from.size() &&
         path_component_eq(target[common], from[common])) {
    ++common;
  }
  std::vector<PathComponent> result;
  // Each remaining normal component of base needs one "..". From /home/u/p to /usr/lib/x.py only
  // the root is shared, giving "../../../usr/lib/x.py".
  for (size_t i = common; i < from.size(); ++i) {
    if (from[i].kind == Kind::kNormal) result.push_back({Kind::kParent, ".."});
  }
  for (size_t i = common; i < target.size(); ++i) result.push_back(target[i]);
  return utf8_lossy(join(result));
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = data[i];
    if (lead < 0x80) {
      out += char(lead);
      ++i;
      continue;
    }
    size_t need = 0;
    // The second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and code points above
    // U+10FFFF (F4). Other lead bytes, such as C0, C1 and F5..FF, fall to the else branch.
    unsigned char low = 0x80, high = 0xBF;  // the valid range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take as many continuation bytes as are valid; a shortfall replaces
    // the valid prefix taken so far with one U+FFFD.
    size_t taken = 1;
    // Stops at the first byte out of range or at the end of input. The offending byte is not
    // consumed, so it is examined again as a lead.
    while (taken <= need && i + taken < size) {
      const unsigned char c = data[i + taken];
      const unsigned char lo = taken == 1 ? low : 0x80;
      const unsigned char hi = taken == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
      ++taken;
    }
    if (taken == need + 1) {
      out.append(bytes.substr(i, taken));
    } else {
      out += kReplacement;
    }
    // Skips the whole valid prefix, which was replaced by one U+FFFD: E2 82 'x' gives one
    // replacement followed by 'x'.
    i += taken;
  }
  return out;
}

}  // namespace vexa::paths
