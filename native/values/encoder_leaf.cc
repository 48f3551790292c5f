// The encoder's leaf fallback: values it does not encode natively. Tuple
// subclasses, sets, frozensets and dict subclasses are still written as
// containers; everything else becomes a typed payload or a repr
// (repr_fallback.cc).
#include "python/compat.h"
#include "values/encoder.h"
#include "values/type_ladder.h"

namespace vexa {
namespace {

// dict(value) for a dict subclass, without asking the value for its `keys`
// attribute (a hook of the program's may answer, which the untraced program
// never runs): the dict's own entries, unless the type iterates them its own
// way, when its `keys` method, found on the type, lists them.
py::Ref copy_dict_subclass(PyObject* value) {
  py::Ref copy = py::Ref::steal(PyDict_New());
  if (!copy) return {};
  if (Py_TYPE(value)->tp_iter == PyDict_Type.tp_iter) {
    return PyDict_Merge(copy.get(), value, 1) == 0 ? std::move(copy) : py::Ref();
  }
  static PyObject* const keys_name = PyUnicode_InternFromString("keys");
  if (keys_name == nullptr) return {};
  py::Ref keys_method = py::Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)), keys_name));
  if (!keys_method) return {};
  py::Ref keys = py::Ref::steal(PyObject_CallOneArg(keys_method.get(), value));
  py::Ref iterator = keys ? py::Ref::steal(PyObject_GetIter(keys.get())) : py::Ref();
  if (!iterator) return {};
  while (py::Ref key = py::Ref::steal(PyIter_Next(iterator.get()))) {
    py::Ref item = py::Ref::steal(PyObject_GetItem(value, key.get()));
    if (!item || PyDict_SetItem(copy.get(), key.get(), item.get()) < 0) return {};
  }
  if (PyErr_Occurred()) return {};
  return copy;
}

}  // namespace

bool NativeMsgpackEncoder::write_unsupported_leaf(PyObject* value, int32_t depth) {
  fallback_used_ = true;
  if (Py_TYPE(value)->tp_repr == state_.builtin_reprs.object_repr) {
    const int plain = pack_plain_object(value);
    if (plain != 0) return plain > 0;
  }
  LeafPayload payload;
  // Neither the classification nor a default repr runs the program's code,
  // so the flag that tells such code apart is raised only once some will
  // run: the repr raises it before calling a __repr__.
  const type_ladder::Verdict verdict = type_ladder::classify(state_, Py_TYPE(value), lightweight_);
  if (verdict == type_ladder::Verdict::kUnmatched ||
      (verdict == type_ladder::Verdict::kUnlessQueryset && type_ladder::queryset_module_absent(state_))) {
    if (!unmatched_leaf_payload(value, payload)) {
      fail_python();
      if (!set_profiler_flag()) return false;
      return handle_default_error(value);
    }
    return write_payload(payload);
  }
  if (!set_profiler_flag()) return false;

  static const struct {
    PyTypeObject* type;
    int8_t code;
    std::string_view marker;
  } kSequences[] = {{&PyTuple_Type, ext_code::kTuple, "(...)"},
                    {&PySet_Type, ext_code::kSet, "set(...)"},
                    {&PyFrozenSet_Type, ext_code::kFrozenset, "frozenset(...)"}};
  for (const auto& rung : kSequences) {
    if (PyObject_TypeCheck(value, rung.type)) return pack_ext_sequence(value, rung.code, rung.marker, depth);
  }
  if (PyDict_Check(value)) return pack_dict_subclass(value, depth);

  if (!default_leaf_payload(value, payload)) {
    fail_python();
    return handle_default_error(value);
  }
  return write_payload(payload);
}

// A tuple subclass, set or frozenset: EXT `code` around one array of
// list(value).
bool NativeMsgpackEncoder::pack_ext_sequence(PyObject* value, int8_t code,
                                             std::string_view marker, int32_t depth) {
  if (careful_ && in_progress(value)) return write_marker(marker);
  PyTypeObject* type = Py_TYPE(value);
  if (items_left_ != kUnboundedItems) {
    // The list of the items is packed as the container's array and takes
    // the items from the bound then; only the truncated form takes them here.
    const Py_ssize_t size = PyObject_Size(value);
    if (size < 0) {
      fail_python();
      return handle_default_error(value);
    }
    if (truncates(uint64_t(size))) [[unlikely]] {
      const Shape shape = code == ext_code::kTuple ? Shape::kTuple
                          : code == ext_code::kSet ? Shape::kSet
                                                   : Shape::kFrozenset;
      return pack_truncated(value, shape, uint64_t(size), depth);
    }
  }
  if ((type == &PySet_Type || type == &PyFrozenSet_Type) &&
      exceeds(uint64_t(PySet_GET_SIZE(value)))) {
    return over_budget();
  }
  py::Ref items = py::Ref::steal(PySequence_List(value));
  if (!items) {
    fail_python();
    return handle_default_error(value);
  }
  const size_t header_at = begin_ext();
  if (!pack_extension_items(value, items.get())) return false;
  return finish_ext(header_at, code);
}

// A dict subclass: its copy dict(value) is packed as a dict. The value
// itself goes on the in-progress stack when it may be part of a cycle
// (careful mode, or nested deep enough), so a cycle through dict subclasses
// surfaces as a depth error and then as a marker.
bool NativeMsgpackEncoder::pack_dict_subclass(PyObject* value, int32_t depth) {
  if (careful_ && in_progress(value)) return write_marker("{...}");
  py::Ref copy = copy_dict_subclass(value);
  if (!copy) {
    fail_python();
    return handle_default_error(value);
  }
  const bool tracked = careful_ || depth <= int32_t(state_.max_depth) - 8;
  if (tracked) {
    if (in_progress(value)) return fail_value("recursion limit exceeded.");
    in_progress_.push_back(value);
  }
  ++dict_copy_nesting_;
  const bool ok = pack_dict(copy.get(), depth);
  --dict_copy_nesting_;
  if (tracked) in_progress_.pop_back();
  return ok;
}

// isinstance(value, cls) answered by the value's type alone. Asking the
// value (PyObject_IsInstance reads its __class__) would run the program's
// __getattribute__, a lookup the untraced program never makes.
bool NativeMsgpackEncoder::has_type(PyObject* value, PyObject* cls) {
  return PyType_Check(cls) && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(cls));
}

bool NativeMsgpackEncoder::write_payload(const LeafPayload& payload) {
  if (payload.kind == LeafPayload::Kind::kOverBudget) return over_budget();
  if (payload.kind == LeafPayload::Kind::kScratch) {
    const size_t size = payload.end - payload.start;
    if (exceeds(size)) return over_budget();
    return write_ext(payload.code, scratch_.data() + payload.start, size);
  }
  if (exceeds(payload.size)) return over_budget();
  return write_ext(payload.code, payload.data, payload.size);
}

}  // namespace vexa
