/*
 * Learns the RESUME and RETURN_GENERATOR opcode numbers from opcode.opmap once and caches the pair
 * packed in one atomic word; a failed lookup leaves the cache at 0, so the next call tries again.
 */
#include "runtime/prefix_opcodes.h"

#include <Python.h>

#include <atomic>

#include "python/ref.h"

namespace vexa {
namespace {

// 0 = not learnt yet; otherwise resume | return_generator << 8 | 1 << 16.
std::atomic<uint32_t> g_learnt{0};

std::optional<uint8_t> prefix_opcode(PyObject* opmap, const char* name) {
  PyObject* item = PyMapping_GetItemString(opmap, name);
  if (item == nullptr) return std::nullopt;
  const py::Ref held = py::Ref::steal(item);
  const long value = PyLong_AsLong(item);
  // Also catches PyLong_AsLong's -1 error result; the exception it leaves is cleared by
  // prefix_opcodes.
  if (value < 0 || value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

std::optional<PrefixOpcodes> learn_prefix_opcodes() {
  py::Ref opcode = py::Ref::steal(PyImport_ImportModule("opcode"));
  if (!opcode) return std::nullopt;
  py::Ref opmap = py::Ref::steal(PyObject_GetAttrString(opcode.get(), "opmap"));
  if (!opmap) return std::nullopt;
  const auto resume = prefix_opcode(opmap.get(), "RESUME");
  const auto return_generator = prefix_opcode(opmap.get(), "RETURN_GENERATOR");
  if (!resume || !return_generator) return std::nullopt;
  return PrefixOpcodes{*resume, *return_generator};
}

}  // namespace

std::optional<PrefixOpcodes> prefix_opcodes() {
  uint32_t learnt = g_learnt.load(std::memory_order_acquire);
  if (learnt == 0) {
    const auto pair = learn_prefix_opcodes();
    if (!pair) {
      PyErr_Clear();
      return std::nullopt;
    }
    // Bit 16 keeps the word non-zero even when both opcodes are 0; resume 0x12 and
    // return_generator 0x34 pack to 0x13412.
    learnt = pair->resume | (uint32_t(pair->return_generator) << 8) | (1u << 16);
    g_learnt.store(learnt, std::memory_order_release);
  }
  return PrefixOpcodes{uint8_t(learnt), uint8_t(learnt >> 8)};
}

}  // namespace vexa
