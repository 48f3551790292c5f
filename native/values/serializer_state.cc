/*
 * Builds the process-wide serializer state. It imports vexa.serialize and msgpack, reads msgpack's
 * version to choose the container depth limit, interns the looked-up names, and fetches the
 * msgpack and serializer objects the encoder uses. SerializerState::get returns the stored state
 * or builds one into a heap slot that is never freed. Any failed step returns null with the Python
 * error set, so the slot stays empty and the next call retries.
 */
#include "values/serializer_state.h"

#include "python/compat.h"
#include "values/type_ladder.h"

namespace vexa {
namespace {

// Filled once; never freed, so encoders on any thread may keep using it
// until the process ends.
std::shared_ptr<const SerializerState>* g_serializer = nullptr;

// Reads version[index] as an unsigned integer that fits 32 bits. A result of -1 counts as an error
// only when an exception is actually set; values above UINT32_MAX raise OverflowError.
bool read_version_item(PyObject* version, Py_ssize_t index, uint32_t& out) {
  py::Ref item = py::Ref::steal(PySequence_GetItem(version, index));
  if (!item) return false;
  const unsigned long value = PyLong_AsUnsignedLong(item.get());
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  if (value > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "msgpack version number out of range");
    return false;
  }
  out = static_cast<uint32_t>(value);
  return true;
}

// On failure the slot is left empty and the interning error stays set.
bool intern(py::Ref& slot, const char* text) {
  slot = py::Ref::steal(PyUnicode_InternFromString(text));
  return bool(slot);
}

}  // namespace

bool GlobalNames::create() {
  const struct {
    py::Ref* slot;
    const char* text;
  } names[] = {
      {&datetime, "datetime"},
      {&date, "date"},
      {&time, "time"},
      {&decimal, "Decimal"},
      {&queryset_checked, "_QuerySet_checked"},
      {&queryset, "_QuerySet"},
      {&get_queryset_class, "_get_queryset_class"},
      {&database_access_blocked, "DatabaseAccessBlocked"},
      {&query_free_repr, "_query_free_repr"},
      {&module_repr, "_module_repr"},
      {&dunder_module, "__module__"},
      {&dunder_qualname, "__qualname__"},
      {&dunder_name, "__name__"},
      {&isoformat, "isoformat"},
      {&bit_length, "bit_length"},
      {&to_bytes, "to_bytes"},
      {&big, "big"},
      {&result_cache, "_result_cache"},
      {&model, "model"},
      {&modules, "modules"},
      {&django_query_module, "django.db.models.query"},
  };
  for (const auto& name : names) {
    if (!intern(*name.slot, name.text)) return false;
  }
  // The keyword-name tuples hold their own references to these interned strings, so the locals may
  // be dropped.
  py::Ref strict_types, signed_name;
  if (!intern(strict_types, "strict_types") || !intern(signed_name, "signed")) return false;
  strict_types_kwnames = py::Ref::steal(PyTuple_Pack(1, strict_types.get()));
  signed_kwnames = py::Ref::steal(PyTuple_Pack(1, signed_name.get()));
  return strict_types_kwnames && signed_kwnames;
}

namespace {

std::shared_ptr<SerializerState> build() {
  auto state = std::make_shared<SerializerState>();
  // Imports can run Python code and release the interpreter lock, which is why get checks the slot
  // again after building.
  py::Ref serialize = py::Ref::steal(PyImport_ImportModule("vexa.serialize"));
  if (!serialize) return nullptr;
  py::Ref msgpack = py::Ref::steal(PyImport_ImportModule("msgpack"));
  if (!msgpack) return nullptr;

  py::Ref version = py::Ref::steal(PyObject_GetAttrString(msgpack.get(), "version"));
  if (!version) return nullptr;
  uint32_t major = 0, minor = 0;
  if (!read_version_item(version.get(), 0, major) || !read_version_item(version.get(), 1, minor)) {
    return nullptr;
  }
  // For example, version (1, 1) gives 511 and (1, 2) gives 1024.
  state->max_depth = SerializerState::max_depth_for_msgpack(major, minor);

  // A method bound to None is created only to learn the method type.
  py::Ref method = py::Ref::steal(PyMethod_New(Py_None, Py_None));
  if (!method) return nullptr;
  state->method_type = Py_TYPE(method.get());

  PyObject* globals = PyModule_GetDict(serialize.get());  // borrowed
  if (globals == nullptr) return nullptr;
  // The module dict is borrowed, so the state takes its own reference.
  state->serialize_globals = py::Ref::borrow(globals);
  state->builtin_reprs = BuiltinReprs::create();
  if (!state->names.create()) return nullptr;

  state->queryset_finder = py::Ref::steal(PyObject_GetAttrString(serialize.get(), "_get_queryset_class"));
  if (!state->queryset_finder) return nullptr;
  state->sys_module = py::Ref::steal(PyImport_ImportModule("sys"));
  if (!state->sys_module) return nullptr;

  state->ext_type = py::Ref::steal(PyObject_GetAttrString(msgpack.get(), "ExtType"));
  if (!state->ext_type) return nullptr;
  state->timestamp_type = py::Ref::steal(PyObject_GetAttrString(msgpack.get(), "Timestamp"));
  if (!state->timestamp_type) return nullptr;
  state->packb = py::Ref::steal(PyObject_GetAttrString(msgpack.get(), "packb"));
  if (!state->packb) return nullptr;
  // Last, so that a failed build never leaves a watcher behind. A failure
  // here only leaves the classification cache off.
  state->globals_watched = type_ladder::watch_globals(globals);
  return state;
}

}  // namespace

std::shared_ptr<const SerializerState> SerializerState::get() {
  // Once built, every call returns a copy of the stored pointer.
  if (g_serializer != nullptr) return *g_serializer;
  std::shared_ptr<SerializerState> state = build();
  if (!state) return nullptr;
  // Another thread may have built it while an import released the lock; the
  // first one stored wins.
  if (g_serializer == nullptr) {
    g_serializer = new std::shared_ptr<const SerializerState>(std::move(state));
  }
  return *g_serializer;
}

}  // namespace vexa
