// Failed internal invariants.
//
// A broken invariant (an impossible state, a poisoned lock) is thrown as an
// `InvariantError`. Every entry point from the interpreter (callbacks, methods,
// module functions) catches it; no C++ exception ever crosses into the
// interpreter. Recoverable failures are returned as values instead (a Python
// exception, or an `IoError`).
//
// Thread safety: none needed; the type is an ordinary value.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vexa {

class InvariantError : public std::exception {
 public:
  explicit InvariantError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] inline void fail_invariant(std::string message) {
  throw InvariantError(std::move(message));
}

}  // namespace vexa

// Checks an internal invariant; a failure carries "assertion failed: <expr>".
#define VEXA_INVARIANT(condition)                                  \
  do {                                                             \
    if (!(condition)) [[unlikely]]                                 \
      ::vexa::fail_invariant("assertion failed: " #condition);     \
  } while (false)
