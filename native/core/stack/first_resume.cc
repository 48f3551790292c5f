/*
 * Walks bytecode units from the start up to the offset's unit, stopping at a RETURN_GENERATOR or a
 * start RESUME.
 */
#include "core/stack/first_resume.h"

namespace vexa::stack {

bool offset_before_first_resume(std::span<const uint8_t> code, size_t offset, uint8_t resume,
                                uint8_t return_generator) {
  // Odd offsets round down to their unit: offset 3 is unit 1.
  const size_t target = offset / 2;
  const size_t units = code.size() / 2;
  if (target >= units) return false;
  for (size_t i = 0; i <= target; ++i) {
    const uint8_t opcode = code[2 * i];
    const uint8_t argument = code[2 * i + 1];
    if (opcode == return_generator) return false;
    if (i == target) return opcode != resume || argument == kResumeDepthArgument;
    if (opcode == resume && argument != kResumeDepthArgument) return false;
  }
  return false;
}

}  // namespace vexa::stack
