#include "values/unrecorded_value.h"

#include <string>

#include "python/ref.h"
#include "values/leaf_payload.h"

namespace vexa {
namespace {

constexpr Py_ssize_t kMaxCodePoints = 200;

// The first 200 code points of `text` (a str) as UTF-8, lone surrogates
// escaped; false (error cleared) when that fails.
bool append_head(std::string& out, PyObject* text) {
  if (text == nullptr || !PyUnicode_Check(text)) return false;
  py::Ref head = py::Ref::steal(PyUnicode_Substring(text, 0, kMaxCodePoints));
  py::Ref encoded =
      head ? py::Ref::steal(PyUnicode_AsEncodedString(head.get(), "utf-8", "backslashreplace")) : py::Ref();
  if (!encoded) {
    PyErr_Clear();
    return false;
  }
  out.append(PyBytes_AS_STRING(encoded.get()), size_t(PyBytes_GET_SIZE(encoded.get())));
  return true;
}

void append_type_name(std::string& out, PyTypeObject* type) {
  py::Ref name = py::Ref::steal(PyType_GetQualName(type));
  if (!append_head(out, name.get())) out += "object";
}

}  // namespace

void write_unrecorded_value(msgpack::Bytes& out, PyObject* value, PyObject* error) {
  py::Ref saved = py::Ref::steal(PyErr_GetRaisedException());
  std::string text;
  append_type_name(text, Py_TYPE(value));
  text += " could not be recorded: ";
  append_type_name(text, Py_TYPE(error));
  // The exception's own text may run user code (a custom __str__); a
  // failure there only shortens the marker.
  py::Ref message = py::Ref::steal(PyObject_Str(error));
  if (message && PyUnicode_Check(message.get()) && PyUnicode_GET_LENGTH(message.get()) > 0) {
    std::string head;
    if (append_head(head, message.get())) text += ": " + head;
  }
  PyErr_Clear();
  msgpack::write_ext_header(out, ext_code::kUnrecorded, uint32_t(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  PyErr_SetRaisedException(saved.release());
}

}  // namespace vexa
