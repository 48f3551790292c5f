/*
 * Reproduces the interpreter's default reprs for plain objects, classes, Python functions and
 * built-in functions as text appended to a std::string. BuiltinReprs::create records the four
 * default tp_repr slots and probes how "%p" prints addresses. write_builtin_repr compares a
 * value's repr slot with those four and dispatches to one writer. Class names come from a matching
 * ClassNameCache entry or are computed by class_name, and cached_class_name caches only those that
 * are valid UTF-8. Names that are not valid UTF-8 are formatted into a new str with
 * PyUnicode_FromFormat, except static types with a bad tp_name, which are left to the interpreter.
 */
#include "values/builtin_reprs.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/text/hex_pointer.h"
#include "values/class_name_cache.h"
#include "core/text/utf8.h"
#include "python/args.h"

namespace vexa {
namespace {

// The pieces a default repr prints for a type, as the interpreter computes
// them: the module is used only when it is a str other than "builtins".
struct ClassName {
  // The string views point into tp_name or into the UTF-8 buffers of the borrowed str objects, so
  // they are valid only while the type and its names are unchanged.
  bool has_module = false;
  std::string_view module;
  std::string_view qualname;
  std::string_view tp_name;
  PyObject* module_object = nullptr;    // borrowed, heap types only
  PyObject* qualname_object = nullptr;  // borrowed, heap types only
};

// kNotUtf8 means a name cannot be used as text but PyUnicode_FromFormat can still print it.
// kStaticNotUtf8 (a static type with a bad tp_name) sends the value back to the interpreter.
enum class NameStatus { kUtf8, kNotUtf8, kStaticNotUtf8 };

// The interned "__module__", created on first use and kept for the process.
PyObject* module_key() {
  // If creating the key fails it stays null for good; class_name then treats `__module__` as
  // absent, and its PyErr_Clear discards the pending error.
  static PyObject* key = PyUnicode_InternFromString("__module__");
  return key;
}


// Static types take their module and qualname by splitting tp_name at the last dot. For example
// "collections.OrderedDict" gives module "collections" and qualname "OrderedDict", and "int" gives
// only a qualname. Heap types read `__module__` from their own dict and take the qualname from
// ht_qualname.
NameStatus class_name(PyTypeObject* type, ClassName& out) {
  out.tp_name = type->tp_name;
  if (!text::is_valid_utf8(out.tp_name)) {
    return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) ? NameStatus::kNotUtf8
                                                  : NameStatus::kStaticNotUtf8;
  }
  if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
    auto* heap = reinterpret_cast<PyHeapTypeObject*>(type);
    PyObject* key = module_key();
    // Only the type's own dict is consulted, not those of its bases.
    PyObject* module = type->tp_dict == nullptr || key == nullptr
                           ? nullptr
                           : PyDict_GetItemWithError(type->tp_dict, key);
    if (module == nullptr) PyErr_Clear();  // a failed lookup counts as absent
    NameStatus status = NameStatus::kUtf8;
    if (module != nullptr && PyUnicode_Check(module) &&
        PyUnicode_CompareWithASCIIString(module, "builtins") != 0) {
      out.has_module = true;
      out.module_object = module;
      // The module object is kept even when it is not UTF-8, so the fallback can print it with %U.
      if (!py::utf8_view(module, out.module)) status = NameStatus::kNotUtf8;
    }
    out.qualname_object = heap->ht_qualname;
    if (!PyUnicode_Check(heap->ht_qualname) || !py::utf8_view(heap->ht_qualname, out.qualname)) {
      status = NameStatus::kNotUtf8;
    }
    return status;
  }
  const size_t dot = out.tp_name.rfind('.');
  if (dot == std::string_view::npos) {
    out.qualname = out.tp_name;  // module "builtins"
  } else {
    out.module = out.tp_name.substr(0, dot);
    out.qualname = out.tp_name.substr(dot + 1);
    // For "builtins.foo", has_module stays false and append_class_name prints the whole tp_name.
    out.has_module = out.module != "builtins";
  }
  return NameStatus::kUtf8;
}

// "module.qualname", or the type's tp_name when it has no module.
void append_class_name(std::string& out, const ClassName& name) {
  if (name.has_module) {
    out += name.module;
    out += '.';
    out += name.qualname;
  } else {
    out += name.tp_name;
  }
}

// "module.qualname" (or tp_name) of a type from the cache, else computed
// and remembered when it is valid UTF-8.
NameStatus cached_class_name(PyTypeObject* type, ClassNameCache& cache, ClassName& name,
                             std::string_view& text, std::string& scratch) {
  // On a hit, `name` is left default; that is harmless because only kUtf8 is returned and callers
  // then read `text` alone.
  if (const ClassNameCache::Names* known = cache.find(type)) {
    text = known->name;
    return NameStatus::kUtf8;
  }
  const NameStatus status = class_name(type, name);
  // Names that are not UTF-8 are never cached, so every repr of such a type recomputes them.
  if (status != NameStatus::kUtf8) return status;
  scratch.clear();
  append_class_name(scratch, name);
  cache.store(type, scratch);
  // `text` views the caller's scratch, so it lives only as long as that string.
  text = scratch;
  return status;
}

