/*
 * Builds "module.qualname" text for a frame. `get_qualname` dots the module name from the frame's
 * globals with `co_qualname`. Only when that attribute raises AttributeError does
 * `get_qualname_inner` take over: module code gives "module.<module>", and otherwise `search`
 * tries the caller's locals, then `self`, then `cls`, then a class body's `__qualname__`, then the
 * globals, and takes the first hit. Errors inside `search` are cleared and leave the answer empty,
 * while earlier errors return false.
 */
#include "records/qualname.h"

namespace vexa {
namespace {

using py::attr;

// Separates a KeyError, which moves on to the next source, from any other error, which stops the
// search.
enum class Lookup { kFound, kMissing, kError };

// `mapping[key]`: found, missing (KeyError, cleared) or another error (set).
Lookup get_item(PyObject* mapping, PyObject* key, py::Ref& out) {
  // `PyObject_GetItem` accepts any mapping, not only dicts, as `f_locals` may be.
  out = py::Ref::steal(PyObject_GetItem(mapping, key));
  if (out) return Lookup::kFound;
  if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    return Lookup::kMissing;
  }
  return Lookup::kError;
}

// Failing to build the key counts as an error, not as a missing key.
Lookup get_item(PyObject* mapping, const char* key, py::Ref& out) {
  const py::Ref key_object = py::Ref::steal(PyUnicode_FromString(key));
  if (!key_object) return Lookup::kError;
  return get_item(mapping, key_object.get(), out);
}

// str(first) + "." + str(second).
py::Ref dotted(PyObject* first, PyObject* second) {
  // `%S` applies str() to each part; the result is null with an exception on failure.
  return py::Ref::steal(PyUnicode_FromFormat("%S.%S", first, second));
}

// `found.__module__` dotted with `found.__qualname__`.
py::Ref module_dotted_qualname(PyObject* found) {
  const py::Ref module = attr(found, "__module__");
  if (!module) return {};
  const py::Ref qualname = attr(found, "__qualname__");
  if (!qualname) return {};
  return dotted(module.get(), qualname.get());
}

// Steps after the code's name is known: every error makes the answer
// absent (the caller drops it).
py::Ref search(PyObject* frame, PyObject* co_name) {
  // Without a calling frame there is nothing to search.
  const py::Ref back = attr(frame, "f_back");
  if (!back || back.is_none()) return {};

  {
    const py::Ref back_locals = attr(back.get(), "f_locals");
    if (!back_locals) return {};
    py::Ref found;
    // A function bound by name in its caller, such as a nested function called by its enclosing
    // function, is found here.
    switch (get_item(back_locals.get(), co_name, found)) {
      case Lookup::kFound: return module_dotted_qualname(found.get());
      case Lookup::kMissing: break;
      case Lookup::kError: return {};
    }
  }

  const py::Ref locals = attr(frame, "f_locals");
  if (!locals) return {};
  // `getattr_static` reads the attribute without running descriptors or `__getattr__`.
  const py::Ref inspect = py::Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return {};
  const py::Ref getattr_static = attr(inspect.get(), "getattr_static");
  if (!getattr_static) return {};

  {
    py::Ref self;
    switch (get_item(locals.get(), "self", self)) {
      case Lookup::kFound: {
        py::Ref found =
            py::Ref::steal(PyObject_CallFunctionObjArgs(getattr_static.get(), self.get(), co_name, nullptr));
        if (!found) return {};
        // By its type: asking the object would run its class's __getattribute__.
        if (PyObject_TypeCheck(found.get(), &PyProperty_Type)) {
          // A property's getter carries the function's own module and qualname.
          found = attr(found.get(), "fget");
          if (!found) return {};
        }
        return module_dotted_qualname(found.get());
      }
      case Lookup::kMissing: break;
      case Lookup::kError: return {};
    }
  }

  {
    py::Ref cls;
    switch (get_item(locals.get(), "cls", cls)) {
      case Lookup::kFound:
        // A `cls` that is not a type falls through to the class-body check.
        if (PyType_Check(cls.get())) {
          const py::Ref found = py::Ref::steal(
              PyObject_CallFunctionObjArgs(getattr_static.get(), cls.get(), co_name, nullptr));
          if (!found) return {};
          return module_dotted_qualname(found.get());
        }
        break;
      case Lookup::kMissing: break;
      case Lookup::kError: return {};
    }
  }

  const py::Ref globals = attr(frame, "f_globals");
  if (!globals) return {};
  py::Ref class_qualname;
  // A class body's locals hold `__qualname__`, and the class's own qualname answers for it.
  switch (get_item(locals.get(), "__qualname__", class_qualname)) {
    case Lookup::kFound: {
      const py::Ref module = module_name_from_globals(globals.get());
      if (!module) return {};
      return dotted(module.get(), class_qualname.get());
    }
    case Lookup::kMissing: break;
    case Lookup::kError: return {};
  }
  py::Ref found;
  // A missing global and a lookup error both leave the answer empty.
  if (get_item(globals.get(), co_name, found) != Lookup::kFound) return {};
  return module_dotted_qualname(found.get());
}

}  // namespace

py::Ref module_name_from_globals(PyObject* globals) {
  py::Ref name;
  if (PyDict_CheckExact(globals)) {
    // Kept for the life of the process.
    static PyObject* const key = PyUnicode_InternFromString("__name__");
    // The borrowed result is null both when the key is absent and when the lookup fails; either
    // way the fallback below applies.
    if (key != nullptr) name = py::Ref::borrow(PyDict_GetItemWithError(globals, key));
  } else {
    name = py::Ref::steal(PyMapping_GetItemString(globals, "__name__"));
  }
  if (!name) {
    // Clearing here means a failed lookup still produces a name instead of propagating.
    PyErr_Clear();
    name = py::Ref::steal(PyUnicode_FromString("<unknown>"));
  }
  return name;
}

py::Ref get_qualname_module(PyObject* frame) {
  // A real frame gives its globals without an attribute lookup by name.
  const py::Ref globals = PyFrame_Check(frame)
                              ? py::Ref::steal(PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(frame)))
                              : attr(frame, "f_globals");
  if (!globals) return {};
  return module_name_from_globals(globals.get());
}

bool get_qualname_inner(PyObject* frame, PyObject* code, py::Ref& out) {
  // Reset first, so every false or empty return leaves `out` empty.
  out.reset();
  const py::Ref name_object = attr(code, "co_name");
  if (!name_object) return false;
  const py::Ref co_name = py::Ref::steal(PyObject_Str(name_object.get()));
  if (!co_name) return false;
  // For example, module code in a module named "pkg.mod" gives "pkg.mod.<module>".
  if (PyUnicode_CompareWithASCIIString(co_name.get(), "<module>") == 0) {
    const py::Ref module = get_qualname_module(frame);
    if (!module) return false;
    out = py::Ref::steal(PyUnicode_FromFormat("%S.<module>", module.get()));
    return bool(out);
  }
  out = search(frame, co_name.get());
  // An empty result with no exception is the absent answer, so this still returns true.
  if (!out) PyErr_Clear();
  return true;
}

bool get_qualname(PyObject* frame, py::Ref& out) {
  out.reset();
  const py::Ref code = attr(frame, "f_code");
  if (!code) return false;
  const py::Ref qualname = attr(code.get(), "co_qualname");
  if (!qualname) {
    // Only a missing attribute selects the search; any other error propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return get_qualname_inner(frame, code.get(), out);
  }
  const py::Ref module = get_qualname_module(frame);
  if (!module) return false;
  out = dotted(module.get(), qualname.get());
  return bool(out);
}

}  // namespace vexa
