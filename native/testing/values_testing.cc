// Test access to the value encoder's internals.
#include <Python.h>

#include "python/errors.h"
#include "python/ref.h"
#include "testing/registry.h"
#include "values/encoder.h"
#include "values/repr_guard.h"
#include "values/serializer_state.h"
#include "values/type_ladder.h"

namespace vexa::testing {
namespace {

// Leaves `out` untouched (no cap) when the argument was omitted or is None. Otherwise it stores
// the value as an unsigned 64-bit cap, or returns false with the Python exception set, for example
// for a negative number or a non-int.
bool optional_cap(PyObject* object, std::optional<uint64_t>& out) {
  if (object == nullptr || object == Py_None) return true;
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  // PyLong_AsUnsignedLongLong returns the all-ones value both on error and for a real 2**64-1, so
  // only PyErr_Occurred tells them apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = uint64_t(value);
  return true;
}

// Copies the encoder's bytes into a new bytes object; returns null with an exception set on
// failure.
PyObject* bytes_of(const msgpack::Bytes& out) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                   Py_ssize_t(out.size()));
}

// encode_many(values, prefix=b"", max_bytes=None, lightweight=False)
//   -> (buffer, [truncated flags], fallback_used, error or None)
// Encodes each value in turn with one encoder into a buffer that starts with
// `prefix`; stops at the first error and returns it instead of raising.
PyObject* encode_many(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::entry_point([&]() -> PyObject* {
    static const char* kNames[] = {"values", "prefix", "max_bytes", "lightweight", nullptr};
    PyObject* values;
    const char* prefix = "";
    Py_ssize_t prefix_size = 0;
    PyObject* cap_object = nullptr;
    int lightweight = 0;
    // "O!" requires `values` to be exactly a list or a subclass, "y#" takes `prefix` as a
    // bytes-like buffer with its length, and "p" turns `lightweight` into 0 or 1 by truthiness.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|y#Op", const_cast<char**>(kNames),
                                     &PyList_Type, &values, &prefix, &prefix_size, &cap_object,
                                     &lightweight)) {
      return nullptr;
    }
    std::optional<uint64_t> cap;
    if (!optional_cap(cap_object, cap)) return nullptr;
    auto state = SerializerState::get();
    if (!state) return nullptr;
    // One encoder serves every value, so `fallback_used` below covers the whole run, and the
    // lightweight flag and cap apply to each value separately.
    NativeMsgpackEncoder encoder(*state, lightweight != 0, cap);
    // Each value is appended after the prefix bytes. A 3-byte prefix stays as the first 3 bytes of
    // the returned buffer.
    msgpack::Bytes out(prefix, prefix + prefix_size);
    py::Ref flags = py::Ref::steal(PyList_New(0));
    if (!flags) return nullptr;
    py::Ref error = py::Ref::none();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
      auto encoded = encoder.encode_value(PyList_GET_ITEM(values, i), out);
      if (!encoded) {
        // The error is raised into the interpreter's indicator and immediately taken back as an
        // exception object. It is returned as the fourth item rather than raised, and the flags
        // list then holds fewer entries than `values`.
        std::move(encoded.error()).into_pyerr();
        error = py::Ref::steal(PyErr_GetRaisedException());
        break;
      }
      // One flag per successfully encoded value, True when `encode_value` reported truncation.
      if (PyList_Append(flags.get(), *encoded ? Py_True : Py_False) < 0) return nullptr;
    }
    // The buffer is returned even after an error and holds whatever was written before it.
    py::Ref buffer = py::Ref::steal(bytes_of(out));
    if (!buffer) return nullptr;
    return Py_BuildValue("(OOOO)", buffer.get(), flags.get(),
                         encoder.fallback_used() ? Py_True : Py_False, error.get());
  });
}

