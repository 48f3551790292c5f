/*
 * Checks classify_file_name's verdicts against tables of names for each route through it. The
 * routes are built-ins only, plain include, yielding include and ignore lists. Finder edge cases
 * are checked too, as is the order of the generated host package list.
 */
#include "core/selection/finders.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(Finders, ClassifiesFileNames) {
  // A default Finders has no patterns, so only the built-in tests can exclude a name here.
  const Finders none;
  struct Case {
    const char* name;
    FrameVerdict verdict;
  } cases[] = {
      {"/usr/lib/python3.12/json/__init__.py", FrameVerdict::kExcluded},
      {"/usr/lib64/python3.12/os.py", FrameVerdict::kExcluded},
      {"/venv/lib/python3.12/site-packages/requests/api.py", FrameVerdict::kExcluded},
      {"/opt/x/site-packages/y.py", FrameVerdict::kExcluded},
      {"/home/u/proj/lib/pythonic/app.py", FrameVerdict::kExcluded},  // plain substring test
      {"<frozen importlib._bootstrap>", FrameVerdict::kExcluded},
      {"<string>", FrameVerdict::kExcluded},
      {"prefix<string>suffix", FrameVerdict::kExcluded},
      {"/home/u/src/vexa/__init__.py", FrameVerdict::kExcluded},
      {"/home/u/src/vexa/db.py", FrameVerdict::kExcluded},
      {"/home/u/src/vexa/myapp.py", FrameVerdict::kIncludedByDefault},
      {"/home/u/vexa/vexa/__init__.py", FrameVerdict::kExcluded},  // second marker
      {"/home/u/vexa/app/__init__.py", FrameVerdict::kIncludedByDefault},
      {"<pytest match expression>", FrameVerdict::kExcluded},
      {"<pytest match expression>x", FrameVerdict::kIncludedByDefault},
      {"<attrs generated init x.A>", FrameVerdict::kExcluded},
      {"<attrs generated eq a.B>", FrameVerdict::kExcluded},  // 25 bytes: the attrs test still applies
      {"<attrs generate", FrameVerdict::kIncludedByDefault},
      {"/home/u/proj/app.py", FrameVerdict::kIncludedByDefault},
      {"", FrameVerdict::kIncludedByDefault},  // the caller still runs the attrs caller test
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_file_name(c.name, none, none), c.verdict) << c.name;
  }
}

TEST(Finders, IncludeAndIgnorePatterns) {
  const Finders django({"site-packages/django/"});
  // An empty pattern matches every name, so this list excludes whatever reaches the ignore check.
  const Finders ignore_all({""});
  const Finders ignore_tests({"/tests/"});
  const char* django_file = "/venv/lib/python3.12/site-packages/django/db/models.py";
  EXPECT_EQ(classify_file_name(django_file, django, Finders()), FrameVerdict::kIncludedByPattern);
  // The plain include match returns before the ignore list is consulted, so ignore_all cannot drop
  // the django file.
  EXPECT_EQ(classify_file_name(django_file, django, ignore_all), FrameVerdict::kIncludedByPattern);
  EXPECT_EQ(classify_file_name("/p/tests/t.py", Finders(), ignore_tests), FrameVerdict::kExcluded);
  // No include or built-in test fires for /p/app.py, so it reaches the ignore list, and the empty
  // pattern drops it.
  EXPECT_EQ(classify_file_name("/p/app.py", Finders(), ignore_all), FrameVerdict::kExcluded);
  // An empty plain include pattern beats the library test, because the include list is checked
  // first.
  EXPECT_EQ(classify_file_name("/usr/lib/python3.12/os.py", Finders({""}), Finders()),
            FrameVerdict::kIncludedByPattern);
}

TEST(Finders, YieldingPatternsGiveWayToTheIgnoreList) {
  Finders all;
  // No yielding patterns, but everything is set, so every name takes the yielding path.
  all.set_yielding({}, true);
  Finders black({"site-packages/django/"});
  // click matches neither the plain django pattern nor the yielding patterns, so the library test
  // excludes it.
  black.set_yielding({"/site-packages/black/", "/site-packages/blib2to3/"}, false);
  // This list hits both ways out of the yielding path: "/tests/" drops /p/tests/t.py under all,
  // and "/black/linegen.py" drops one black file under black.
  const Finders ignore({"/tests/", "/black/linegen.py"});
  struct Case {
    const char* name;
    const Finders& include;
    FrameVerdict verdict;
  };
  const Case cases[] = {
      {"/usr/lib/python3.12/json/__init__.py", all, FrameVerdict::kIncludedByPattern},
      {"/venv/lib/python3.12/site-packages/black/trans.py", all, FrameVerdict::kIncludedByPattern},
      {"<frozen importlib._bootstrap>", all, FrameVerdict::kIncludedByPattern},
      {"<string>", all, FrameVerdict::kIncludedByPattern},
      {"<attrs generated init a.B>", all, FrameVerdict::kIncludedByPattern},
      {"/p/app.py", all, FrameVerdict::kIncludedByPattern},
      {"/venv/lib/python3.12/site-packages/vexa/__init__.py", all, FrameVerdict::kExcluded},
      {"/p/tests/t.py", all, FrameVerdict::kExcluded},
      {"/venv/lib/python3.12/site-packages/black/trans.py", black, FrameVerdict::kIncludedByPattern},
      {"/venv/lib/python3.12/site-packages/blib2to3/pytree.py", black, FrameVerdict::kIncludedByPattern},
      {"/venv/lib/python3.12/site-packages/black/linegen.py", black, FrameVerdict::kExcluded},
      {"/venv/lib/python3.12/site-packages/click/core.py", black, FrameVerdict::kExcluded},
      {"/p/app.py", black, FrameVerdict::kIncludedByDefault},
      // A plain include pattern still wins over the ignore list.
      {"/venv/lib/python3.12/site-packages/django/tests/t.py", black, FrameVerdict::kIncludedByPattern},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_file_name(c.name, c.include, ignore), c.verdict) << c.name;
  }
  // empty() counts everything_, so a Finders with no patterns but the flag set is not empty and
  // differs from a default one.
  EXPECT_FALSE(all.empty());
  EXPECT_NE(all, Finders());
  // The defaulted operator== also compares yielding_, so adding yielding patterns makes otherwise
  // equal lists unequal.
  EXPECT_NE(black, Finders({"site-packages/django/"}));
}

TEST(Finders, PatternEdgeCases) {
  EXPECT_TRUE(Finder("").matches(""));
  EXPECT_FALSE(Finder("abc").matches("ab"));
  EXPECT_TRUE(Finder("abc").matches("abc"));
  // Matching compares bytes exactly, so case differences defeat it.
  EXPECT_FALSE(Finder("ABC").matches("abc"));
  EXPECT_TRUE(attrs_factory_file("/v/lib/attr/_make.py"));
  // The test is ends_with, so a trailing "c" defeats it.
  EXPECT_FALSE(attrs_factory_file("attr/_make.pyc"));
}

TEST(Finders, HostPackageListIsPresent) {
  const auto& files = host_package_files();
  ASSERT_FALSE(files.empty());
  // The generated list keeps its file order, with __init__.py first.
  EXPECT_EQ(files.front(), "__init__.py");
}

}  // namespace
}  // namespace vexa
