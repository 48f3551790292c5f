// Module functions of the value encoder.
#include <Python.h>

#include <vector>

#include "module/functions.h"
#include "python/args.h"
#include "python/errors.h"
#include "values/encoder.h"
#include "values/native_encodes.h"
#include "values/serializer_state.h"

namespace vexa::module_functions {

// Takes no arguments and reports whether the NATIVE_ENCODES counter is nonzero; an encode raises
// that counter in set_profiler_flag and lowers it in reset_profiler_flag, so this is True while
// Python code runs on behalf of an encode.
PyObject* native_encode_in_progress(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"_native_encode_in_progress", {}, 0};
  if (!py::parse_args(kSpec, args, nargs, kwnames, {})) return nullptr;
  return PyBool_FromLong(NATIVE_ENCODES != 0);
}

PyObject* native_dump_msgpack(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return py::entry_point([&]() -> PyObject* {
    // value is positional-or-keyword; lightweight_repr may be left out, which leaves parsed[1]
    // null and lightweight false.
    static constexpr py::ArgSpec kSpec{"_native_dump_msgpack", {"value", "lightweight_repr"}, 1};
    PyObject* parsed[2];
    if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
    bool lightweight = false;
    if (parsed[1] != nullptr && !py::arg_bool(kSpec, "lightweight_repr", parsed[1], lightweight)) {
      return nullptr;
    }
    // A null state ends the call with nullptr, passing up whatever error get() left set.
    const std::shared_ptr<const SerializerState> state = SerializerState::get();
    if (!state) return nullptr;
    // The third argument is left empty (std::nullopt).
    NativeMsgpackEncoder encoder(*state, lightweight, std::nullopt);
    msgpack::Bytes out;
    // Success yields a bool: false for a normal encoding, true when out holds the truncation
    // marker in place of the value; both cases return the bytes in out.
    auto encoded = encoder.encode_value(parsed[0], out);
    if (!encoded) {
      std::move(encoded.error()).into_pyerr();
      return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                     Py_ssize_t(out.size()));
  });
}

// Counts exact lists and dicts reached from value through list items and dict values (dict keys
// are never visited), stopping once the count reaches limit. There is no visited set, so a
// container reached twice counts twice, and a cycle ends only through the limit. Example: [[], {}]
// with limit 10 gives 3; with limit 2 the root counts 1, the next pop counts 2 and the walk stops
// at 2.
PyObject* count_plain_containers(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return py::entry_point([&]() -> PyObject* {
    static constexpr py::ArgSpec kSpec{"_count_plain_containers", {"value", "limit"}, 2};
    PyObject* parsed[2];
    if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
    // A negative int or one above 64 bits makes PyLong_AsUnsignedLongLong return -1 with an error;
    // that error, like a non-int, is replaced by the TypeError below.
    const unsigned long long limit =
        PyLong_Check(parsed[1]) ? PyLong_AsUnsignedLongLong(parsed[1]) : 0;
    if (!PyLong_Check(parsed[1]) ||
        (limit == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError,
                   "_count_plain_containers() argument 'limit' must be an unsigned 64-bit int");
      return nullptr;
    }
    // A limit of 0 is treated as 1, so the root alone is counted.
    const uint64_t target = limit > 0 ? uint64_t(limit) : 1;
    // Borrowed pointers only: no Python code runs during the walk, so
    // nothing reachable can be freed.
    auto is_plain = [](PyObject* object) {
      return PyList_CheckExact(object) || PyDict_CheckExact(object);
    };
    PyObject* value = parsed[0];
    // A value that is not an exact list or dict counts 0, not 1.
    if (!is_plain(value)) return PyLong_FromLong(0);
    // The first 32 pending containers live in this array and the rest spill into overflow; pop
    // mirrors push, so the deepest slots always come from the vector.
    PyObject* inline_stack[32];
    std::vector<PyObject*> overflow;
    size_t depth = 0;
    auto push = [&](PyObject* object) {
      if (depth < std::size(inline_stack)) {
        inline_stack[depth] = object;
      } else {
        overflow.push_back(object);
      }
      ++depth;
    };
    auto pop = [&]() {
      --depth;
      if (depth < std::size(inline_stack)) return inline_stack[depth];
      PyObject* object = overflow.back();
      overflow.pop_back();
      return object;
    };
    uint64_t count = 0;
    push(value);
    while (depth > 0) {
      PyObject* container = pop();
      // The count is raised before the container's children are pushed, so reaching the target
      // stops without scanning that container.
      if (++count >= target) break;
      if (PyList_CheckExact(container)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i) {
          PyObject* item = PyList_GET_ITEM(container, i);
          if (is_plain(item)) push(item);
        }
      } else {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(container, &pos, &key, &item)) {
          if (is_plain(item)) push(item);
        }
      }
    }
    return PyLong_FromUnsignedLongLong(count);
  });
}

}  // namespace vexa::module_functions
