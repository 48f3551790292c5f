// The tracers' frame filters: pattern lists from the configuration and the
// verdict for one code object's file name.
//
// Needs the interpreter lock. Failures return false / -1 with a Python
// exception set; reading frame attributes that every frame has is an
// internal invariant (InvariantError).
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "core/selection/finders.h"

namespace vexa {

// The patterns under `key` ("include_frames" or "ignore_frames") of the
// configuration's "filters" entry (null when absent). A missing entry or key,
// or a filters value that cannot be subscripted, gives an empty list; a value
// that is not a sequence of strings (a plain string included) fails with
// TypeError.
std::optional<Finders> load_filters(PyObject* filters, const char* key);

// Adds to `include` the configuration's "filters" → "include_paths" (the
// paths of the code `vexa run --include` names, resolved by the host) and
// "all" (every name), which yield to the ignore list. Absent entries add
// nothing; "include_paths" that is not a list of strings, or "all" that is
// not a bool, fails with TypeError.
[[nodiscard]] bool load_yielding_filters(PyObject* filters, Finders& include);

// The monitor's verdict for a code object's file name: 1 include, 0 exclude,
// -1 with an exception set (only when `sys` cannot be imported).
int include_frame(std::string_view name, const Finders& include, const Finders& ignore);

// Code generated without a file name is attrs' when the calling frame (or,
// if that has no file name either, the one above it) is attrs' factory.
// 1 / 0, or -1 with an exception set.
int attrs_filter_monitoring(std::string_view name);

// The profiler's form of the same test, walking `frame`'s callers.
bool attrs_filter(std::string_view name, PyObject* frame);

// frame.f_code.co_filename as UTF-8.
std::string frame_filename(PyObject* frame);

}  // namespace vexa
