/*
 * Reads the store instructions of a code object from its bytecode, using opcode numbers looked up
 * in `opcode.opmap` and cached process-wide after the first success. `scan_stores` walks the
 * bytecode two bytes at a time, skipping `CACHE` units and folding `EXTENDED_ARG` prefixes into
 * the next argument. Each recognised store yields its offset, kind and target names, taken from
 * `co_localsplusnames` or `co_names`.
 */
#include "monitor/store_scan.h"

#include <atomic>
#include <optional>

#include "python/ref.h"

namespace vexa {
namespace {

struct StoreOpcodes {
  int cache = -1;
  int extended_arg = -1;
  int store_fast = -1;
  int store_deref = -1;
  int store_global = -1;
  int store_fast_load_fast = -1;   // absent before 3.13
  int store_fast_store_fast = -1;  // absent before 3.13
};

// Returns -1 when the name is missing or its value is outside 0 to 255, clearing the error so a
// lookup never leaves an exception set.
int opcode_number(PyObject* opmap, const char* name) {
  py::Ref item = py::Ref::steal(PyMapping_GetItemString(opmap, name));
  if (!item) {
    PyErr_Clear();
    return -1;
  }
  const long value = PyLong_AsLong(item.get());
  if (value < 0 || value > 255) {
    PyErr_Clear();
    return -1;
  }
  return int(value);
}

std::optional<StoreOpcodes> learn() {
  py::Ref opcode = py::Ref::steal(PyImport_ImportModule("opcode"));
  py::Ref opmap = opcode ? py::Ref::steal(PyObject_GetAttrString(opcode.get(), "opmap")) : py::Ref();
  if (!opmap) {
    PyErr_Clear();
    return std::nullopt;
  }
  StoreOpcodes ops;
  ops.cache = opcode_number(opmap.get(), "CACHE");
  ops.extended_arg = opcode_number(opmap.get(), "EXTENDED_ARG");
  ops.store_fast = opcode_number(opmap.get(), "STORE_FAST");
  ops.store_deref = opcode_number(opmap.get(), "STORE_DEREF");
  ops.store_global = opcode_number(opmap.get(), "STORE_GLOBAL");
  ops.store_fast_load_fast = opcode_number(opmap.get(), "STORE_FAST_LOAD_FAST");
  ops.store_fast_store_fast = opcode_number(opmap.get(), "STORE_FAST_STORE_FAST");
  // Only the five base opcodes are required; the two superinstructions may stay -1, and then they
  // are never matched.
  if (ops.cache < 0 || ops.extended_arg < 0 || ops.store_fast < 0 || ops.store_deref < 0 || ops.store_global < 0) {
    return std::nullopt;
  }
  return ops;
}

// Learnt under the interpreter lock; a failure is retried on the next call.
const StoreOpcodes* store_opcodes() {
  // The table is published through the acquire/release flag. A failed lookup leaves `known` false,
  // so for example a failed import of `opcode` makes this call return null and the next call try
  // again.
  static StoreOpcodes learnt;
  static std::atomic<bool> known{false};
  if (known.load(std::memory_order_acquire)) return &learnt;
  const auto ops = learn();
  if (!ops) return nullptr;
  learnt = *ops;
  known.store(true, std::memory_order_release);
  return &learnt;
}

bool add_name(PyObject* names, uint32_t index, std::vector<StoreName>& out) {
  // Rejects an index past the tuple's end, and `utf8` below skips non-string names. Both return
  // false, so the store is dropped rather than failing the scan.
  if (names == nullptr || !PyTuple_Check(names) || index >= uint32_t(PyTuple_GET_SIZE(names))) return false;
  PyObject* name = PyTuple_GET_ITEM(names, Py_ssize_t(index));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.push_back({py::Ref::borrow(name), std::string(utf8, size_t(size))});
  return true;
}

}  // namespace

ScanResult scan_stores(PyObject* code, std::vector<ScannedStore>& out) {
  out.clear();
  const StoreOpcodes* ops = store_opcodes();
  if (ops == nullptr) return ScanResult::kUnavailable;
  auto* code_object = reinterpret_cast<PyCodeObject*>(code);
  py::Ref bytecode = py::Ref::steal(PyCode_GetCode(code_object));  // deoptimised: caches are zero
  if (!bytecode) return ScanResult::kError;
  if (!PyBytes_Check(bytecode.get())) {
    PyErr_SetString(PyExc_TypeError, "co_code is not bytes");
    return ScanResult::kError;
  }
  const auto* units = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytecode.get()));
  // Each code unit is one opcode byte plus one argument byte; an odd trailing byte is ignored.
  const size_t count = size_t(PyBytes_GET_SIZE(bytecode.get())) / 2;
  PyObject* locals = code_object->co_localsplusnames;
  PyObject* globals = code_object->co_names;
  uint32_t extended = 0;
  for (size_t i = 0; i < count; ++i) {
    const int op = units[2 * i];
    if (op == ops->cache) continue;
    // Prefix bits build up across consecutive `EXTENDED_ARG` units. For example, `EXTENDED_ARG 1`
    // then `STORE_FAST 2` gives 0x102, or 258. The recorded offset is that of the store itself,
    // not of its prefix.
    const uint32_t arg = extended | units[2 * i + 1];
    if (op == ops->extended_arg) {
      extended = arg << 8;
      continue;
    }
    extended = 0;
    ScannedStore store;
    store.offset = int(2 * i);
    bool ok = false;
    if (op == ops->store_fast) {
      ok = add_name(locals, arg, store.names);
    } else if (op == ops->store_deref) {
      store.kind = StoreKind::kDeref;
      ok = add_name(locals, arg, store.names);
    } else if (op == ops->store_global) {
      store.kind = StoreKind::kGlobal;
      ok = add_name(globals, arg, store.names);
    } else if (op == ops->store_fast_load_fast) {
      // The superinstructions pack two 4-bit local indexes. For example, an argument of 0x21 names
      // local 2 (high half) and then local 1 (low half). Only the first index of
      // `STORE_FAST_LOAD_FAST` is a store.
      ok = add_name(locals, arg >> 4, store.names);
    } else if (op == ops->store_fast_store_fast) {
      ok = add_name(locals, arg >> 4, store.names) && add_name(locals, arg & 15, store.names);
    } else {
      continue;
    }
    // A store whose name lookup failed is skipped, but the scan still goes on and ends with
    // `kDone`.
    if (ok) out.push_back(std::move(store));
  }
  return ScanResult::kDone;
}

}  // namespace vexa
