// Whether an instruction offset lies before a code object's first RESUME,
// read from its bytecode: an unwind there comes from a frame that never
// started, so the stack guard has no entry for it.
//
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::stack {

// The RESUME argument that does not mark the start of the function body.
inline constexpr uint8_t kResumeDepthArgument = 4;

// `code` is the code object's bytecode (two bytes per unit: opcode,
// argument); `offset` is in bytes. A RETURN_GENERATOR at or before the
// offset's unit means the frame had started (false); a RESUME at the unit
// counts as "before" only with argument 4, any other opcode there does; a
// start RESUME earlier means the body had begun (false).
bool offset_before_first_resume(std::span<const uint8_t> code, size_t offset, uint8_t resume,
                                uint8_t return_generator);

}  // namespace vexa::stack
