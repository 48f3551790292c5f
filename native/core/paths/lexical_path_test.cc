/*
 * Table tests for the lexical path functions. They cover normalising ".", "..", doubled and
 * trailing separators and the root, and paths relative to a base. They also cover replacing
 * invalid UTF-8 and comparing components; inputs without separators, such as "<string>", come back
 * unchanged.
 */
#include "core/paths/lexical_path.h"

#include <gtest/gtest.h>

namespace vexa::paths {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(LexicalNormalize, Table) {
  // In "a/../../b" the first ".." cancels "a" and the second is kept because the path is relative,
  // giving "../b".
  const Case cases[] = {
      {"a/./b/../c", "a/c"},
      {"/../x", "/x"},
      {"/x/../../y", "/y"},
      {"a/../../b", "../b"},
      {"../../x", "../../x"},
      {"../a/../..", "../.."},
      {"a/..", "."},
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/b/../../..", ".."},
      {"<string>", "<string>"},
      {"/a/./b/.", "/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lexical_normalize(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(RelativePath, Table) {
  struct RelCase {
    const char* path;
    const char* base;
    const char* expected;
  };
  // Base paths are normalised as well, so a trailing '/' or a "./" in base changes nothing.
  const RelCase cases[] = {
      {"/home/u/p/app.py", "/home/u/p", "app.py"},
      {"/home/u/p/pkg/mod.py", "/home/u/p", "pkg/mod.py"},
      {"/home/u/p", "/home/u/p", "."},
      {"/home/u/p/", "/home/u/p/", "."},
      {"/usr/lib/x.py", "/home/u/p", "../../../usr/lib/x.py"},
      {"/home/u/other/x.py", "/home/u/p", "../other/x.py"},
      {"/home/u", "/home/u/p", ".."},
      {"/", "/home/u/p", "../../.."},
      {"/x.py", "/", "x.py"},
      {"/home/u/p/../q/x.py", "/home/u/p", "../q/x.py"},
      {"/x/../../y", "/", "y"},
      {"/home/u/p/a/../../p/b.py", "/home/u/./p/", "b.py"},
      {"/home/u/pp/x.py", "/home/u/p", "../pp/x.py"},  // components, not prefixes
      {"a/../../b", "/home/u/p", "../b"},               // relative: only normalised
      {"", "/home/u/p", "."},
      {"<string>", "/home/u/p", "<string>"},
      {"./x.py", "/home/u/p", "x.py"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_path(c.path, c.base), c.expected) << c.path << " from " << c.base;
  }
}

TEST(RelativePath, InvalidUtf8BecomesReplacementCharacter) {
  // The byte E9 starts a three-byte sequence but is followed by '.', so it alone becomes U+FFFD.
  // In the second case the valid two-byte sequence before it is kept.
  EXPECT_EQ(relative_path("/w/caf\xE9.py", "/w"), "caf\xEF\xBF\xBD.py");
  EXPECT_EQ(relative_path("/w/\xC3\xA9t\xE9/a.py", "/w"), "\xC3\xA9t\xEF\xBF\xBD/a.py");
}

TEST(Utf8Lossy, MaximalSubpartsAreReplacedOnce) {
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                  // a valid 3-byte sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // a valid 4-byte sequence
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                    // truncated sequence: one U+FFFD
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // invalid leads: one each
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                  // truncated at the end
  };
  // ED followed by A0 fails the second-byte range, so each of that sequence's three bytes is
  // replaced separately. The truncated but valid prefix F0 9F 98 is replaced only once.
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
}

TEST(PathComponentEq, KindAndBytes) {
  // Root, normal "x", parent, normal "y". "x" and "y" differ by bytes, and a normal component
  // spelled ".." differs from the parent by kind.
  const auto a = split_components("/x/../y");
  ASSERT_EQ(a.size(), 4u);
  EXPECT_TRUE(path_component_eq(a[0], {PathComponent::Kind::kRoot, "/"}));
  EXPECT_TRUE(path_component_eq(a[2], {PathComponent::Kind::kParent, ".."}));
  EXPECT_FALSE(path_component_eq(a[1], a[3]));
  EXPECT_FALSE(path_component_eq({PathComponent::Kind::kNormal, ".."}, a[2]));
}

}  // namespace
}  // namespace vexa::paths
