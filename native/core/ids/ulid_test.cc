#include "core/ids/ulid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vexa {
namespace {

std::string text_of(const Ulid& u) {
  auto t = u.text();
  return std::string(t.data(), t.size());
}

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

TEST(Ulid, ParseRejectsBadText) {
  Ulid out;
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
  EXPECT_GT(u.time_ms, uint64_t{1'600'000'000'000});
}

}  // namespace
}  // namespace vexa
