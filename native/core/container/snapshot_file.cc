/*
 * Implements the snapshot's read side: one descriptor installed atomically at most once and closed
 * by the destructor, positioned reads that loop until the span is full, and errno-based errors.
 */
#include "core/container/snapshot_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/invariant.h"

namespace vexa::container {

IoError system_error(const std::string& what) {
  // errno is saved first, since building the message may change it.
  const int err = errno;
  IoError error = IoError::other(what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
  error.os_error = err;
  return error;
}

SnapshotFile::~SnapshotFile() {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) ::close(fd);
}

void SnapshotFile::install_read_handle(int fd) {
  int expected = -1;
  if (!fd_.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
    ::close(fd);
    fail_invariant("snapshot file installed more than once");
  }
}

IoStatus SnapshotFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return io_fail(IoError::unexpected_eof("short trace read"));
  size_t done = 0;
  while (done < out.size()) {
    // An offset beyond INT64_MAX cannot be expressed as `off_t`.
    if (offset + done > uint64_t(INT64_MAX)) return io_fail(IoError::invalid_data("frame offset overflow"));
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail(system_error("reading trace snapshot " + path_));
    }
    // pread returning 0 means the file ended before `out` was filled.
    if (n == 0) return io_fail(IoError::unexpected_eof("short trace read"));
    done += size_t(n);
  }
  return {};
}

}  // namespace vexa::container
