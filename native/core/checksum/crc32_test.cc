/*
 * Checks the one-shot CRC-32 against fixed input and checksum pairs, and that two incremental
 * updates give the one-shot value wherever the input is split.
 */
#include "core/checksum/crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa {
namespace {

TEST(Crc32, KnownVectors) {
  struct Case {
    std::string input;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xe8b7be43u},
      {"123456789", 0xcbf43926u},  // the standard check value
      {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
  };
  for (const auto& c : cases) EXPECT_EQ(crc32(c.input.data(), c.input.size()), c.crc) << c.input;
}

TEST(Crc32, IncrementalEqualsOneShotAtEverySplit) {
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
  const uint32_t whole = crc32(data);
  // Splits 0 through 100 include empty pieces and put the 8-byte block loop and the byte tail at
  // every alignment.
  for (size_t split = 0; split <= data.size(); ++split) {
    Crc32 crc;
    crc.update(std::span(data).first(split));
    crc.update(std::span(data).subspan(split));
    ASSERT_EQ(crc.value(), whole) << split;
  }
}

}  // namespace
}  // namespace vexa
