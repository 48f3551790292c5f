/*
 * Tests copy_bytes at every length around its branches, then applies the same operations to a
 * ByteBuffer and to a std::vector model and compares them. The operations include inserting a
 * range taken from the buffer itself, inserting through input iterators, copying, moving and
 * assigning from the buffer's own bytes.
 */
#include "core/msgpack/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <sstream>
#include <vector>

namespace vexa::msgpack {
namespace {

TEST(ByteBuffer, CopiesEverySmallLengthExactly) {
  uint8_t source[40];
  for (size_t i = 0; i < sizeof source; ++i) source[i] = uint8_t(i + 1);
  // Lengths 0 to 33 reach each branch of copy_bytes: 0, 1 to 3 (three single bytes), 4 to 7 and 8
  // to 16 (two overlapping words), and over 16 (memcpy).
  for (size_t n = 0; n <= 33; ++n) {
    uint8_t target[48] = {};
    // Writing at offset 4 into a zeroed target lets the check catch any byte written before or
    // after the n copied ones.
    copy_bytes(target + 4, source, n);
    for (size_t i = 0; i < sizeof target; ++i) {
      const uint8_t expected = i >= 4 && i < 4 + n ? source[i - 4] : 0;
      ASSERT_EQ(target[i], expected) << "length " << n << ", byte " << i;
    }
  }
}

// The vector operations the writers use, against std::vector doing the same.
TEST(ByteBuffer, BehavesAsAByteVector) {
  ByteBuffer buffer;
  std::vector<uint8_t> model;
  for (int i = 0; i < 3000; ++i) {
    buffer.push_back(uint8_t(i));
    model.push_back(uint8_t(i));
  }
  const uint8_t middle[] = {7, 8, 9};
  buffer.insert(buffer.begin() + 10, std::begin(middle), std::end(middle));
  model.insert(model.begin() + 10, std::begin(middle), std::end(middle));
  // A range of the buffer itself, inserted while the buffer must grow.
  buffer.shrink_to_fit();
  buffer.insert(buffer.begin() + 1, buffer.begin() + 100, buffer.begin() + 200);
  const std::vector<uint8_t> part(model.begin() + 100, model.begin() + 200);  // a vector may not take its own
  model.insert(model.begin() + 1, part.begin(), part.end());
  buffer.erase(buffer.begin() + 5, buffer.begin() + 50);
  model.erase(model.begin() + 5, model.begin() + 50);
  buffer.insert(buffer.begin() + 2, 4, uint8_t(0xee));
  model.insert(model.begin() + 2, 4, uint8_t(0xee));
  buffer.resize(buffer.size() + 5, uint8_t(0xab));
  model.resize(model.size() + 5, uint8_t(0xab));
  ASSERT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), model);

  std::istringstream stream("input iterators");
  // istreambuf_iterator is only an input iterator, so the constructor's insert takes the push_back
  // path.
  ByteBuffer read(std::istreambuf_iterator<char>(stream), {});
  EXPECT_EQ(std::string(read.begin(), read.end()), "input iterators");
  std::istringstream more("XY");
  // "XY" is pushed after "input iterators" and then rotated to offset 5, giving "inputXY
  // iterators".
  read.insert(read.begin() + 5, std::istreambuf_iterator<char>(more), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string(read.begin(), read.end()), "inputXY iterators");

  ByteBuffer copy = buffer;
  EXPECT_EQ(copy, buffer);
  ByteBuffer moved = std::move(copy);
  EXPECT_EQ(moved, buffer);
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from buffer is empty
  copy.assign(moved.begin() + 3, moved.begin() + 9);
  EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.end()), std::vector<uint8_t>(model.begin() + 3, model.begin() + 9));
  // The range is pointers into moved itself, so assign copies it into a temporary and swaps, and
  // the source stays readable during the copy.
  moved.assign(moved.begin() + 3, moved.begin() + 9);  // its own bytes
  EXPECT_EQ(moved, copy);
}

}  // namespace
}  // namespace vexa::msgpack
