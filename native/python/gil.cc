/*
 * Supplies the core's blocking hooks. The release hook gives up the interpreter lock only when
 * this thread holds it, and returns the thread state as a token. The restore hook reattaches only
 * a non-null token.
 */
#include "python/gil.h"

#include "core/container/blocking_region.h"

namespace vexa::py {
namespace {

void* release_interpreter_lock() {
  if (!Py_IsInitialized() || !holds_interpreter_lock()) return nullptr;
  return PyEval_SaveThread();
}

void restore_interpreter_lock(void* token) {
  if (token != nullptr) PyEval_RestoreThread(static_cast<PyThreadState*>(token));
}

}  // namespace

void install_blocking_hooks() {
  set_blocking_hooks({release_interpreter_lock, restore_interpreter_lock});
}

}  // namespace vexa::py
