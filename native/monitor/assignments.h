// Assignment records: with line events on, every store to a local, cell or
// global variable of recorded code becomes one record holding the variable's
// name and new value, written into the thread's frame store between the
// frame records.
//
// An instruction event arrives before its instruction runs, so a store seen
// by `monitor_instruction` is kept as the thread's pending assignment and its
// value is read at the thread's next callback (`Monitor::begin_callback`).
// A store still running then waits for a later callback; a store that never
// ran (its frame unwound at it) is forgotten (see core/assign/store_progress.h).
//
// Which instructions are stores is learnt once per code object from
// `dis.get_instructions` and kept in the monitor's `InstructionCache`; every
// other instruction location, and every location of excluded code, is
// switched off with DISABLE at its first event.
//
// Contract:
// - Everything here is used with the interpreter lock held.
// - `CodeInstructionMetadata` is immutable once built and shared by the
//   threads of one monitor; it holds Python references (through its code
//   metadata and names) and is dropped with the monitor, lock held.
// - `InstructionCache`'s lock is held for lookups and insertions only; no
//   Python code runs under it.
// - `ThreadAssignments` belongs to one thread's state within one monitor and
//   needs no lock. A pending assignment holds a strong reference to its
//   frame object only until the thread's next callback writes it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ids/frame_id.h"
#include "monitor/code_metadata.h"
#include "python/ref.h"

namespace vexa {

// Where a store puts its value.
enum class StoreKind : uint8_t {
  kFast,    // a function local (STORE_FAST and its pairs)
  kDeref,   // a cell or free variable (STORE_DEREF)
  kGlobal,  // a module global (STORE_GLOBAL)
};

struct StoreName {
  py::Ref name;      // str, for the lookup of the value
  std::string text;  // its UTF-8, for the record
};

// One handled store instruction of a code object.
struct CachedInstruction {
  StoreKind kind = StoreKind::kFast;
  std::vector<StoreName> names;  // one, or two for STORE_FAST_STORE_FAST
  std::string path;              // the record's "path": relative path ":" line
};

// What instruction events need to know about one recorded code object.
struct CodeInstructionMetadata {
  std::shared_ptr<const CodeEventMetadata> code;  // holds the code object
  std::unordered_map<int, CachedInstruction> stores;  // by instruction offset

  const CachedInstruction* store_at(int offset) const {
    auto found = stores.find(offset);
    return found == stores.end() ? nullptr : &found->second;
  }
};

// Code object address -> instruction metadata, one per monitor. Entries hold
// their code objects, so an address is not reused while cached.
class InstructionCache {
 public:
  std::shared_ptr<const CodeInstructionMetadata> lookup(uintptr_t address);
  // The entry now cached for the address (an existing one wins).
  std::shared_ptr<const CodeInstructionMetadata> insert(uintptr_t address,
                                                        std::shared_ptr<const CodeInstructionMetadata> metadata);

 private:
  std::mutex mutex_;
  std::unordered_map<uintptr_t, std::shared_ptr<const CodeInstructionMetadata>> entries_;
};

// A store seen by an instruction event whose value is not written yet.
struct PendingAssignment {
  const CodeInstructionMetadata* code = nullptr;  // owned by the monitor's cache
  const CachedInstruction* store = nullptr;
  int offset = 0;
  py::Ref frame;   // the storing frame
  py::Ref module;  // the qualified name's module, read at the instruction event
  std::optional<FrameId> frame_id;
  double time = 0.0;  // of the instruction event
};

// The pending-assignment flags of a thread's entry for a monitor.
inline constexpr uint8_t kCurrentAssignmentBit = 1u << 0;
inline constexpr uint8_t kWaitingAssignmentsBit = 1u << 1;

// One thread's pending assignments within one monitor.
struct ThreadAssignments {
  std::optional<PendingAssignment> current;
  std::vector<PendingAssignment> waiting;
  // Included code's instruction metadata seen by this thread (no lock).
  std::unordered_map<uintptr_t, std::shared_ptr<const CodeInstructionMetadata>> codes;

  uint8_t flags() const {
    return uint8_t((current ? kCurrentAssignmentBit : 0) | (waiting.empty() ? 0 : kWaitingAssignmentsBit));
  }
};

}  // namespace vexa
