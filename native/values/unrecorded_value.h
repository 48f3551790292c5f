// The marker written in place of a value that could not be encoded at all
// (a dead weak proxy, an object whose attribute access raises, nesting too
// deep even for the careful retry): EXT 13 with the UTF-8 text
//   <type qualname> " could not be recorded: " <error type> [": " <error text>]
// so that the record still exists and the reader learns why the value is
// missing. Both names and the error text are cut at 200 code points.
//
// Needs the interpreter lock. Never fails and never leaves an exception set.
#pragma once

#include <Python.h>

#include "core/msgpack/writer.h"

namespace vexa {

void write_unrecorded_value(msgpack::Bytes& out, PyObject* value, PyObject* error);

}  // namespace vexa
