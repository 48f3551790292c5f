/*
 * Turns the "flush_subtree_mb" configuration entry into an optional byte count, and derives from
 * it the lower byte count at which sub-tree tracking arms. Invalid input returns false with
 * ValueError set.
 */
#include "flush/threshold.h"

#include <algorithm>
#include <cmath>

#include "python/compat.h"
#include "python/ref.h"

namespace vexa {

bool resolve_flush_subtree_bytes(PyObject* config_dict, std::optional<uint64_t>& out) {
  PyObject* found = nullptr;
  const int status = py::compat::dict_get_item_string_ref(config_dict, "flush_subtree_mb", &found);
  if (status < 0) return false;
  if (status == 0) {
    out = kDefaultFlushSubtreeBytes;
    return true;
  }
  const py::Ref value = py::Ref::steal(found);
  if (value.get() == Py_None || value.get() == Py_False) {
    out.reset();
    return true;
  }
  // bool is an int subclass, so True must be caught here, before PyFloat_AsDouble would read it as
  // 1.0.
  if (value.get() == Py_True) {
    PyErr_SetString(PyExc_ValueError,
                    "flush_subtree_mb = true is not valid; use false to disable or a "
                    "non-negative number to set the threshold");
    return false;
  }
  const double megabytes = PyFloat_AsDouble(value.get());
  if ((megabytes == -1.0 && PyErr_Occurred()) || std::isnan(megabytes) ||
      std::isinf(megabytes) || megabytes < 0.0) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "flush_subtree_mb must be a non-negative number or false");
    return false;
  }
  const double bytes = megabytes * 1048576.0;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (bytes > kTwoTo64) {
    PyErr_SetString(PyExc_ValueError, "flush_subtree_mb is too large for this platform");
    return false;
  }
  // A product of exactly 2^64 has no uint64_t value, so it saturates to UINT64_MAX instead of
  // being cast.
  out = bytes >= kTwoTo64 ? UINT64_MAX : static_cast<uint64_t>(bytes);
  return true;
}

uint64_t flush_arming_threshold(std::optional<uint64_t> flush_subtree_bytes) {
  if (!flush_subtree_bytes || *flush_subtree_bytes < 1048576) return 0;
  const uint64_t threshold = *flush_subtree_bytes;
  // For the 500 MiB default, 500/8 = 62.5 MiB is below 64 MiB, so the margin is 64 MiB and arming
  // starts at 436 MiB. A 32 MiB threshold is below its margin and gives 0.
  const uint64_t margin = std::max<uint64_t>(threshold / 8, 67108864);
  return threshold > margin ? threshold - margin : 0;
}

}  // namespace vexa
