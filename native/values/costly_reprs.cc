#include "values/costly_reprs.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "core/repr_cost/cost_table.h"
#include "module/functions.h"
#include "python/args.h"
#include "python/ref.h"

namespace vexa::costly_reprs {
namespace {

struct Guard {
  ReprCostTable table;
  std::vector<std::string> full;  // "module.qualname" of the types always repr'd in full
  bool everything_full = false;   // "*" in `full`: the guard is off
  std::vector<std::string> told;  // the types put over budget, in order
  // Weak references to the types over budget: a type that died must not
  // leave its verdict to a new type at the same address.
  std::unordered_map<uintptr_t, py::Ref> types;
};

Guard& guard() {
  static Guard* const instance = new Guard();  // lives as long as the process
  return *instance;
}

// "module.qualname", as the user writes it in the configuration.
std::string type_name(PyTypeObject* type) {
  std::string name;
  for (const char* attribute : {"__module__", "__qualname__"}) {
    py::Ref part = py::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), attribute));
    std::string text;
    if (!part || !PyUnicode_Check(part.get()) || !py::str_to_utf8(part.get(), text)) {
      PyErr_Clear();
      text = attribute[2] == 'm' ? "?" : type->tp_name;
    }
    if (!name.empty()) name += '.';
    name += text;
  }
  return name;
}

bool still_names(const py::Ref& weak, PyTypeObject* type) {
  py::Ref target = py::Ref::steal(PyObject_CallNoArgs(weak.get()));
  if (!target) PyErr_Clear();
  return target && target.get() == reinterpret_cast<PyObject*>(type);
}

}  // namespace

bool over_budget(PyTypeObject* type) {
  Guard& g = guard();
  if (g.everything_full) return false;
  const auto key = reinterpret_cast<uintptr_t>(type);
  const ReprCostTable::Entry* entry = g.table.find(key);
  if (entry == nullptr || entry->state != ReprCostTable::State::kOverBudget) return false;
  const auto found = g.types.find(key);
  if (found != g.types.end() && still_names(found->second, type)) return true;
  g.types.erase(key);
  g.table.forget(key);
  return false;
}

void account(PyTypeObject* type, int64_t ns, uint64_t length) {
  Guard& g = guard();
  if (g.everything_full) return;
  const auto key = reinterpret_cast<uintptr_t>(type);
  ReprCostTable::Entry& entry = g.table.entry(key);
  if (!g.table.add(entry, ns, length)) return;
  // Over budget for the first time (rare): unless the user wants this
  // type's full reprs, its values take the short form from now on.
  std::string name = type_name(type);
  for (const std::string& wanted : g.full) {
    if (wanted == name) {
      entry.state = ReprCostTable::State::kExempt;
      return;
    }
  }
  py::Ref weak = py::Ref::steal(PyWeakref_NewRef(reinterpret_cast<PyObject*>(type), nullptr));
  if (!weak) {
    PyErr_Clear();
    entry.state = ReprCostTable::State::kJudged;  // cannot be told apart from a successor: keep repr'ing
    return;
  }
  g.types[key] = std::move(weak);
  g.told.push_back(std::move(name));
}

}  // namespace vexa::costly_reprs

namespace vexa::module_functions {

PyObject* costly_reprs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::ArgSpec kSpec{"_costly_reprs", {"full", "reset"}, 0};
  PyObject* parsed[2];
  if (!py::parse_args(kSpec, args, nargs, kwnames, parsed)) return nullptr;
  bool reset = false;
  if (parsed[1] != nullptr && !py::arg_bool(kSpec, "reset", parsed[1], reset)) return nullptr;
  costly_reprs::Guard& g = costly_reprs::guard();
  if (parsed[0] != nullptr && parsed[0] != Py_None) {
    py::Ref sequence = py::Ref::steal(PySequence_Fast(parsed[0], "_costly_reprs: full must be a list of str"));
    if (!sequence) return nullptr;
    std::vector<std::string> full;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
      std::string name;
      if (!PyUnicode_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "_costly_reprs: full must be a list of str");
        return nullptr;
      }
      if (!py::str_to_utf8(item, name)) return nullptr;
      full.push_back(std::move(name));
    }
    g.everything_full = false;
    for (const std::string& name : full) g.everything_full = g.everything_full || name == "*";
    g.full = std::move(full);
    reset = true;  // verdicts made under the old list no longer hold
  }
  py::Ref told = py::Ref::steal(PyList_New(0));
  if (!told) return nullptr;
  for (const std::string& name : g.told) {
    py::Ref text = py::Ref::steal(PyUnicode_DecodeUTF8(name.data(), Py_ssize_t(name.size()), "replace"));
    if (!text || PyList_Append(told.get(), text.get()) < 0) return nullptr;
  }
  const ReprCostLimits& limits = g.table.limits();
  py::Ref result = py::Ref::steal(Py_BuildValue("{sOsLsK}", "types", told.get(), "mean_ns", (long long)limits.mean_ns,
                                                "mean_bytes", (unsigned long long)limits.mean_bytes));
  if (!result) return nullptr;
  if (reset) {
    g.table.clear();
    g.types.clear();
    g.told.clear();
  }
  return result.release();
}

}  // namespace vexa::module_functions
