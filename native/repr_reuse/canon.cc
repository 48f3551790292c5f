/*
 * Builds, once per process, the interpreter facts that repr reuse compares against. It compiles a
 * fixed probe source and makes throwaway classes from it to read the slots the interpreter
 * installs for a Python-level `__repr__` and `__str__`, and takes the cell type from a real
 * closure. It also collects descriptors, builtins and interned names. `preload` reads the
 * settings, runs `build` into a fresh Canon, then loads the host package's audit module, and
 * publishes the Canon in CANON only when the module reports SUPPORTED and provides `classify`.
 * `context_ok` checks recursion headroom and the thread's in-progress repr list before a kept text
 * is used.
 */
#include "repr_reuse/canon.h"

#include <string>

#include "python/compat.h"
#include "repr_reuse/settings.h"

namespace vexa::repr_reuse {
namespace {

// The probes: classes with a Python-level __repr__ and __str__, and a
// closure for the cell type.
constexpr const char kProbeSource[] =
    "\n"
    "def repr_(self):\n"
    "    return ''\n"
    "def get_(self, obj, objtype=None):\n"
    "    return None\n"
    "def getter(self):\n"
    "    return 1\n"
    "def closure():\n"
    "    captured = 1\n"
    "    def inner():\n"
    "        return captured\n"
    "    return inner\n";

// Set only after `build` and every audit check have passed, so readers see null until the whole
// state exists.
Canon* CANON = nullptr;
// Set before building starts, so a build that failed is not tried again by later calls.
bool BUILT = false;  // preload ran to its end (CANON may still be null: unusable)

// The borrowed value of `key` in `dict`, or null when the key is absent or the look-up fails.
PyObject* item(PyObject* dict, const char* key) {
  PyObject* found = nullptr;
  if (py::compat::dict_get_item_string_ref(dict, key, &found) <= 0) return nullptr;
  Py_DECREF(found);  // kept alive by the dict, which lives for the process
  return found;
}

// A new interned str, or an empty Ref when creating it failed.
py::Ref interned(const char* text) { return py::Ref::steal(PyUnicode_InternFromString(text)); }

// The audit module: "_repr_audit.py" beside the host package's __init__,
// executed as `vexa._repr_audit`. Null with an exception set on failure;
// null without one when the file is missing.
py::Ref load_audit_module() {
  // The package's `__file__` locates the audit file. Every failing step returns an empty Ref and
  // leaves the Python error set for `preload`.
  py::Ref package = py::Ref::steal(PyImport_ImportModule("vexa"));
  if (!package) return {};
  py::Ref package_file = py::Ref::steal(PyObject_GetAttrString(package.get(), "__file__"));
  if (!package_file) return {};
  py::Ref os_path = py::Ref::steal(PyImport_ImportModule("os.path"));
  if (!os_path) return {};
  py::Ref directory = py::Ref::steal(PyObject_CallMethod(os_path.get(), "dirname", "O", package_file.get()));
  if (!directory) return {};
  py::Ref path = py::Ref::steal(PyObject_CallMethod(os_path.get(), "join", "Os", directory.get(), "_repr_audit.py"));
  if (!path) return {};
  py::Ref io = py::Ref::steal(PyImport_ImportModule("io"));
  if (!io) return {};
  py::Ref file = py::Ref::steal(PyObject_CallMethod(io.get(), "open", "Os", path.get(), "rb"));
  if (!file) return {};
  py::Ref source = py::Ref::steal(PyObject_CallMethod(file.get(), "read", nullptr));
  // The file is closed before either result is checked, so a failed read still closes it.
  py::Ref closed = py::Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
  if (!source || !closed) return {};
  // Read whole as UTF-8 (strictly: a damaged file fails loudly).
  py::Ref text = py::Ref::steal(PyUnicode_FromEncodedObject(source.get(), "utf-8", "strict"));
  if (!text) return {};
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (utf8 == nullptr) return {};
  // Compiled under the file's own path, so errors raised by the audit module name the real file.
  // Optimize -1 keeps the interpreter's setting.
  py::Ref code = py::Ref::steal(Py_CompileStringObject(utf8, path.get(), Py_file_input, nullptr, -1));
  if (!code) return {};
  // Made with PyModule_New and not entered in sys.modules, so it lives only as long as the
  // returned Ref and what the caller takes from it.
  py::Ref module = py::Ref::steal(PyModule_New("vexa._repr_audit"));
  if (!module) return {};
  PyObject* dict = PyModule_GetDict(module.get());
  if (PyDict_SetItemString(dict, "__file__", path.get()) < 0) return {};
  py::Ref package_name = py::Ref::steal(PyUnicode_FromString("vexa"));
  if (!package_name || PyDict_SetItemString(dict, "__package__", package_name.get()) < 0) return {};
  if (PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) < 0) return {};
  // The module dict serves as both globals and locals, so top-level names such as SUPPORTED and
  // classify become attributes that `preload` reads.
  py::Ref executed = py::Ref::steal(PyEval_EvalCode(code.get(), dict, dict));
  if (!executed) return {};
  return module;
}

// Builds the state. False with an exception set for a Python error of the
// audit module; false without one when the interpreter does not match.
bool build(Canon& canon) {
  // The probes run in a private globals dict that holds only the builtins.
  py::Ref globals = py::Ref::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return false;
  py::Ref code = py::Ref::steal(Py_CompileString(kProbeSource, "<vexa repr probes>", Py_file_input));
  if (!code) return false;
  py::Ref ran = py::Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!ran) return false;
  PyObject* repr_ = item(globals.get(), "repr_");
  PyObject* closure = item(globals.get(), "closure");
  if (repr_ == nullptr || closure == nullptr || !PyFunction_Check(repr_)) return false;
  // `type('Repr', (), {'__repr__': repr_})` makes a heap class whose tp_repr is the slot given to
  // any class with a Python-level `__repr__`. The N format hands the new dict's reference over to
  // the call.
  py::Ref probe = py::Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N",
                                                       "Repr", Py_BuildValue("{sO}", "__repr__", repr_)));
  if (!probe || !PyType_Check(probe.get())) return false;
  canon.python_repr_slot = reinterpret_cast<PyTypeObject*>(probe.get())->tp_repr;
  py::Ref str_probe = py::Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N",
                                                           "Str", Py_BuildValue("{sO}", "__str__", repr_)));
  if (!str_probe || !PyType_Check(str_probe.get())) return false;
  canon.python_str_slot = reinterpret_cast<PyTypeObject*>(str_probe.get())->tp_str;
  // A str slot equal to object's own would mean the probe installed no Python-level slot, which
  // leaves nothing to compare against.
  if (canon.python_str_slot == nullptr || canon.python_str_slot == PyBaseObject_Type.tp_str) return false;
  // The call slot of an ordinary Python function. Recording and guards compare functions against
  // it to see that no custom vectorcall replaced it.
  canon.function_vectorcall = reinterpret_cast<PyFunctionObject*>(repr_)->vectorcall;
  py::Ref inner = py::Ref::steal(PyObject_CallNoArgs(closure));
  if (!inner || !PyFunction_Check(inner.get())) return false;
  PyObject* cells = PyFunction_GetClosure(inner.get());
  // `closure()` returns `inner`, which has exactly one cell (the one holding `captured`). That
  // cell's type must be the builtin cell type.
  if (cells == nullptr || !PyTuple_Check(cells) || PyTuple_GET_SIZE(cells) != 1) return false;
  canon.cell_type = Py_TYPE(PyTuple_GET_ITEM(cells, 0));
  if (canon.cell_type != &PyCell_Type) return false;

  canon.object_repr = PyBaseObject_Type.tp_repr;
  canon.type_repr = PyType_Type.tp_repr;
  canon.function_repr = PyFunction_Type.tp_repr;
  canon.object_str = PyBaseObject_Type.tp_str;
  // The Python repr slot must differ from object's, or a class with its own `__repr__` could not
  // be told apart from one that inherits object's.
  if (canon.python_repr_slot == nullptr || canon.python_repr_slot == canon.object_repr) return false;
  py::Ref object_dict = py::Ref::steal(PyType_GetDict(&PyBaseObject_Type));
  if (!object_dict) return false;
  // Borrowed from object's and type's dicts. Recording compares type look-ups against these to
  // detect an overridden `__class__`, `__format__` or `__name__`.
  canon.class_descriptor = item(object_dict.get(), "__class__");
  canon.format_descriptor = item(object_dict.get(), "__format__");
  if (canon.class_descriptor == nullptr || canon.format_descriptor == nullptr) return false;
  py::Ref type_dict = py::Ref::steal(PyType_GetDict(&PyType_Type));
  if (!type_dict) return false;
  canon.type_name_descriptor = item(type_dict.get(), "__name__");
  if (canon.type_name_descriptor == nullptr) return false;

  py::Ref collections = py::Ref::steal(PyImport_ImportModule("_collections"));
  if (!collections) return false;
  py::Ref tuple_getter = py::Ref::steal(PyObject_GetAttrString(collections.get(), "_tuplegetter"));
  if (!tuple_getter || !PyType_Check(tuple_getter.get())) return false;
  canon.tuple_getter_type = reinterpret_cast<PyTypeObject*>(tuple_getter.release());  // static type, kept
  py::Ref enum_module = py::Ref::steal(PyImport_ImportModule("enum"));
  if (!enum_module) return false;
  py::Ref enum_property = py::Ref::steal(PyObject_GetAttrString(enum_module.get(), "property"));
  if (!enum_property || !PyType_Check(enum_property.get())) return false;
  py::Ref enum_property_dict = py::Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(enum_property.get())));
  if (!enum_property_dict) return false;
  // Recording compares a descriptor type's `__get__` with this, to confirm that enum.property's
  // own getter runs.
  canon.enum_property_get = item(enum_property_dict.get(), "__get__");
  if (canon.enum_property_get == nullptr || !PyFunction_Check(canon.enum_property_get)) return false;
  Py_INCREF(canon.enum_property_get);  // kept with the class, for the process
  canon.enum_property_type = reinterpret_cast<PyTypeObject*>(enum_property.release());

  PyObject* builtins = PyEval_GetBuiltins();
  const struct {
    py::Ref* slot;
    const char* name;
  } kBuiltins[] = {{&canon.builtin_id, "id"},
                   {&canon.builtin_repr, "repr"},
                   {&canon.builtin_str, "str"},
                   {&canon.builtin_type, "type"},
                   {&canon.builtin_ascii, "ascii"},
                   {&canon.builtin_len, "len"},
                   {&canon.builtin_isinstance, "isinstance"},
                   {&canon.builtin_getattr, "getattr"}};
  // Every builtin that certified code may call. A missing one fails the build, because
  // `builtin_named` must answer for each name in this list.
  for (const auto& builtin : kBuiltins) {
    PyObject* found = item(builtins, builtin.name);
    if (found == nullptr) return false;
    *builtin.slot = py::Ref::borrow(found);
  }
  // The module and its get_ident let recording check that a thread-guard wrapper still reaches the
  // real get_ident.
  canon.thread_module = py::Ref::steal(PyImport_ImportModule("_thread"));
  if (!canon.thread_module) return false;
  canon.get_ident = py::Ref::steal(PyObject_GetAttrString(canon.thread_module.get(), "get_ident"));
  if (!canon.get_ident) return false;

  const struct {
    py::Ref* slot;
    const char* text;
  } kNames[] = {{&canon.name_repr, "__repr__"},   {&canon.name_class, "__class__"},
                {&canon.name_format, "__format__"}, {&canon.name_id, "id"},
                {&canon.name_get_ident, "get_ident"}, {&canon.name_thread, "_thread"},
                {&canon.name_py_repr, "Py_Repr"}, {&canon.name_fget, "fget"},
                {&canon.name_str, "__str__"}, {&canon.name_name, "__name__"},
                {&canon.name_value_repr, "_value_repr_"}, {&canon.name_member_name, "_name_"},
                {&canon.name_member_value, "_value_"}, {&canon.name_get, "__get__"},
                {&canon.name_repr_builtin, "repr"}, {&canon.some_text, "text"}};
  // Each name is interned once, so every look-up for the process uses the same key objects. A
  // failed allocation fails the build.
  for (const auto& name : kNames) {
    *name.slot = interned(name.text);
    if (!*name.slot) return false;
  }
  return true;
}

}  // namespace

