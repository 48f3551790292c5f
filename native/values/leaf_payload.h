// Leaf payloads: the EXT code and bytes that the encoder's fallback writes
// for a value it does not encode natively (a datetime's isoformat text, a
// big int's bytes, a repr), and the small helpers that build them.
//
// All functions need the interpreter lock. Those returning bool or a Ref
// fail with a Python exception set.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "python/ref.h"

namespace vexa {

struct SerializerState;

// The EXT type codes the encoder writes.
namespace ext_code {
inline constexpr int8_t kRepr = 0;  // repr text, cycle marker or queryset note
inline constexpr int8_t kDatetime = 1;
inline constexpr int8_t kDate = 2;
inline constexpr int8_t kTime = 3;
inline constexpr int8_t kBigInt = 4;
inline constexpr int8_t kDecimal = 5;
inline constexpr int8_t kTuple = 6;
inline constexpr int8_t kSet = 7;
inline constexpr int8_t kFrozenset = 8;
inline constexpr int8_t kInterned = 9;
inline constexpr int8_t kSurrogateStr = 10;
inline constexpr int8_t kSharedContainer = 11;
inline constexpr int8_t kTruncated = 12;
inline constexpr int8_t kUnrecorded = 13;  // a value that could not be encoded (unrecorded_value.h)
inline constexpr int8_t kTruncatedContainer = 14;  // true length, then the kept items' container
inline constexpr int8_t kReprFailed = 127;
}  // namespace ext_code

struct LeafPayload {
  enum class Kind : uint8_t {
    kData,        // `data`/`size`, kept alive by `object`
    kScratch,     // the encoder's repr scratch text [start, end)
    kOverBudget,  // the value does not fit the byte cap
  };
  Kind kind = Kind::kData;
  int8_t code = 0;
  py::Ref object;
  const char* data = nullptr;
  size_t size = 0;
  size_t start = 0;
  size_t end = 0;

  static LeafPayload scratch(int8_t code, size_t start, size_t end) {
    LeafPayload payload;
    payload.kind = Kind::kScratch;
    payload.code = code;
    payload.start = start;
    payload.end = end;
    return payload;
  }
  static LeafPayload over_budget() {
    LeafPayload payload;
    payload.kind = Kind::kOverBudget;
    return payload;
  }
};

// An exact str with a UTF-8 form is used as it is; anything else (or a str
// with lone surrogates) is replaced by x.encode("utf-8").
bool utf8_payload(py::Ref x, int8_t code, LeafPayload& out);
// As `utf8_payload`, with x.encode("utf-8", "backslashreplace").
bool escaped_utf8_payload(py::Ref x, int8_t code, LeafPayload& out);
// `x` must be bytes or a bytes subclass ("data must be bytes"); a subclass's
// length is taken with len() and may not exceed its storage.
bool bytes_payload(py::Ref x, int8_t code, LeafPayload& out);

// An exact str unchanged; anything else through format(x), which must give a str.
py::Ref format_field(PyObject* x);
// The str objects joined left to right.
py::Ref concat_text(std::initializer_list<PyObject*> pieces);
// A module global of `vexa.serialize`; NameError when it is missing.
py::Ref serializer_global(const SerializerState& state, const py::Ref& name);

}  // namespace vexa
