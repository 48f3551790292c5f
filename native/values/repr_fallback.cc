// Leaf payloads of the encoder's fallback: typed leaves (datetime, date,
// time, ints outside 64 bits and int subclasses, Decimal, unevaluated
// querysets), reprs (lightweight, native default reprs, bound methods, or
// the object's own __repr__), and the EXT 127 / query-free fallback used
// when computing a payload raises.
#include <algorithm>
#include <span>
#include <string>

#include "core/text/utf8.h"
#include "python/args.h"
#include "python/compat.h"
#include "python/errors.h"
#include "repr_reuse/cache.h"
#include "values/value_interning.h"
#include "values/builtin_reprs.h"
#include "values/costly_reprs.h"
#include "values/encoder.h"
#include "values/repr_guard.h"
#include "values/type_ladder.h"

namespace vexa {
namespace {

constexpr const char kReprSuffix[] = " while getting the repr of an object";


// type(value).name(value, *args): the method as the value's type defines it,
// found without the value's own attribute lookup, which may be a hook of the
// program's (__getattribute__, __getattr__) that the untraced program never runs.
py::Ref call_type_method(PyObject* value, PyObject* name, std::span<PyObject* const> args,
                         PyObject* kwnames = nullptr) {
  py::Ref method = py::Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)), name));
  if (!method) return {};
  PyObject* call[4] = {value};
  const size_t positional = args.size() - (kwnames != nullptr ? size_t(PyTuple_GET_SIZE(kwnames)) : 0);
  std::copy(args.begin(), args.end(), call + 1);
  return py::Ref::steal(PyObject_Vectorcall(method.get(), call, 1 + positional, kwnames));
}

}  // namespace

bool NativeMsgpackEncoder::default_leaf_payload(PyObject* value, LeafPayload& out) {
  const GlobalNames& names = state_.names;
  const struct {
    const py::Ref* name;
    int8_t code;
  } kTimes[] = {{&names.datetime, ext_code::kDatetime},
                {&names.date, ext_code::kDate},
                {&names.time, ext_code::kTime}};
  for (const auto& rung : kTimes) {
    py::Ref cls = serializer_global(state_, *rung.name);
    if (!cls) return false;
    if (has_type(value, cls.get())) {
      py::Ref text = call_type_method(value, names.isoformat.get(), {});
      return text && utf8_payload(std::move(text), rung.code, out);
    }
  }

  if (PyLong_Check(value)) {
    py::Ref bits_object = call_type_method(value, names.bit_length.get(), {});
    if (!bits_object) return false;
    const size_t bits = PyLong_AsSize_t(bits_object.get());
    if (bits == size_t(-1) && PyErr_Occurred()) return false;
    if (PyLong_CheckExact(value) && capped_ && remaining_budget() < bits / 8) {
      out = LeafPayload::over_budget();
      return true;
    }
    py::Ref length = py::Ref::steal(PyLong_FromSize_t((bits + 7) / 8 + 1));
    if (!length) return false;
    PyObject* args[] = {length.get(), names.big.get(), Py_True};
    py::Ref data = call_type_method(value, names.to_bytes.get(), args, names.signed_kwnames.get());
    return data && bytes_payload(std::move(data), ext_code::kBigInt, out);
  }

  py::Ref decimal = serializer_global(state_, names.decimal);
  if (!decimal) return false;
  if (has_type(value, decimal.get())) {
    py::Ref text = py::Ref::steal(PyObject_Str(value));
    return text && utf8_payload(std::move(text), ext_code::kDecimal, out);
  }

  if (lightweight_) return unmatched_leaf_payload(value, out);

  py::Ref checked = serializer_global(state_, names.queryset_checked);
  if (!checked) return false;
  const int is_checked = PyObject_IsTrue(checked.get());
  if (is_checked < 0) return false;
  py::Ref queryset;
  if (is_checked) {
    queryset = serializer_global(state_, names.queryset);
  } else {
    py::Ref finder = serializer_global(state_, names.get_queryset_class);
    if (finder.get() == state_.queryset_finder.get() && type_ladder::queryset_module_absent(state_)) {
      queryset = py::Ref::borrow(Py_None);  // the finder's own answer, without running it
    } else if (finder) {
      queryset = py::Ref::steal(PyObject_CallNoArgs(finder.get()));
    }
  }
  if (!queryset) return false;
  if (queryset.is_none()) return unmatched_leaf_payload(value, out);
  if (!has_type(value, queryset.get())) return unmatched_leaf_payload(value, out);
  py::Ref cache = py::Ref::steal(PyObject_GetAttr(value, names.result_cache.get()));
  if (!cache) return false;
  if (!cache.is_none()) return unmatched_leaf_payload(value, out);
  py::Ref model = py::Ref::steal(PyObject_GetAttr(value, names.model.get()));
  if (!model) return false;
  py::Ref model_text = format_field(model.get());
  if (!model_text) return false;
  py::Ref prefix = py::Ref::steal(PyUnicode_FromString("Unevaluated queryset for: "));
  if (!prefix) return false;
  py::Ref text = concat_text({prefix.get(), model_text.get()});
  return text && utf8_payload(std::move(text), ext_code::kRepr, out);
}