// Maps a global name read by certified code to the builtin kept under it. Any name outside the
// eight kept ones gives null, which recording refuses.
PyObject* Canon::builtin_named(std::string_view name) const {
  if (name == "repr") return builtin_repr.get();
  if (name == "str") return builtin_str.get();
  if (name == "type") return builtin_type.get();
  if (name == "ascii") return builtin_ascii.get();
  if (name == "id") return builtin_id.get();
  if (name == "len") return builtin_len.get();
  if (name == "isinstance") return builtin_isinstance.get();
  if (name == "getattr") return builtin_getattr.get();
  return nullptr;
}

bool preload() {
  // The settings are read on every call, so later changes are seen even after the state is built.
  // Returning true means either already handled or disabled.
  read_config();
  if (BUILT || !ENABLED.load()) return true;
  BUILT = true;
  auto* built = new Canon;
  // `build` can fail with or without a Python error. Both cases are cleared and leave CANON null,
  // so the import still succeeds.
  if (!build(*built)) {
    // The probes do not match this interpreter: reuse stays off.
    PyErr_Clear();
    return true;
  }
  // An audit module that raises fails the import; one that does not
  // support this interpreter leaves reuse off.
  py::Ref audit = load_audit_module();
  // An empty audit module result propagates its Python error and fails the caller.
  if (!audit) return false;
  py::Ref supported = py::Ref::steal(PyObject_GetAttrString(audit.get(), "SUPPORTED"));
  if (!supported) return false;
  const int truth = PyObject_IsTrue(supported.get());
  if (truth < 0) return false;
  // A falsy SUPPORTED leaves CANON null without raising.
  if (truth == 0) return true;
  built->classify = py::Ref::steal(PyObject_GetAttrString(audit.get(), "classify"));
  if (!built->classify) return false;
  CANON = built;  // never freed: read by every thread until the process ends
  return true;
}

