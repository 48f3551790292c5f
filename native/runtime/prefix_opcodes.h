// The opcode numbers of RESUME and RETURN_GENERATOR, learnt once per process
// from the `opcode` module (they differ between interpreter versions).
//
// Needs the interpreter lock. A failed lookup is retried on the next call.
#pragma once

#include <cstdint>
#include <optional>

namespace vexa {

struct PrefixOpcodes {
  uint8_t resume = 0;
  uint8_t return_generator = 0;
};

// The pair, or nothing (no exception left set) when it cannot be learnt.
std::optional<PrefixOpcodes> prefix_opcodes();

}  // namespace vexa