// dump_capped(value, max_bytes, lightweight=False) -> bytes
PyObject* dump_capped(PyObject*, PyObject* args, PyObject* kwargs) {
  // `max_bytes` must be passed but may be None, meaning no cap; the work is done by
  // `SerializerState::dump_msgpack_capped`.
  return py::entry_point([&]() -> PyObject* {
    static const char* kNames[] = {"value", "max_bytes", "lightweight", nullptr};
    PyObject* value;
    PyObject* cap_object;
    int lightweight = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p", const_cast<char**>(kNames), &value,
                                     &cap_object, &lightweight)) {
      return nullptr;
    }
    std::optional<uint64_t> cap;
    if (!optional_cap(cap_object, cap)) return nullptr;
    auto state = SerializerState::get();
    if (!state) return nullptr;
    auto out = state->dump_msgpack_capped(value, lightweight != 0, cap);
    if (!out) return nullptr;
    return bytes_of(*out);
  });
}

// encoder_repr(value) -> (text, written natively without a Python str)
PyObject* encoder_repr(PyObject*, PyObject* value) {
  // The encoder's repr either hands back a str object (reported with False) or a range in its own
  // scratch text (reported with True). The range is decoded strictly as UTF-8 into a new str while
  // the encoder is still alive, because the view points into it.
  return py::entry_point([&]() -> PyObject* {
    auto state = SerializerState::get();
    if (!state) return nullptr;
    NativeMsgpackEncoder encoder(*state, false, std::nullopt);
    ReprText text;
    if (!encoder.repr_of(value, text)) return nullptr;
    if (!text.is_range()) return Py_BuildValue("(OO)", text.str.get(), Py_False);
    const std::string_view scratch = encoder.repr_scratch(text);
    py::Ref str = py::Ref::steal(
        PyUnicode_DecodeUTF8(scratch.data(), Py_ssize_t(scratch.size()), "strict"));
    if (!str) return nullptr;
    return Py_BuildValue("(OO)", str.get(), Py_True);
  });
}

// globals_generation() -> how often the serializer module dict has changed
PyObject* globals_generation(PyObject*, PyObject*) {
  auto state = SerializerState::get();
  if (!state) return nullptr;
  // Returns None while the state reports that the globals are not watched; otherwise it returns
  // the current value of the shared atomic counter.
  if (!state->globals_watched) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(type_ladder::GLOBALS_GENERATION.load());
}

// pointer_format() -> (uppercase, minimum digits) or None
PyObject* pointer_format(PyObject*, PyObject*) {
  auto state = SerializerState::get();
  if (!state) return nullptr;
  const auto& pointer = state->builtin_reprs.pointer;
  if (!pointer) Py_RETURN_NONE;
  // Index 10 of the digit table is the glyph for the value ten, so 'A' identifies the uppercase
  // table.
  return Py_BuildValue("(Oi)", pointer->digits[10] == 'A' ? Py_True : Py_False,
                       int(pointer->min_digits));
}

// Stores a three-argument keyword function in PyMethodDef's PyCFunction slot. The cast goes
// through a generic function-pointer type to avoid incompatible-cast warnings, and METH_KEYWORDS
// in the table makes the interpreter call it with three arguments.
#define VEXA_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// set_repr_time_budget(seconds) -> the previous budget in seconds
PyObject* set_repr_time_budget(PyObject*, PyObject* seconds) {
  // Accepts any object PyFloat_AsDouble accepts; -1.0 plus a pending exception means the
  // conversion failed.
  const double value = PyFloat_AsDouble(seconds);
  if (value == -1.0 && PyErr_Occurred()) return nullptr;
  const double previous = std::chrono::duration<double>(repr_guard::repr_time_budget()).count();
  // duration_cast truncates toward zero, so 1.5e-9 seconds becomes a budget of 1 ns.
  repr_guard::set_repr_time_budget(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value)));
  return PyFloat_FromDouble(previous);
}

// Null-terminated method table; each entry's flag must match the calling convention of its
// function.
PyMethodDef kMethods[] = {
    {"set_repr_time_budget", set_repr_time_budget, METH_O, nullptr},
    {"encode_many", VEXA_KW(encode_many), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"dump_capped", VEXA_KW(dump_capped), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"encoder_repr", encoder_repr, METH_O, nullptr},
    {"globals_generation", globals_generation, METH_NOARGS, nullptr},
    {"pointer_format", pointer_format, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A namespace-scope object, so static initialization hands kMethods to TestingFunctions.
TestingFunctions registration(kMethods);

}  // namespace
}  // namespace vexa::testing
