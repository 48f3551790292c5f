// Thread keys: the text that tells Python threads apart in stores, thread
// tables and thread records. "native_<native_id>" when the thread object
// has a native id, else "ident_<ident>", else "no_thread_id".
//
// Needs the interpreter lock. Failures return false with an exception set.
#pragma once

#include <Python.h>

#include <string>

namespace vexa {

bool get_thread_id(PyObject* thread, std::string& out);

}  // namespace vexa
