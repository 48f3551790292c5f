// ULIDs: 48 bits of millisecond wall-clock time and 80 random bits, written
// as 26 characters of upper-case Crockford base-32.
//
// Thread safety: `Ulid::generate` may be called from any thread; each thread
// draws from its own random generator, seeded from the operating system.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vexa {

struct Ulid {
  static constexpr std::size_t kTextLength = 26;
  using Text = std::array<char, kTextLength>;

  uint64_t time_ms = 0;    // only the low 48 bits are used
  uint16_t random_hi = 0;  // bits 79..64 of the random part
  uint64_t random_lo = 0;  // bits 63..0 of the random part

  // A fresh ULID for the current wall-clock time.
  static Ulid generate();
  // Writes the canonical 26-character text into `out`.
  void write_text(char* out) const;
  Text text() const {
    Text t;
    write_text(t.data());
    return t;
  }
  // Parses the canonical text; false for a wrong length, a character outside
  // the alphabet, or a first character above '7' (more than 128 bits).
  static bool parse(std::string_view text, Ulid& out);
};

}  // namespace vexa
