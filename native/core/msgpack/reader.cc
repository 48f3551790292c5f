/*
 * Decodes MessagePack bytes into the Value tree declared in reader.h. A private Decoder walks a
 * span with a position cursor: value() reads one tag byte and dispatches to helpers that read
 * big-endian fields, copy strings, binaries and extensions, and recurse into arrays and maps. A
 * depth that enter() checks against the nesting limit goes with each recursion. Failures come back
 * as invalid-data IoErrors that carry the byte offset. decode_prefix reports how many bytes the
 * first value used, and decode also requires that value to fill the whole span.
 */
#include "core/msgpack/reader.h"

#include <cstring>

namespace vexa::msgpack {

// A non-negative int64_t also counts, because the decoder stores every integer up to INT64_MAX as
// int64_t; 5 is stored that way even when read from a 0xcf field.
bool Value::as_uint(uint64_t& out) const {
  if (const auto* u = std::get_if<uint64_t>(&data)) {
    out = *u;
    return true;
  }
  if (const auto* i = std::get_if<int64_t>(&data); i && *i >= 0) {
    out = uint64_t(*i);
    return true;
  }
  return false;
}

// A uint64_t converts only up to INT64_MAX. The decoder stores uint64_t only for 0xcf values above
// that, so those values fail here.
bool Value::as_int(int64_t& out) const {
  if (const auto* i = std::get_if<int64_t>(&data)) {
    out = *i;
    return true;
  }
  if (const auto* u = std::get_if<uint64_t>(&data); u && *u <= uint64_t(INT64_MAX)) {
    out = int64_t(*u);
    return true;
  }
  return false;
}

// Scans the entries in map order, skips keys that are not strings and returns the first match.
// Returns nullptr when the value is not a map or when no key matches.
const Value* Value::find(std::string_view key) const {
  const Map* map = as_map();
  if (!map) return nullptr;
  for (const auto& [k, v] : *map) {
    if (const auto* s = k.as_str(); s && *s == key) return &v;
  }
  return nullptr;
}

namespace {

class Decoder {
 public:
  Decoder(std::span<const uint8_t> bytes, uint32_t limit) : bytes_(bytes), limit_(limit) {}

  // depth counts the containers around this value and is 0 for the top-level value.
  IoStatus value(Value& out, uint32_t depth) {
    uint8_t tag = 0;
    if (auto s = byte(tag); !s) return s;
    // Positive fixints are 0x00 to 0x7f. Negative fixints, 0xe0 to 0xff, are read as int8_t, so
    // 0xff gives -1.
    if (tag <= 0x7f) return set(out, int64_t(tag));
    if (tag >= 0xe0) return set(out, int64_t(int8_t(tag)));
    // fixmap and fixarray carry their count in the low four bits, and fixstr carries its length in
    // the low five bits.
    if ((tag & 0xf0) == 0x80) return map(out, tag & 0x0f, depth);
    if ((tag & 0xf0) == 0x90) return array(out, tag & 0x0f, depth);
    if ((tag & 0xe0) == 0xa0) return str(out, tag & 0x1f);
    uint64_t n = 0;
    switch (tag) {
      case 0xc0: out.data = Nil{}; return {};
      case 0xc2: out.data = false; return {};
      case 0xc3: out.data = true; return {};
      // be() reads the length and bin() then takes that many bytes; a length field cut short turns
      // the false from be() into eof().
      case 0xc4: return be(1, n) ? bin(out, n) : eof();
      case 0xc5: return be(2, n) ? bin(out, n) : eof();
      case 0xc6: return be(4, n) ? bin(out, n) : eof();
      // Unlike the fixext tags, these read an explicit length, and ext() then reads the type byte
      // followed by the payload.
      case 0xc7: return be(1, n) ? ext(out, n) : eof();
      case 0xc8: return be(2, n) ? ext(out, n) : eof();
      case 0xc9: return be(4, n) ? ext(out, n) : eof();
      // The four bytes are the float32 bit pattern, and the value is widened to double when
      // stored.
      case 0xca: {
        if (!be(4, n)) return eof();
        const uint32_t bits = uint32_t(n);
        float f;
        std::memcpy(&f, &bits, 4);
        out.data = double(f);
        return {};
      }
      case 0xcb: {
        if (!be(8, n)) return eof();
        double d;
        std::memcpy(&d, &n, 8);
        out.data = d;
        return {};
      }
      case 0xcc: return be(1, n) ? set(out, int64_t(n)) : eof();
      case 0xcd: return be(2, n) ? set(out, int64_t(n)) : eof();
      case 0xce: return be(4, n) ? set(out, int64_t(n)) : eof();
      // Only values above INT64_MAX stay unsigned, so any value that fits keeps the same int64_t
      // form as the smaller integer tags.
      case 0xcf:
        if (!be(8, n)) return eof();
        if (n <= uint64_t(INT64_MAX)) return set(out, int64_t(n));
        out.data = n;
        return {};
      case 0xd0: return be(1, n) ? set(out, int64_t(int8_t(n))) : eof();
      case 0xd1: return be(2, n) ? set(out, int64_t(int16_t(n))) : eof();
      case 0xd2: return be(4, n) ? set(out, int64_t(int32_t(n))) : eof();
      case 0xd3: return be(8, n) ? set(out, int64_t(n)) : eof();
      // fixext tags imply the payload length, so only the type byte and the data follow.
      case 0xd4: return ext(out, 1);
      case 0xd5: return ext(out, 2);
      case 0xd6: return ext(out, 4);
      case 0xd7: return ext(out, 8);
      case 0xd8: return ext(out, 16);
      case 0xd9: return be(1, n) ? str(out, n) : eof();
      case 0xda: return be(2, n) ? str(out, n) : eof();
      case 0xdb: return be(4, n) ? str(out, n) : eof();
      case 0xdc: return be(2, n) ? array(out, n, depth) : eof();
      case 0xdd: return be(4, n) ? array(out, n, depth) : eof();
      case 0xde: return be(2, n) ? map(out, n, depth) : eof();
      case 0xdf: return be(4, n) ? map(out, n, depth) : eof();
      default:
        // pos_ has already passed the tag byte, so pos_ - 1 reports the offset of the bad tag
        // itself.
        return fail("invalid MessagePack type byte 0x" + hex(tag), pos_ - 1);
    }
  }