// "<module.qualname object at 0x...>" or "<tp_name object at 0x...>".
BuiltinReprOutcome object_repr(const PointerFormat& pointer, PyObject* value, std::string& out,
                               py::Ref& formatted, ClassNameCache& cache) {
  // A hit copies the stored prefix directly and never builds the name.
  if (const ClassNameCache::Names* known = cache.find(Py_TYPE(value))) {
    append_object_repr(pointer, value, known->object_prefix, out);
    return BuiltinReprOutcome::kWritten;
  }
  ClassName name;
  std::string_view text;
  std::string scratch;
  switch (cached_class_name(Py_TYPE(value), cache, name, text, scratch)) {
    case NameStatus::kStaticNotUtf8: return BuiltinReprOutcome::kNotBuiltin;
    case NameStatus::kNotUtf8:
      formatted = py::Ref::steal(
          name.has_module
              ? PyUnicode_FromFormat("<%U.%U object at %p>", name.module_object,
                                     name.qualname_object, value)
              : PyUnicode_FromFormat("<%s object at %p>", Py_TYPE(value)->tp_name, value));
      // In the formatted case nothing is appended to `out`; the result is the new str in
      // `formatted`.
      return formatted ? BuiltinReprOutcome::kFormatted : BuiltinReprOutcome::kError;
    case NameStatus::kUtf8: break;
  }
  append_object_repr(pointer, value, ClassNameCache::object_prefix_of(text), out);
  return BuiltinReprOutcome::kWritten;
}

// "<class 'module.qualname'>" or "<class 'tp_name'>".
BuiltinReprOutcome class_repr(PyObject* value, std::string& out, py::Ref& formatted,
                              ClassNameCache& cache) {
  auto* type = reinterpret_cast<PyTypeObject*>(value);
  ClassName name;
  std::string_view text;
  std::string scratch;
  switch (cached_class_name(type, cache, name, text, scratch)) {
    case NameStatus::kStaticNotUtf8: return BuiltinReprOutcome::kNotBuiltin;
    case NameStatus::kNotUtf8:
      formatted = py::Ref::steal(
          name.has_module
              ? PyUnicode_FromFormat("<class '%U.%U'>", name.module_object, name.qualname_object)
              : PyUnicode_FromFormat("<class '%s'>", type->tp_name));
      return formatted ? BuiltinReprOutcome::kFormatted : BuiltinReprOutcome::kError;
    case NameStatus::kUtf8: break;
  }
  out += "<class '";
  out += text;
  out += "'>";
  return BuiltinReprOutcome::kWritten;
}

// "<function qualname at 0x...>".
BuiltinReprOutcome function_repr(const PointerFormat& pointer, PyObject* value, std::string& out,
                                 py::Ref& formatted) {
  PyObject* qualname = reinterpret_cast<PyFunctionObject*>(value)->func_qualname;
  std::string_view text;
  if (!PyUnicode_Check(qualname) || !py::utf8_view(qualname, text)) {
    formatted = py::Ref::steal(PyUnicode_FromFormat("<function %U at %p>", qualname, value));
    return formatted ? BuiltinReprOutcome::kFormatted : BuiltinReprOutcome::kError;
  }
  out += "<function ";
  out += text;
  out += " at ";
  pointer.push(out, value);
  out += '>';
  return BuiltinReprOutcome::kWritten;
}

// "<built-in function name>" or "<built-in method name of tp_name object at 0x...>".
BuiltinReprOutcome cfunction_repr(const PointerFormat& pointer, PyObject* value, std::string& out,
                                  py::Ref& formatted) {
  auto* function = reinterpret_cast<PyCFunctionObject*>(value);
  const char* name = function->m_ml->ml_name;
  PyObject* self = function->m_self;
  // A null self or a module self means a plain built-in function, for example `len`. Anything else
  // is a bound method, such as `[].append`, which prints as "<built-in method append of list
  // object at 0x...>" using self's type and address.
  const bool is_function = self == nullptr || PyModule_Check(self);
  const char* self_type = is_function ? "" : Py_TYPE(self)->tp_name;
  if (!text::is_valid_utf8(name) || !text::is_valid_utf8(self_type)) {
    formatted = py::Ref::steal(
        is_function ? PyUnicode_FromFormat("<built-in function %s>", name)
                    : PyUnicode_FromFormat("<built-in method %s of %s object at %p>", name,
                                           self_type, self));
    return formatted ? BuiltinReprOutcome::kFormatted : BuiltinReprOutcome::kError;
  }
  if (is_function) {
    out += "<built-in function ";
    out += name;
    out += '>';
    return BuiltinReprOutcome::kWritten;
  }
  out += "<built-in method ";
  out += name;
  out += " of ";
  out += self_type;
  out += " object at ";
  pointer.push(out, self);
  out += '>';
  return BuiltinReprOutcome::kWritten;
}

}  // namespace

