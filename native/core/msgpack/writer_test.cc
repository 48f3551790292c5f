/*
 * Checks every EXT header form against its expected bytes, covering the fixed-size lengths and the
 * edges of the 8-, 16- and 32-bit length forms. It also checks that ext_header_size equals the
 * number of bytes actually written.
 */
#include "core/msgpack/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vexa::msgpack {
namespace {

// Every EXT header form, with the size the writers reserve for it.
TEST(MsgpackWriter, ExtHeadersTakeTheShortestForm) {
  const struct {
    uint32_t length;
    std::vector<uint8_t> header;
  } cases[] = {
      {1, {0xd4, 0x05}},
      {2, {0xd5, 0x05}},
      {4, {0xd6, 0x05}},
      {8, {0xd7, 0x05}},
      {16, {0xd8, 0x05}},
      {0, {0xc7, 0x00, 0x05}},
      {3, {0xc7, 0x03, 0x05}},
      {17, {0xc7, 0x11, 0x05}},
      {255, {0xc7, 0xff, 0x05}},
      {256, {0xc8, 0x01, 0x00, 0x05}},
      {65535, {0xc8, 0xff, 0xff, 0x05}},
      {65536, {0xc9, 0x00, 0x01, 0x00, 0x00, 0x05}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The byte already in the buffer shows that the header is appended after existing data, not
    // written over it.
    Bytes out{0x99};
    write_ext_header(out, 5, c.length);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), c.header);
    EXPECT_EQ(ext_header_size(c.length), c.header.size());
  }
}

}  // namespace
}  // namespace vexa::msgpack
