// Spreading addresses over a small table: Fibonacci hashing of the address
// without its alignment bits. Objects made one after another (the classes of
// one module) share their low address bits in patterns that a table indexed
// by shifted and xor-ed bits maps onto the same slot, run after run of the
// same layout; the multiplication mixes every bit into the index.
//
// Thread safety: stateless.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa {

// An index below 2^bits (0 < bits < 64) for `address`.
constexpr size_t address_hash(uintptr_t address, unsigned bits) {
  return size_t(((uint64_t(address) >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

}  // namespace vexa