void PointerFormat::push(std::string& out, const void* address) const {
  text::append_hex_pointer(out, digits, min_digits, reinterpret_cast<uintptr_t>(address));
}

size_t PointerFormat::format(char* out, const void* address) const {
  return text::format_hex_pointer(out, digits, min_digits, reinterpret_cast<uintptr_t>(address));
}

BuiltinReprs BuiltinReprs::create() {
  BuiltinReprs reprs;
  // Slots are compared by address, so any type that inherits one of these reprs unchanged takes
  // the native path.
  reprs.object_repr = PyBaseObject_Type.tp_repr;
  reprs.function_repr = PyFunction_Type.tp_repr;
  reprs.cfunction_repr = PyCFunction_Type.tp_repr;
  reprs.type_repr = PyType_Type.tp_repr;

  // The probes separate the candidates: 1 prints as "0x1" with a minimum of 1 digit but padded to
  // 16 digits with a minimum of 16, and 0xab shows whether letters are lowercase or uppercase.
  static constexpr uint64_t kProbes[] = {1, 0xab, 0x1234abcd, 0x0fffffffffffffff,
                                         0xffffffffffffffff};
  std::string expected[std::size(kProbes)];
  for (size_t i = 0; i < std::size(kProbes); ++i) {
    py::Ref text = py::Ref::steal(
        PyUnicode_FromFormat("%p", reinterpret_cast<void*>(uintptr_t(kProbes[i]))));
    std::string_view view;
    // On any failure `pointer` stays empty, and write_builtin_repr then returns kNotBuiltin for
    // every value.
    if (!text || !py::utf8_view(text.get(), view)) {
      PyErr_Clear();
      return reprs;
    }
    expected[i] = std::string(view);
  }
  const PointerFormat candidates[] = {{text::kLowerHexDigits, 1},
                                      {text::kLowerHexDigits, 16},
                                      {text::kUpperHexDigits, 16},
                                      {text::kUpperHexDigits, 1}};
  // The first candidate that reproduces all five probes is kept.
  for (const PointerFormat& candidate : candidates) {
    bool matches = true;
    for (size_t i = 0; i < std::size(kProbes) && matches; ++i) {
      std::string got;
      text::append_hex_pointer(got, candidate.digits, candidate.min_digits, kProbes[i]);
      matches = got == expected[i];
    }
    if (matches) {
      reprs.pointer = candidate;
      break;
    }
  }
  return reprs;
}

void append_object_repr(const PointerFormat& pointer, PyObject* value, std::string_view prefix, std::string& out) {
  const auto address = reinterpret_cast<uintptr_t>(value);
  const size_t at = out.size();
  const size_t size = text::prefixed_hex_pointer_size(prefix.size(), pointer.min_digits, address);
  // The exact size is computed first, so the text is formatted in place without a temporary. The
  // formatter also writes the closing '>', and the callback reports the new length `at + size`.
  out.resize_and_overwrite(at + size, [&](char* data, size_t) {
    text::format_prefixed_hex_pointer(data + at, prefix, pointer.digits, pointer.min_digits, address, '>');
    return at + size;
  });
}

BuiltinReprOutcome write_builtin_repr(const BuiltinReprs& reprs, PyObject* value,
                                      std::string& out, py::Ref& formatted, ClassNameCache& names) {
  // Without a known pointer format, none of the default reprs can be reproduced exactly.
  if (!reprs.pointer) return BuiltinReprOutcome::kNotBuiltin;
  const reprfunc slot = Py_TYPE(value)->tp_repr;
  // Values whose repr slot is type's own but that fail PyType_Check, or that have a null tp_name,
  // go back to the interpreter.
  if (slot == reprs.object_repr) return object_repr(*reprs.pointer, value, out, formatted, names);
  if (slot == reprs.type_repr) {
    if (!PyType_Check(value) || reinterpret_cast<PyTypeObject*>(value)->tp_name == nullptr) {
      return BuiltinReprOutcome::kNotBuiltin;
    }
    return class_repr(value, out, formatted, names);
  }
  if (slot == reprs.function_repr) return function_repr(*reprs.pointer, value, out, formatted);
  if (slot == reprs.cfunction_repr) return cfunction_repr(*reprs.pointer, value, out, formatted);
  return BuiltinReprOutcome::kNotBuiltin;
}

}  // namespace vexa
