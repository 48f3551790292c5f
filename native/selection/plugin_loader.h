// Loading the plugin table from the host package's catalogue.
//
// `vexa.plugins.load_plugin_data(config)` returns a list of plugin data
// entries (dicts); each becomes one `PluginProcessor` per code name of its
// "co_names", appended to that name's list in the order of the entries.
// Required keys: "co_names", "path_fragment", "call_type", "return_type";
// optional: "unwind_type", "resume_type", "yield_type", "throw_type",
// "subtype", "events", "call", "process", "build_context".
//
// Contract: needs the interpreter lock; runs the host's Python code
// ("load_plugin_data" and each entry's "build_context"). An ordinary error
// (a missing key, a value of the wrong type, an exception of the host's
// callables) is returned as nothing with the Python exception set. The host
// module missing, or `load_plugin_data` missing, raising or not returning a
// list, is a failed internal invariant (InvariantError).
#pragma once

#include <Python.h>

#include <optional>

#include "selection/plugin_processor.h"

namespace vexa {

std::optional<PluginTable> load_plugins(PyObject* config_dict);

}  // namespace vexa