const Canon* canon() { return CANON; }

// Compares the installed frame evaluator with the default one. Any replacement installed through
// the PEP 523 hook makes this false.
bool trusted_eval_frame() {
  return _PyInterpreterState_GetEvalFrameFunc(PyInterpreterState_Get()) == _PyEval_EvalFrameDefault;
}

bool context_ok(uint32_t depth) {
  PyThreadState* thread = PyThreadState_Get();
  // Eight recursion units per nested repr, plus 64 spare. For depth 3 that is 3*8+64 = 88 units,
  // which must remain on the Python counter.
  const int64_t needed = int64_t(depth) * 8 + 64;
  if (thread->py_recursion_remaining < needed) return false;
#if PY_VERSION_HEX < 0x030E0000
  // Interpreters that still keep a separate C recursion counter must have the same headroom there
  // too.
  if (thread->c_recursion_remaining < needed) return false;
#endif
  PyObject* dict = PyThreadState_GetDict();
  // Without a thread-state dict there is no Py_Repr entry to consult.
  if (dict == nullptr) return true;
  if (!PyDict_Check(dict)) return false;
  // Py_Repr is the thread-dict key under which Py_ReprEnter lists the objects being repr'd on this
  // thread. A failed look-up is cleared and refuses.
  PyObject* running = PyDict_GetItemWithError(dict, CANON->name_py_repr.get());
  if (running == nullptr) {
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  // A value that is not a list, or a list holding any object, refuses.
  return PyList_Check(running) && PyList_GET_SIZE(running) == 0;
}

}  // namespace vexa::repr_reuse
