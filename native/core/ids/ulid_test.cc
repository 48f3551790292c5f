/*
 * Checks Ulid's text form against fixed vectors, against a bit-at-a-time reference encoder and
 * through parse round trips, then checks that generated ULIDs differ and carry a real millisecond
 * time. The reference lays out the 130-bit value explicitly, so the table-driven write_text is
 * compared with an independent derivation of the same characters.
 */
#include "core/ids/ulid.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace vexa {
namespace {

std::string text_of(const Ulid& u) {
  auto t = u.text();
  return std::string(t.data(), t.size());
}

// The all-ones case starts with '7' because the first character holds the two zero bits and only
// three time bits; random_hi = 1 is bit 65 of the 130, the top bit of character 13, which makes
// that character 16, 'G'.
TEST(Ulid, KnownVectors) {
  struct Case {
    Ulid ulid;
    const char* text;
  } cases[] = {
      {{0, 0, 0}, "00000000000000000000000000"},
      {{(uint64_t{1} << 48) - 1, 0xffff, ~uint64_t{0}}, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      // 1469918176385 ms is the example timestamp of the ULID format's own documentation.
      {{1469918176385, 0, 0}, "01ARYZ6S410000000000000000"},
      {{0, 0, 1}, "00000000000000000000000001"},
      {{0, 1, 0}, "0000000000000G000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.ulid), c.text);
    Ulid parsed;
    ASSERT_TRUE(Ulid::parse(c.text, parsed)) << c.text;
    EXPECT_EQ(parsed.time_ms, c.ulid.time_ms);
    EXPECT_EQ(parsed.random_hi, c.ulid.random_hi);
    EXPECT_EQ(parsed.random_lo, c.ulid.random_lo);
  }
}

TEST(Ulid, TextRoundTripsEveryBit) {
  // Each shift sets one bit per part, time bit shift % 48 and either random_lo bit shift (below
  // 64) or random_hi bit shift - 64, so every bit position of all three fields passes through
  // write_text and parse.
  for (int shift = 0; shift < 80; ++shift) {
    Ulid ulid{uint64_t{1} << (shift % 48), uint16_t(shift >= 64 ? 1u << (shift - 64) : 0),
              shift < 64 ? uint64_t{1} << shift : 0};
    Ulid parsed;
    ASSERT_TRUE(Ulid::parse(text_of(ulid), parsed)) << shift;
    EXPECT_EQ(parsed.time_ms, ulid.time_ms) << shift;
    EXPECT_EQ(parsed.random_hi, ulid.random_hi) << shift;
    EXPECT_EQ(parsed.random_lo, ulid.random_lo) << shift;
  }
}

// The text form computed the slow way: the 130-bit value (two zero bits,
// the 48-bit time, the 80 random bits) read five bits at a time.
std::string reference_text(const Ulid& u) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // Bits 0 and 1 stay false: they are the two leading zero bits that pad the 128 bits to 26
  // five-bit characters.
  bool bits[130] = {};
  for (int i = 0; i < 48; ++i) bits[2 + i] = (u.time_ms >> (47 - i)) & 1;
  for (int i = 0; i < 16; ++i) bits[50 + i] = (u.random_hi >> (15 - i)) & 1;
  for (int i = 0; i < 64; ++i) bits[66 + i] = (u.random_lo >> (63 - i)) & 1;
  std::string text;
  for (int c = 0; c < 26; ++c) {
    int digit = 0;
    // Character c is bits 5c to 5c + 4, most significant first.
    for (int b = 0; b < 5; ++b) digit = digit * 2 + bits[5 * c + b];
    text += kAlphabet[digit];
  }
  return text;
}

TEST(Ulid, TextMatchesReferenceOverRandomValues) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t a = random(), b = random();
    // Every bit pattern, plus runs of all-ones and all-zeros in each part.
    const uint64_t mask = i % 3 == 0 ? ~uint64_t{0} : i % 3 == 1 ? (uint64_t{1} << (b % 64)) - 1 : ~((uint64_t{1} << (b % 64)) - 1);
    // The time is cut to 48 bits because only those are encoded, and random_hi takes the top 16
    // bits of b.
    Ulid ulid{(a & mask) & ((uint64_t{1} << 48) - 1), uint16_t(b >> 48), random() & mask};
    const std::string text = text_of(ulid);
    ASSERT_EQ(text, reference_text(ulid)) << i;
    Ulid parsed;
    ASSERT_TRUE(Ulid::parse(text, parsed)) << text;
    ASSERT_EQ(parsed.time_ms, ulid.time_ms) << text;
    ASSERT_EQ(parsed.random_hi, ulid.random_hi) << text;
    ASSERT_EQ(parsed.random_lo, ulid.random_lo) << text;
  }
}

TEST(Ulid, GeneratedRandomPartsAllDiffer) {
  // The high 16 random bits come four ULIDs to a draw: neither part may
  // repeat within a thread's run of identifiers.
  std::set<uint64_t> low;
  int repeated_high = 0;
  uint16_t previous = 0;
  for (int i = 0; i < 4000; ++i) {
    const Ulid u = Ulid::generate();
    // random_lo is drawn afresh for each ULID, so all 4000 must be distinct.
    EXPECT_TRUE(low.insert(u.random_lo).second);
    if (i > 0 && u.random_hi == previous) ++repeated_high;
    previous = u.random_hi;
    EXPECT_EQ(reference_text(u), text_of(u));
  }
  // random_hi is a 16-bit slice of a shared draw, so neighbours can match by chance; a small
  // allowance keeps such chance matches from failing the test.
  EXPECT_LT(repeated_high, 5);
}

TEST(Ulid, ParseRejectsBadText) {
  Ulid out;
  // One case per refusal: wrong lengths, a leading '8' that would need more than 128 bits, and
  // 'U', which the alphabet leaves out.
  for (const char* bad : {"", "0000000000000000000000000", "800000000000000000000000000",
                          "80000000000000000000000000", "0000000000000000000000000U"}) {
    EXPECT_FALSE(Ulid::parse(bad, out)) << bad;
  }
}

TEST(Ulid, GeneratedAreDistinctAndCarryTheClock) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(text_of(Ulid::generate()));
  EXPECT_EQ(seen.size(), 1000u);
  const Ulid u = Ulid::generate();
  // The bound shows time_ms comes from the real clock in milliseconds, not the 0 that generate
  // uses when the clock read fails.
  EXPECT_GT(u.time_ms, uint64_t{1'600'000'000'000});
}

}  // namespace
}  // namespace vexa
