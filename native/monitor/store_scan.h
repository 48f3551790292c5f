// The handled store instructions of a code object, read straight from its
// bytecode: what `dis.get_instructions` reports for them (offset, opname,
// argval), without building an `Instruction` per code unit (dis costs about
// ten microseconds per code unit, paid for every recorded code object).
//
// Opcode numbers are learnt once per process from `opcode.opmap`; when that
// fails the scan is unavailable and callers use `dis` instead.
//
// Contract: needs the interpreter lock. Results hold new references.
#pragma once

#include <Python.h>

#include <vector>

#include "monitor/assignments.h"

namespace vexa {

struct ScannedStore {
  int offset = 0;
  StoreKind kind = StoreKind::kFast;
  std::vector<StoreName> names;
};

enum class ScanResult : uint8_t {
  kDone,         // `out` holds the stores, in offset order
  kUnavailable,  // the opcode numbers are unknown (no exception set)
  kError,        // a Python exception is set
};

[[nodiscard]] ScanResult scan_stores(PyObject* code, std::vector<ScannedStore>& out);

}  // namespace vexa
