// Substring finders and the built-in file-name tests that keep library code,
// frozen modules, exec'd source, the host package's own modules and
// generated code out of traces.
//
// Names are UTF-8 bytes compared exactly (case-sensitive, no wildcards, no
// path normalisation; POSIX separators only). Thread safety: a `Finders` is
// immutable after construction and may be read from any thread; the
// built-in tests use process-wide constants.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// One pattern, matched anywhere in a name. The empty pattern matches every
// name; a pattern longer than the name never matches.
class Finder {
 public:
  explicit Finder(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view name) const;
  const std::string& pattern() const { return pattern_; }
  bool operator==(const Finder& other) const = default;

 private:
  std::string pattern_;
};

// An ordered list of finders: `check` is true when any of them matches.
//
// An include list has a second kind of pattern too, for the code a user
// names with `vexa run --include` (and for every name, with `--all`): such
// code is recorded unless an ignore pattern (`--exclude`) or the host
// package test leaves it out, while the plain include patterns win over
// both.
class Finders {
 public:
  Finders() = default;
  explicit Finders(std::vector<std::string> patterns);
  bool check(std::string_view name) const;
  size_t size() const { return finders_.size(); }
  bool empty() const { return finders_.empty() && yielding_.empty() && !everything_; }

  // Patterns that yield to the ignore list; `everything` stands for every name.
  void set_yielding(std::vector<std::string> patterns, bool everything);
  bool yielding_check(std::string_view name) const;
  bool operator==(const Finders& other) const = default;

 private:
  std::vector<Finder> finders_;
  std::vector<Finder> yielding_;
  bool everything_ = false;
};

// "lib/python", "lib64/python" or "/site-packages/" occurs in the name.
bool library_filter(std::string_view name);
// "<frozen " occurs in the name.
bool frozen_filter(std::string_view name);
// "<string>" occurs in the name.
bool exec_filter(std::string_view name);
// The name is a file of the host package: after some "/vexa/" marker comes
// one of the package's own files or subdirectories.
bool vexa_filter(std::string_view name);
// The name is exactly "<pytest match expression>".
bool pytest_match_expression(std::string_view name);
// The name starts with "<attrs generated".
bool attrs_generated_name(std::string_view name);
// A caller's file name marks attrs' code factory ("attr/_make.py" at its end).
bool attrs_factory_file(std::string_view name);

// The host package's own files and subdirectories, in order.
const std::vector<std::string_view>& host_package_files();

// How a tracer classifies a code object's file name.
enum class FrameVerdict {
  kIncludedByPattern,  // an include pattern matched
  kExcluded,
  kIncludedByDefault,  // user code; an empty name still needs the attrs caller test
};

// Every test that needs no interpreter, in the tracers' order: include list,
// library, frozen, host package, exec'd source, pytest and attrs names,
// ignore list. A name that only the include list's yielding patterns match
// goes through the host package test and the ignore list alone.
FrameVerdict classify_file_name(std::string_view name, const Finders& include, const Finders& ignore);

}  // namespace vexa