// "<" qualname " object " address-in-decimal ">" into the scratch, without
// calling __repr__.
bool NativeMsgpackEncoder::short_repr(PyObject* value, ReprText& out) {
  py::Ref qualname = py::Ref::steal(
      PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)), state_.names.dunder_qualname.get()));
  if (!qualname) return false;
  py::Ref text = format_field(qualname.get());
  if (!text) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) return false;
  const size_t start = scratch_.size();
  scratch_ += '<';
  scratch_.append(data, size_t(size));
  scratch_ += " object ";
  scratch_ += std::to_string(reinterpret_cast<uintptr_t>(value));
  scratch_ += '>';
  out = ReprText::range(start, scratch_.size());
  return true;
}

bool NativeMsgpackEncoder::unmatched_leaf_payload(PyObject* value, LeafPayload& out) {
  if (lightweight_) {
    if (!set_profiler_flag()) return false;
    ReprText text;
    if (!short_repr(value, text)) return false;
    out = LeafPayload::scratch(ext_code::kRepr, text.start, text.end);
    return true;
  }
  ReprText text;
  if (!repr(value, true, text)) return false;
  if (text.is_range()) {
    out = LeafPayload::scratch(ext_code::kRepr, text.start, text.end);
    return true;
  }
  return utf8_payload(std::move(text.str), ext_code::kRepr, out);
}

// An instance of a class that keeps object's repr and that no rung of the
// ladder can match, the common case of a program's own objects: the bytes
// the general path writes (`unmatched_leaf_payload` through `repr`, memo
// included), without its layers. Anything unusual (a class name not yet
// cached, a remembered text that is not native, the recursion limit) is
// left to the general path, which then starts from the same state.
int NativeMsgpackEncoder::pack_plain_object(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (lightweight_ || !state_.builtin_reprs.pointer || !class_names_) return 0;
  const ClassNameCache::Names* names = class_names_->find(type);
  if (names == nullptr) return 0;
  const type_ladder::Verdict verdict = type_ladder::classify(state_, type, false);
  if (verdict != type_ladder::Verdict::kUnmatched &&
      (verdict != type_ladder::Verdict::kUnlessQueryset || !type_ladder::queryset_module_absent(state_))) {
    return 0;
  }
  size_t start;
  size_t end;
  if (const ReprText* known = memo_.find(value)) {
    if (!known->is_range()) return 0;
    start = known->start;
    end = known->end;
  } else {
    if (!recursion_headroom()) {
      if (Py_EnterRecursiveCall(kReprSuffix)) {
        PyErr_Clear();  // the general path meets the limit again and handles it
        return 0;
      }
      Py_LeaveRecursiveCall();
    }
    start = scratch_.size();
    append_object_repr(*state_.builtin_reprs.pointer, value, names->object_prefix, scratch_);
    end = scratch_.size();
    memo_.insert_absent(value, ReprText::range(start, end));
  }
  const size_t size = end - start;
  if (exceeds(size)) {
    over_budget();
    return -1;
  }
  return write_ext(ext_code::kRepr, scratch_.data() + start, size) ? 1 : -1;
}

