#include "core/flat/address_map.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace vexa {
namespace {

TEST(AddressMap, InsertFindReplaceErase) {
  AddressMap<int> map;
  EXPECT_EQ(map.find(16), nullptr);
  EXPECT_FALSE(map.erase(16));
  map.insert_or_assign(16, 1);
  map.insert_or_assign(32, 2);
  map.insert_or_assign(16, 3);
  ASSERT_NE(map.find(16), nullptr);
  EXPECT_EQ(*map.find(16), 3);
  EXPECT_EQ(*map.find(32), 2);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.erase(16));
  EXPECT_EQ(map.find(16), nullptr);
  EXPECT_EQ(*map.find(32), 2);
  EXPECT_EQ(map.size(), 1u);
}

// Random inserts and erases of clustered addresses (as frames on a stack
// are), checked against std::unordered_map after every step: probe runs that
// wrap around the table and backward shifts across the wrap are exercised.
TEST(AddressMap, AgreesWithUnorderedMap) {
  std::mt19937_64 random(7);
  AddressMap<uint64_t> map;
  std::unordered_map<uintptr_t, uint64_t> oracle;
  for (int step = 0; step < 200000; ++step) {
    const uintptr_t key = 0x7f0000001000 + 16 * (random() % 300);
    switch (random() % 3) {
      case 0:
      case 1: {
        const uint64_t value = random();
        map.insert_or_assign(key, value);
        oracle[key] = value;
        break;
      }
      default:
        EXPECT_EQ(map.erase(key), oracle.erase(key) == 1);
    }
    ASSERT_EQ(map.size(), oracle.size());
    if (step % 97 == 0) {
      for (uintptr_t probe = 0x7f0000001000; probe < 0x7f0000001000 + 16 * 300; probe += 16) {
        const auto found = oracle.find(probe);
        const uint64_t* value = map.find(probe);
        ASSERT_EQ(value != nullptr, found != oracle.end());
        if (value != nullptr) {
          ASSERT_EQ(*value, found->second);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vexa
