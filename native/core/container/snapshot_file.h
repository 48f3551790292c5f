// The snapshot file of a capture: the temporary file the writer thread
// streams the container into, and a read-only handle, installed once when
// the writer starts, through which frame records are read back.
//
// It also holds the lock its chunk handles take to reach the records they
// keep in memory (chunk_handle.h).
//
// Ownership: shared by the capture, its chunk handles and its writer; the
// read handle is closed with the last of them.
// Thread safety: any thread; reads use positioned reads and never move a
// shared file offset.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/container/fork_aware_mutex.h"
#include "core/io_error.h"

namespace vexa::container {

class SnapshotFile {
 public:
  explicit SnapshotFile(std::string path) : path_(std::move(path)) {}
  ~SnapshotFile();
  SnapshotFile(const SnapshotFile&) = delete;
  SnapshotFile& operator=(const SnapshotFile&) = delete;

  const std::string& path() const { return path_; }

  // Takes ownership of `fd`; a second installation is a failed invariant.
  void install_read_handle(int fd);

  // Fills `out` from `offset`: "short trace read" at end of file, the system
  // error when a read fails.
  IoStatus read_at(uint64_t offset, std::span<uint8_t> out) const;

  std::shared_ptr<std::mutex> chunk_memory_mutex() const { return chunk_memory_mutex_.for_this_process(); }

 private:
  std::string path_;
  std::atomic<int> fd_{-1};
  mutable ForkAwareMutex chunk_memory_mutex_;
};

// An I/O error for the current `errno`, prefixed with what was being done.
IoError system_error(const std::string& what);

}  // namespace vexa::container