// Whether Py_EnterRecursiveCall would pass without a check of its own (it
// only counts, and raises once the thread's C recursion budget is spent),
// read straight from the thread state where its layout is known. False
// means: ask the interpreter.
bool NativeMsgpackEncoder::recursion_headroom() {
#if PY_VERSION_HEX < 0x030E0000
  if (thread_ == nullptr) thread_ = PyThreadState_Get();
  return thread_->c_recursion_remaining > 0;
#else
  return false;
#endif
}

repr_reuse::Cache& NativeMsgpackEncoder::repr_cache() {
  if (repr_cache_ == nullptr) [[unlikely]] repr_cache_ = &interning_->interning().this_thread().repr_cache;
  return *repr_cache_;
}

bool NativeMsgpackEncoder::repr(PyObject* value, bool top_level, ReprText& out) {
  if (const ReprText* known = memo_.find(value)) {
    if (!top_level) {
      // The recursion limit still applies to nested reprs.
      if (Py_EnterRecursiveCall(kReprSuffix)) return false;
      Py_LeaveRecursiveCall();
    }
    out = *known;
    return true;
  }
  if (top_level && Py_TYPE(value) == state_.method_type) {
    if (!set_profiler_flag()) return false;
    if (Py_EnterRecursiveCall(kReprSuffix)) return false;
    const bool ok = bound_method_repr(value, out);
    Py_LeaveRecursiveCall();
    if (!ok) return false;
    memo_.insert(value, out);
    return true;
  }
  if (state_.builtin_reprs.pointer) {
    if (Py_EnterRecursiveCall(kReprSuffix)) return false;
    const size_t start = scratch_.size();
    scratch_.reserve(start + 128);
    py::Ref formatted;
    if (!class_names_) class_names_ = std::make_unique<ClassNameCache>();
    const BuiltinReprOutcome outcome =
        write_builtin_repr(state_.builtin_reprs, value, scratch_, formatted, *class_names_);
    Py_LeaveRecursiveCall();
    switch (outcome) {
      case BuiltinReprOutcome::kWritten:
        out = ReprText::range(start, scratch_.size());
        memo_.insert(value, out);
        return true;
      case BuiltinReprOutcome::kFormatted:
        out = ReprText::text(std::move(formatted));
        memo_.insert(value, out);
        return true;
      case BuiltinReprOutcome::kError: return false;
      case BuiltinReprOutcome::kNotBuiltin: break;
    }
  }
  // From here on the program's own code may run.
  if (!set_profiler_flag()) return false;
  // Signals stay pending for the program (no check here); see repr_guard.h.
  if (repr_guard::is_slow(Py_TYPE(value))) {
    if (PyObject* timeout = repr_guard::timeout_type()) {
      PyErr_SetString(timeout, "an earlier repr of this type overran its time budget");
    }
    return false;
  }
  py::Ref text;
  if (PyModule_Check(value) && Py_TYPE(value)->tp_repr == PyModule_Type.tp_repr) [[unlikely]] {
    // A module's repr asks it for __spec__, __loader__ and __file__, through
    // its type's __getattribute__ and the module's own __getattr__: hooks the
    // untraced program never runs. The host builds the same text from the
    // module's dict alone.
    py::Ref from_dict = serializer_global(state_, state_.names.module_repr);
    if (from_dict) text = py::Ref::steal(PyObject_CallOneArg(from_dict.get(), PyModule_GetDict(value)));
  } else if (!repr_guard::runs_python_repr(Py_TYPE(value))) {
    text = py::Ref::steal(PyObject_Repr(value));
  } else if (repr_guard::repr_opted_out(Py_TYPE(value))) {
    text = py::Ref::steal(PyBaseObject_Type.tp_repr(value));
  } else if (interning_ != nullptr && costly_reprs::over_budget(Py_TYPE(value))) {
    // Its reprs cost more than the run can afford (told once at the end).
    if (!short_repr(value, out)) return false;
    memo_.insert(value, out);
    return true;
  } else {
    repr_guard::ReprGuard guard;
    // While a tracer records (an interning context), through the thread's repr cache.
    text = py::Ref::steal(interning_ != nullptr ? repr_cache().repr(value) : PyObject_Repr(value));
    const bool overran = guard.finish();
    if (interning_ != nullptr && text && PyUnicode_Check(text.get()) && !overran && guard.elapsed_ns() != 0) {
      costly_reprs::account(Py_TYPE(value), guard.elapsed_ns(), uint64_t(PyUnicode_GET_LENGTH(text.get())));
    }
    if (overran) {
      repr_guard::remember_slow(Py_TYPE(value));
      if (text) {  // it returned before the timeout was delivered
        text.reset();
        if (PyObject* timeout = repr_guard::timeout_type()) {
          PyErr_SetString(timeout, "the repr overran its time budget");
        }
      }
    }
  }
  if (!text) return false;
  out = ReprText::text(std::move(text));
  memo_.insert(value, out);
  return true;
}

