#include "python/ref.h"

#include "python/gil.h"

namespace vexa::py {

void Ref::release_deferred() {
  PyObject* object = std::exchange(object_, nullptr);
  if (object == nullptr) return;
  if (holds_interpreter_lock()) {
    Py_DECREF(object);
    return;
  }
  // A thread without the lock may take it only while the interpreter runs;
  // after finalisation the object is leaked rather than touched.
  if (!Py_IsInitialized()) return;
#if PY_VERSION_HEX >= 0x030D0000
  if (Py_IsFinalizing()) return;
#else
  if (_Py_IsFinalizing()) return;
#endif
  PyGILState_STATE state = PyGILState_Ensure();
  Py_DECREF(object);
  PyGILState_Release(state);
}

}  // namespace vexa::py
