// MessagePack writing, always in the shortest form the format allows.
//
// Every function appends to a byte vector. Header functions write only the
// header; the caller appends the body. Lengths that do not fit the format's
// 32-bit fields are the caller's responsibility (`fits_u32`).
//
// Thread safety: stateless; the output vector belongs to the caller.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/msgpack/byte_buffer.h"

namespace vexa::msgpack {

using Bytes = ByteBuffer;

// The header writers take uint32_t lengths, so callers check a size_t or 64-bit length with this
// before converting it.
inline constexpr bool fits_u32(uint64_t n) { return n <= 0xffffffffu; }

// Room for `n` more bytes at the end of `out`, uninitialised; returns where
// they start.
inline uint8_t* grow(Bytes& out, size_t n) { return out.grow(n); }

inline void put_u8(Bytes& out, uint8_t v) { out.push_back(v); }

// Most significant byte first, as MessagePack stores multi-byte numbers: 0x1234 becomes 0x12 0x34.
inline void put_be16(Bytes& out, uint16_t v) {
  uint8_t* p = grow(out, 2);
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Shifts of 24, 16, 8 and 0 place each byte, most significant first.
inline void put_be32(Bytes& out, uint32_t v) {
  uint8_t* p = grow(out, 4);
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

inline void put_be64(Bytes& out, uint64_t v) {
  uint8_t* p = grow(out, 8);
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

inline void append(Bytes& out, const void* data, size_t size) { out.append(data, size); }

inline void write_nil(Bytes& out) { put_u8(out, 0xc0); }
inline void write_bool(Bytes& out, bool v) { put_u8(out, v ? 0xc3 : 0xc2); }

// Picks the shortest form. Below 0x80 the value is its own single byte; larger values get a marker
// and then 1, 2, 4 or 8 payload bytes. For example, 300 is above 0xff, so it becomes 0xcd 0x01
// 0x2c.
inline void write_uint(Bytes& out, uint64_t v) {
  if (v < 0x80) {
    put_u8(out, uint8_t(v));
  } else if (v <= 0xff) {
    put_u8(out, 0xcc);
    put_u8(out, uint8_t(v));
  } else if (v <= 0xffff) {
    put_u8(out, 0xcd);
    put_be16(out, uint16_t(v));
  } else if (v <= 0xffffffffu) {
    put_u8(out, 0xce);
    put_be32(out, uint32_t(v));
  } else {
    put_u8(out, 0xcf);
    put_be64(out, v);
  }
}

// Non-negative values go through write_uint and so use the unsigned forms. Negative values use the
// signed markers, at the narrowest width whose minimum they reach.
inline void write_int(Bytes& out, int64_t v) {
  if (v >= 0) {
    write_uint(out, uint64_t(v));
  } else if (v >= -32) {
    // -32..-1 take one byte, the value's two's complement: -1 gives 0xff and -32 gives 0xe0.
    put_u8(out, uint8_t(int8_t(v)));
  } else if (v >= INT8_MIN) {
    put_u8(out, 0xd0);
    put_u8(out, uint8_t(int8_t(v)));
  } else if (v >= INT16_MIN) {
    put_u8(out, 0xd1);
    put_be16(out, uint16_t(int16_t(v)));
  } else if (v >= INT32_MIN) {
    put_u8(out, 0xd2);
    put_be32(out, uint32_t(int32_t(v)));
  } else {
    put_u8(out, 0xd3);
    put_be64(out, uint64_t(v));
  }
}

// Always the 9-byte 64-bit float form. The bits are copied with memcpy rather than converted, then
// written big-endian like an integer.
inline void write_f64(Bytes& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put_u8(out, 0xcb);
  put_be64(out, bits);
}

// Below 32 the length goes in the marker's low five bits, so 31 gives 0xbf. Longer strings get an
// 8-, 16- or 32-bit length after the marker.
inline void write_str_header(Bytes& out, uint32_t len) {
  if (len < 32) {
    put_u8(out, uint8_t(0xa0 | len));
  } else if (len <= 0xff) {
    put_u8(out, 0xd9);
    put_u8(out, uint8_t(len));
  } else if (len <= 0xffff) {
    put_u8(out, 0xda);
    put_be16(out, uint16_t(len));
  } else {
    put_u8(out, 0xdb);
    put_be32(out, len);
  }
}

inline void write_str(Bytes& out, std::string_view s) {
  // The size is converted to 32 bits here, so longer strings must be checked with fits_u32 first.
  write_str_header(out, uint32_t(s.size()));
  append(out, s.data(), s.size());
}

// Binary has no one-byte fixed form, so even an empty binary takes two bytes.
inline void write_bin_header(Bytes& out, uint32_t len) {
  if (len <= 0xff) {
    put_u8(out, 0xc4);
    put_u8(out, uint8_t(len));
  } else if (len <= 0xffff) {
    put_u8(out, 0xc5);
    put_be16(out, uint16_t(len));
  } else {
    put_u8(out, 0xc6);
    put_be32(out, len);
  }
}

inline void write_bin(Bytes& out, const void* data, size_t size) {
  write_bin_header(out, uint32_t(size));
  append(out, data, size);
}

// Arrays and maps have a four-bit fixed form for lengths below 16 and no 8-bit length form, so
// lengths 16 to 65535 take the 16-bit form.
inline void write_array_header(Bytes& out, uint32_t len) {
  if (len < 16) {
    put_u8(out, uint8_t(0x90 | len));
  } else if (len <= 0xffff) {
    put_u8(out, 0xdc);
    put_be16(out, uint16_t(len));
  } else {
    put_u8(out, 0xdd);
    put_be32(out, len);
  }
}

inline void write_map_header(Bytes& out, uint32_t len) {
  if (len < 16) {
    put_u8(out, uint8_t(0x80 | len));
  } else if (len <= 0xffff) {
    put_u8(out, 0xde);
    put_be16(out, uint16_t(len));
  } else {
    put_u8(out, 0xdf);
    put_be32(out, len);
  }
}


}  // namespace vexa::msgpack

namespace vexa::msgpack {

// Encoded sizes, for callers that make room once and fill it with a Cursor.
constexpr size_t str_header_size(size_t len) { return len < 32 ? 1 : len <= 0xff ? 2 : len <= 0xffff ? 3 : 5; }
// These sizes follow the same thresholds as the writers' branches. If they disagreed, a Cursor
// would write past the room made or leave part of it unwritten.
constexpr size_t str_size(size_t len) { return str_header_size(len) + len; }
constexpr size_t bin_header_size(size_t len) { return len <= 0xff ? 2 : len <= 0xffff ? 3 : 5; }
// Payload lengths 1, 2, 4, 8 and 16 have fixed forms: a marker plus the type byte. Other lengths
// add a 1-, 2- or 4-byte length, so length 3 takes 3 bytes and 256 takes 4.
constexpr size_t ext_header_size(size_t len) {
  return len == 1 || len == 2 || len == 4 || len == 8 || len == 16 ? 2 : len <= 0xff ? 3 : len <= 0xffff ? 4 : 6;
}
// Same thresholds as write_uint and write_int: -33 is below -32, so it takes 2 bytes, and 1 << 32
// exceeds 0xffffffff, so it takes 9.
constexpr size_t int_size(int64_t v) {
  if (v >= 0) {
    const auto u = uint64_t(v);
    return u < 0x80 ? 1 : u <= 0xff ? 2 : u <= 0xffff ? 3 : u <= 0xffffffffu ? 5 : 9;
  }
  return v >= -32 ? 1 : v >= INT8_MIN ? 2 : v >= INT16_MIN ? 3 : v >= INT32_MIN ? 5 : 9;
}

// Writes into room already made (see `grow`), in the same shortest forms as
// the functions above; the caller sizes the room with the *_size functions.
class Cursor {
 public:
  // No bounds are checked. Every write advances at_ through room the caller made with grow and
  // sized with the *_size functions.
  explicit Cursor(uint8_t* at) : at_(at) {}
  uint8_t* position() const { return at_; }

  void byte(uint8_t v) { *at_++ = v; }
  void raw(const void* data, size_t size) {
    copy_bytes(at_, data, size);
    at_ += size;
  }
  void nil() { byte(0xc0); }
  // Only counts below 16 give a fixmap marker; the count shares the byte with the marker bits.
  void fixmap(uint8_t entries) { byte(uint8_t(0x80 | entries)); }
  void str_header(size_t len) {
    if (len < 32) {
      byte(uint8_t(0xa0 | len));
    } else if (len <= 0xff) {
      byte(0xd9);
      byte(uint8_t(len));
    } else if (len <= 0xffff) {
      byte(0xda);
      be(uint64_t(len), 2);
    } else {
      byte(0xdb);
      be(uint64_t(len), 4);
    }
  }
  void bin_header(size_t len) {
    if (len <= 0xff) {
      byte(0xc4);
      byte(uint8_t(len));
    } else if (len <= 0xffff) {
      byte(0xc5);
      be(uint64_t(len), 2);
    } else {
      byte(0xc6);
      be(uint64_t(len), 4);
    }
  }
  void ext_header(int8_t type, size_t len) {
    switch (len) {
      case 1: byte(0xd4); break;
      case 2: byte(0xd5); break;
      case 4: byte(0xd6); break;
      case 8: byte(0xd7); break;
      case 16: byte(0xd8); break;
      default:
        if (len <= 0xff) {
          byte(0xc7);
          byte(uint8_t(len));
        } else if (len <= 0xffff) {
          byte(0xc8);
          be(uint64_t(len), 2);
        } else {
          byte(0xc9);
          be(uint64_t(len), 4);
        }
    }
    // The type byte follows the length in every form, including the fixed-size ones.
    byte(uint8_t(type));
  }
  void str(std::string_view s) {
    str_header(s.size());
    raw(s.data(), s.size());
  }
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    byte(0xcb);
    // Big-endian: one store of the word, swapped on little-endian hosts.
    if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
    // After the swap, the word's bytes in memory order are big-endian on either kind of host.
    raw(&bits, sizeof bits);
  }
  // Takes its width from int_size, so it writes exactly what the size functions reserved.
  // Single-byte forms are the value's low byte, which covers 0..127 and -32..-1.
  void integer(int64_t v) {
    const size_t size = int_size(v);
    if (size == 1) {
      byte(uint8_t(v));
      return;
    }
    if (v >= 0) {
      // The marker depends only on the size and the sign; non-negative values never take the
      // signed forms, matching write_uint.
      byte(size == 2 ? 0xcc : size == 3 ? 0xcd : size == 5 ? 0xce : 0xcf);
    } else {
      byte(size == 2 ? 0xd0 : size == 3 ? 0xd1 : size == 5 ? 0xd2 : 0xd3);
    }
    // Writes the low size-1 bytes of the two's complement. For -200 (size 3) that is 0xff 0x38,
    // which reads back as the 16-bit value -200.
    be(uint64_t(v), size - 1);
  }

 private:
  // Stores the low `bytes` bytes of v, most significant first, then moves past them.
  void be(uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) at_[i] = uint8_t(v >> (8 * (bytes - 1 - i)));
    at_ += bytes;
  }
  uint8_t* at_;
};

// EXT header for a payload of `len` bytes with application type `type`.
inline void write_ext_header(Bytes& out, int8_t type, uint32_t len) {
  // Reserves exactly ext_header_size(len) bytes and lets Cursor fill them, so the Bytes and Cursor
  // paths share one encoding.
  Cursor(grow(out, ext_header_size(len))).ext_header(type, len);
}

}  // namespace vexa::msgpack