// "<bound method NAME of REPR>", NAME being the function's __qualname__ (or
// __name__, or "?") and REPR the repr of the object it is bound to.
bool NativeMsgpackEncoder::bound_method_repr(PyObject* method, ReprText& out) {
  PyObject* function = PyMethod_GET_FUNCTION(method);
  PyObject* self = PyMethod_GET_SELF(method);
  py::Ref name;
  for (const py::Ref* attribute : {&state_.names.dunder_qualname, &state_.names.dunder_name}) {
    PyObject* found = nullptr;
    if (py::compat::get_optional_attr(function, attribute->get(), &found) < 0) {
      return false;
    }
    name = py::Ref::steal(found);
    if (name && !PyUnicode_Check(name.get())) name.reset();
    if (name) break;
  }
  ReprText self_text;
  if (!repr(self, false, self_text)) return false;

  std::string_view name_utf8 = "?";
  bool native = !name || py::utf8_view(name.get(), name_utf8);
  std::string_view self_utf8;
  if (native && !self_text.is_range()) native = py::utf8_view(self_text.str.get(), self_utf8);
  if (native) {
    const size_t start = scratch_.size();
    scratch_ += "<bound method ";
    scratch_ += name_utf8;
    scratch_ += " of ";
    if (self_text.is_range()) {
      scratch_.append(scratch_, self_text.start, self_text.end - self_text.start);
    } else {
      scratch_ += self_utf8;
    }
    scratch_ += '>';
    out = ReprText::range(start, scratch_.size());
    return true;
  }
  py::Ref self_str = self_text.str;
  if (self_text.is_range()) {
    self_str = py::Ref::steal(PyUnicode_DecodeUTF8(scratch_.data() + self_text.start,
                                                   Py_ssize_t(self_text.end - self_text.start),
                                                   "strict"));
    if (!self_str) return false;
  }
  py::Ref text = py::Ref::steal(
      PyUnicode_FromFormat("<bound method %V of %U>", name.get(), "?", self_str.get()));
  if (!text) return false;
  out = ReprText::text(std::move(text));
  return true;
}

