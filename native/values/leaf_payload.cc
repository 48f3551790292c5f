/*
 * Builds leaf payloads from str or bytes objects and offers small text and lookup helpers. Text
 * goes through `text_payload`: an exact str with a UTF-8 form lends its own buffer, and anything
 * else is encoded and handed to `bytes_payload`. Each payload keeps its owning object in `object`,
 * so `data` stays valid as long as the payload does.
 */
#include "values/leaf_payload.h"

#include "python/compat.h"
#include "values/serializer_state.h"

namespace vexa {
namespace {

bool encoded_payload(const py::Ref& x, const char* errors, int8_t code, LeafPayload& out) {
  // With no `errors` the encode is strict. If the result is not bytes, `bytes_payload` raises
  // TypeError.
  py::Ref encoded = py::Ref::steal(
      errors == nullptr ? PyObject_CallMethod(x.get(), "encode", "s", "utf-8")
                        : PyObject_CallMethod(x.get(), "encode", "ss", "utf-8", errors));
  if (!encoded) return false;
  return bytes_payload(std::move(encoded), code, out);
}

bool text_payload(py::Ref x, const char* errors, int8_t code, LeafPayload& out) {
  if (PyUnicode_CheckExact(x.get())) {
    Py_ssize_t size = 0;
    // The buffer belongs to the str, which is why `x` moves into `out.object`. This fails for a
    // str with lone surrogates.
    const char* data = PyUnicode_AsUTF8AndSize(x.get(), &size);
    if (data != nullptr) {
      out = LeafPayload();
      out.code = code;
      out.data = data;
      out.size = size_t(size);
      out.object = std::move(x);
      return true;
    }
    // Clears the UTF-8 failure so that only the encode fallback's outcome is reported.
    PyErr_Clear();
  }
  return encoded_payload(x, errors, code, out);
}

}  // namespace

bool utf8_payload(py::Ref x, int8_t code, LeafPayload& out) {
  return text_payload(std::move(x), nullptr, code, out);
}

bool escaped_utf8_payload(py::Ref x, int8_t code, LeafPayload& out) {
  return text_payload(std::move(x), "backslashreplace", code, out);
}

bool bytes_payload(py::Ref x, int8_t code, LeafPayload& out) {
  if (!PyBytes_Check(x.get())) {
    PyErr_SetString(PyExc_TypeError, "data must be bytes");
    return false;
  }
  const Py_ssize_t storage = PyBytes_GET_SIZE(x.get());
  Py_ssize_t size = storage;
  // A subclass may report a shorter len(): with storage 10, len 4 gives size 4, while len 12
  // raises ValueError.
  if (!PyBytes_CheckExact(x.get())) {
    size = PyObject_Size(x.get());
    if (size < 0) return false;
    if (size > storage) {
      PyErr_SetString(PyExc_ValueError, "EXT data length exceeds its buffer");
      return false;
    }
  }
  out = LeafPayload();
  out.code = code;
  out.data = PyBytes_AS_STRING(x.get());
  out.size = size_t(size);
  out.object = std::move(x);
  return true;
}

py::Ref format_field(PyObject* x) {
  if (PyUnicode_CheckExact(x)) return py::Ref::borrow(x);
  py::Ref formatted = py::Ref::steal(PyObject_Format(x, nullptr));
  if (formatted && !PyUnicode_Check(formatted.get())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'",
                 Py_TYPE(formatted.get())->tp_name);
    return py::Ref();
  }
  return formatted;
}

py::Ref concat_text(std::initializer_list<PyObject*> pieces) {
  py::Ref result;
  for (PyObject* piece : pieces) {
    if (!result) {
      // The first piece is kept as is, so a single piece comes back unchanged.
      result = py::Ref::borrow(piece);
      continue;
    }
    result = py::Ref::steal(PyUnicode_Concat(result.get(), piece));
    if (!result) return result;
  }
  return result;
}

py::Ref serializer_global(const SerializerState& state, const py::Ref& name) {
  PyObject* value = nullptr;
  const int found = py::compat::dict_get_item_ref(state.serialize_globals.get(), name.get(), &value);
  if (found > 0) return py::Ref::steal(value);
  // A result of 0 means the key is absent. A negative result means the lookup raised, and that
  // error falls through to the null return.
  if (found == 0) {
    PyErr_Format(PyExc_NameError, "name '%S' is not defined", name.get());
    py::Ref error = py::Ref::steal(PyErr_GetRaisedException());
    // Sets `name` on the NameError, matching the interpreter's own. If setting it fails, that
    // failure is raised instead.
    if (error && PyObject_SetAttrString(error.get(), "name", name.get()) < 0) {
      return py::Ref();
    }
    PyErr_SetRaisedException(error.release());
  }
  return py::Ref();
}

}  // namespace vexa
