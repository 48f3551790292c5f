// I/O-style errors of the container, the frame store and the writer thread.
//
// An error is a kind and a message. The Python layer turns BrokenPipe into
// BrokenPipeError, TimedOut into TimeoutError and every other kind into
// OSError (see python/errors.h).
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <utility>

namespace vexa {

enum class IoErrorKind {
  kBrokenPipe,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kUnexpectedEof,
  kOther,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::kOther;
  std::string message;
  int os_error = 0;  // the errno of a failed system call, else 0

  // The disk (or the user's quota, or the file-size limit) is full.
  bool out_of_space() const { return os_error == ENOSPC || os_error == EDQUOT || os_error == EFBIG; }

  static IoError broken_pipe(std::string m) { return {IoErrorKind::kBrokenPipe, std::move(m)}; }
  static IoError invalid_input(std::string m) { return {IoErrorKind::kInvalidInput, std::move(m)}; }
  static IoError invalid_data(std::string m) { return {IoErrorKind::kInvalidData, std::move(m)}; }
  static IoError timed_out(std::string m) { return {IoErrorKind::kTimedOut, std::move(m)}; }
  static IoError unexpected_eof(std::string m) { return {IoErrorKind::kUnexpectedEof, std::move(m)}; }
  static IoError other(std::string m) { return {IoErrorKind::kOther, std::move(m)}; }
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// For operations that return nothing on success.
using IoStatus = std::expected<void, IoError>;

inline std::unexpected<IoError> io_fail(IoError error) { return std::unexpected(std::move(error)); }

}  // namespace vexa
