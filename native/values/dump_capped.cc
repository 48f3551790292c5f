// SerializerState::dump_msgpack_capped: plugin data under the byte cap.
#include <array>
#include <string_view>

#include "values/encoder.h"

namespace vexa {
namespace {

// Keys whose values identify a record; they are never truncated.
bool is_identifying_key(PyObject* key) {
  static constexpr std::array<std::string_view, 9> kKeys = {
      "path", "type", "event", "co_name", "subtype", "qualname", "frame_id", "timestamp",
      "user_code_call_site"};
  if (!PyUnicode_CheckExact(key)) return false;
  for (std::string_view name : kKeys) {
    if (PyUnicode_CompareWithASCIIString(key, std::string(name).c_str()) == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<msgpack::Bytes> SerializerState::dump_msgpack_capped(
    PyObject* value, bool lightweight, std::optional<uint64_t> max_bytes) const {
  NativeMsgpackEncoder encoder(*this, lightweight, max_bytes);
  msgpack::Bytes out;
  auto encoded = encoder.encode_value(value, out);
  if (!encoded) {
    std::move(encoded.error()).into_pyerr();
    return std::nullopt;
  }
  if (!*encoded || !PyDict_CheckExact(value)) return out;

  // The dict as a whole is too big: encode it entry by entry, each value
  // under the whole cap, so only the oversized values become markers.
  py::Ref items = py::Ref::steal(PyDict_Items(value));
  if (!items) return std::nullopt;
  const Py_ssize_t count = PyList_GET_SIZE(items.get());
  if (uint64_t(count) > 0xffffffffu) {
    PyErr_SetString(PyExc_ValueError, "dict is too large");
    return std::nullopt;
  }
  msgpack::Bytes entries;
  msgpack::write_map_header(entries, uint32_t(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      PyErr_SetString(PyExc_TypeError, "dict item is not a 2-tuple");
      return std::nullopt;
    }
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    encoder.set_max_bytes(std::nullopt);
    auto key_encoded = encoder.encode_value(key, entries);
    if (!key_encoded) {
      std::move(key_encoded.error()).into_pyerr();
      return std::nullopt;
    }
    encoder.set_max_bytes(is_identifying_key(key) ? std::nullopt : max_bytes);
    auto value_encoded = encoder.encode_value(PyTuple_GET_ITEM(item, 1), entries);
    if (!value_encoded) {
      std::move(value_encoded.error()).into_pyerr();
      return std::nullopt;
    }
  }
  return entries;
}

}  // namespace vexa