  size_t position() const { return pos_; }

 private:
  static std::string hex(uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    // The high nibble comes first, so 0xc1 gives "c1".
    return {digits[b >> 4], digits[b & 15]};
  }

  static IoStatus set(Value& out, int64_t v) {
    out.data = v;
    return {};
  }

  IoStatus fail(std::string message, size_t at) const {
    return io_fail(IoError::invalid_data(message + " at offset " + std::to_string(at)));
  }
  IoStatus eof() const { return fail("truncated MessagePack value", pos_); }

  size_t remaining() const { return bytes_.size() - pos_; }

  IoStatus byte(uint8_t& out) {
    if (remaining() < 1) return eof();
    out = bytes_[pos_++];
    return {};
  }

  // Folds the bytes most significant first, so 0x01 0x02 with width 2 gives 258. It moves the
  // cursor only on success.
  bool be(size_t width, uint64_t& out) {
    if (remaining() < width) return false;
    out = 0;
    for (size_t i = 0; i < width; ++i) out = (out << 8) | bytes_[pos_ + i];
    pos_ += width;
    return true;
  }

  // n is compared as 64 bits before the cast, so a declared 32-bit length larger than the rest of
  // the input fails here before any copy.
  IoStatus take(uint64_t n, const uint8_t*& start) {
    if (remaining() < n) return eof();
    start = bytes_.data() + pos_;
    pos_ += size_t(n);
    return {};
  }

  IoStatus str(Value& out, uint64_t n) {
    const uint8_t* p = nullptr;
    if (auto s = take(n, p); !s) return s;
    out.data = std::string(reinterpret_cast<const char*>(p), size_t(n));
    return {};
  }

  IoStatus bin(Value& out, uint64_t n) {
    const uint8_t* p = nullptr;
    if (auto s = take(n, p); !s) return s;
    out.data = Binary{std::vector<uint8_t>(p, p + n)};
    return {};
  }

  IoStatus ext(Value& out, uint64_t n) {
    uint8_t type = 0;
    if (auto s = byte(type); !s) return s;
    const uint8_t* p = nullptr;
    if (auto s = take(n, p); !s) return s;
    out.data = Ext{int8_t(type), std::vector<uint8_t>(p, p + n)};
    return {};
  }

  // The depth of the container itself is checked. With a limit of 1, a top-level array (depth 0)
  // passes and an array nested in it (depth 1) fails.
  IoStatus enter(uint32_t depth) const {
    if (depth >= limit_) return fail("MessagePack nesting exceeds " + std::to_string(limit_) + " levels", pos_);
    return {};
  }

  IoStatus array(Value& out, uint64_t n, uint32_t depth) {
    if (auto s = enter(depth); !s) return s;
    // Every element takes at least one byte; this bounds the reservation.
    if (n > remaining()) return eof();
    Array items;
    // The elements are default-constructed and then decoded in place. On failure the partial
    // vector is dropped and out is left untouched.
    items.resize(size_t(n));
    for (auto& item : items) {
      if (auto s = value(item, depth + 1); !s) return s;
    }
    out.data = std::move(items);
    return {};
  }

  IoStatus map(Value& out, uint64_t n, uint32_t depth) {
    if (auto s = enter(depth); !s) return s;
    // Each entry needs at least one byte for its key and one for its value, so more than half the
    // remaining bytes cannot fit.
    if (n > remaining() / 2) return eof();
    Map entries;
    entries.resize(size_t(n));
    for (auto& [k, v] : entries) {
      if (auto s = value(k, depth + 1); !s) return s;
      if (auto s = value(v, depth + 1); !s) return s;
    }
    out.data = std::move(entries);
    return {};
  }

  std::span<const uint8_t> bytes_;
  uint32_t limit_;
  size_t pos_ = 0;
};

}  // namespace

IoResult<Decoded> decode_prefix(std::span<const uint8_t> bytes, uint32_t nesting_limit) {
  Decoder decoder(bytes, nesting_limit);
  Decoded result;
  if (auto s = decoder.value(result.value, 0); !s) return io_fail(std::move(s.error()));
  result.consumed = decoder.position();
  return result;
}

IoResult<Value> decode(std::span<const uint8_t> bytes, uint32_t nesting_limit) {
  auto decoded = decode_prefix(bytes, nesting_limit);
  if (!decoded) return io_fail(std::move(decoded.error()));
  // A span holding 0x01 0x02 decodes 1, consumes 1 byte, and fails here reporting offset 1.
  if (decoded->consumed != bytes.size()) {
    return io_fail(IoError::invalid_data("trailing bytes after MessagePack value at offset " +
                                         std::to_string(decoded->consumed)));
  }
  return std::move(decoded->value);
}

}  // namespace vexa::msgpack