// Called with the error slot holding the exception E raised while building
// a leaf's payload. Writes a fallback instead when E is the host's
// DatabaseAccessBlocked (the query-free repr, EXT 0) or an ordinary
// Exception that does not call for the careful retry (the class name, EXT
// 127). The thread's handled-exception state is the same afterwards.
bool NativeMsgpackEncoder::handle_default_error(PyObject* value) {
  if (slot_ != Slot::kPython) return false;
  py::Ref error = std::move(slot_exception_);
  slot_ = Slot::kEmpty;
  const GlobalNames& names = state_.names;

  py::Ref blocked = serializer_global(state_, names.database_access_blocked);
  if (!blocked) {
    py::Ref lookup_error = py::Ref::steal(PyErr_GetRaisedException());
    PyException_SetContext(lookup_error.get(), error.release());
    PyErr_SetRaisedException(lookup_error.release());
    return fail_python();
  }
  const bool is_blocked = PyErr_GivenExceptionMatches(error.get(), blocked.get()) != 0;
  // A SystemExit or KeyboardInterrupt raised by a repr (or its time budget
  // running out) is that repr's failure: untraced, the repr would never have
  // run. A pending SIGINT is kept for the program by the repr guard. Other
  // BaseExceptions still reach the program.
  const bool is_exception = PyErr_GivenExceptionMatches(error.get(), PyExc_Exception) != 0;
  PyObject* timeout = repr_guard::timeout_type();
  if (timeout == nullptr) PyErr_Clear();
  const bool ends_program = PyErr_GivenExceptionMatches(error.get(), PyExc_SystemExit) ||
                            PyErr_GivenExceptionMatches(error.get(), PyExc_KeyboardInterrupt) ||
                            (timeout != nullptr && PyErr_GivenExceptionMatches(error.get(), timeout));
  const bool absorb = is_blocked || (!lightweight_ && (ends_program || (is_exception && (careful_ || !needs_careful(error.get())))));
  if (!absorb) {
    slot_exception_ = std::move(error);
    slot_ = Slot::kPython;
    return false;
  }

  py::Ref saved = py::Ref::steal(PyErr_GetHandledException());
  PyErr_SetHandledException(error.get());
  LeafPayload payload;
  bool ok;
  if (is_blocked) {
    py::Ref query_free = serializer_global(state_, names.query_free_repr);
    py::Ref text;
    if (query_free) text = py::Ref::steal(PyObject_CallOneArg(query_free.get(), value));
    ok = text && utf8_payload(std::move(text), ext_code::kRepr, payload);
  } else {
    // The type's names: reading them on the value would run its __getattribute__.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    py::Ref module = py::Ref::steal(PyObject_GetAttr(type, names.dunder_module.get()));
    py::Ref module_text = module ? format_field(module.get()) : py::Ref();
    py::Ref qualname;
    if (module_text) {
      qualname = py::Ref::steal(PyObject_GetAttr(type, names.dunder_qualname.get()));
    }
    py::Ref qualname_text = qualname ? format_field(qualname.get()) : py::Ref();
    py::Ref dot = qualname_text ? py::Ref::steal(PyUnicode_FromString(".")) : py::Ref();
    py::Ref text = dot ? concat_text({module_text.get(), dot.get(), qualname_text.get()})
                       : py::Ref();
    ok = text && escaped_utf8_payload(std::move(text), ext_code::kReprFailed, payload);
  }
  py::Ref failure = ok ? py::Ref() : py::Ref::steal(PyErr_GetRaisedException());
  PyErr_SetHandledException(saved.get());
  if (!ok) {
    py::Ref context = py::Ref::steal(PyException_GetContext(failure.get()));
    if (!context) PyException_SetContext(failure.get(), error.release());
    PyErr_SetRaisedException(failure.release());
    return fail_python();
  }
  return write_payload(payload);
}

bool NativeMsgpackEncoder::pack_released_memoryview(PyObject* value) {
  ReprText text;
  LeafPayload payload;
  if (!repr(value, true, text)) return fail_python();
  if (text.is_range()) {
    payload = LeafPayload::scratch(ext_code::kRepr, text.start, text.end);
  } else if (!utf8_payload(std::move(text.str), ext_code::kRepr, payload)) {
    return fail_python();
  }
  return write_payload(payload);
}

}  // namespace vexa
