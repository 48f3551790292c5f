// MessagePack reading into a generic value tree.
//
// `decode` reads exactly one value and requires that nothing follows it;
// `decode_prefix` reads one value from the front and reports how many bytes
// it used. Nesting deeper than the given limit (arrays, maps and nothing
// else count) is refused, so hostile input cannot exhaust the stack.
// Errors are invalid-data `IoError`s naming the problem and its offset.
//
// Thread safety: stateless; a `Value` is an ordinary value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/io_error.h"

namespace vexa::msgpack {

struct Value;

struct Nil {
  bool operator==(const Nil&) const = default;
};
struct Binary {
  std::vector<uint8_t> bytes;
  bool operator==(const Binary&) const = default;
};
struct Ext {
  int8_t type = 0;
  std::vector<uint8_t> data;
  bool operator==(const Ext&) const = default;
};
using Array = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;  // entries in their written order

struct Value {
  // Strings hold raw bytes: they need not be valid UTF-8.
  std::variant<Nil, bool, int64_t, uint64_t, double, std::string, Binary, Array, Map, Ext> data;

  bool is_nil() const { return std::holds_alternative<Nil>(data); }
  const std::string* as_str() const { return std::get_if<std::string>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const Map* as_map() const { return std::get_if<Map>(&data); }
  const Ext* as_ext() const { return std::get_if<Ext>(&data); }
  const double* as_f64() const { return std::get_if<double>(&data); }
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  // Non-negative integers of either width; false for anything else.
  bool as_uint(uint64_t& out) const;
  // Integers that fit a signed 64-bit number; false for anything else.
  bool as_int(int64_t& out) const;
  // The value of the first entry whose key is the string `key`, or null.
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;
};

inline constexpr uint32_t kDefaultNestingLimit = 1024;

IoResult<Value> decode(std::span<const uint8_t> bytes, uint32_t nesting_limit = kDefaultNestingLimit);

struct Decoded {
  Value value;
  size_t consumed = 0;
};
IoResult<Decoded> decode_prefix(std::span<const uint8_t> bytes,
                                uint32_t nesting_limit = kDefaultNestingLimit);

}  // namespace vexa::msgpack
