// Keeps a long trace from filling the page cache.
//
// A trace is written once, front to back, and read later if at all; yet every
// byte written stays in the page cache until memory runs short. A trace of a
// few gigabytes then pushes the program's own cached files out, and each new
// page of cache costs the writer a fresh page to fill (on a virtual machine
// the host must first back it, which made the kernel's copy the largest part
// of recording a long trace there). Reusing a few megabytes of cache instead
// of taking new pages keeps that cost low and steady.
//
// So behind the writes, in windows of `kWindow` bytes:
// - once a window is complete, its writeback is started, without waiting;
// - what lies `kKept` bytes or more behind the newest complete window, written
//   back by then, leaves the cache. The kernel skips pages that are still
//   dirty or being written; they stay cached and leave the usual way.
// After the file is synced, every complete window leaves the cache, pages
// skipped before included.
// A trace shorter than a window is never touched: it is likely to be read
// right away.
//
// Both calls are advice and change no byte of the file. A failed call ends
// the advice for this file; write errors are told by the writes themselves
// and by the final sync.
//
// Thread safety: used by one thread at a time (the trace's writer thread).
#pragma once

#include <cstdint>

namespace vexa::container {

class PageCacheRelease {
 public:
  static constexpr uint64_t kWindow = uint64_t{8} << 20;
  static constexpr uint64_t kKept = 2 * kWindow;

  explicit PageCacheRelease(int fd) : fd_(fd) {}

  // The file's bytes up to `written` were handed to the kernel.
  void after_write(uint64_t written);
  // The file was synced up to `written`.
  void after_sync(uint64_t written);

 private:
  void release_up_to(uint64_t end);

  int fd_;
  uint64_t written_back_from_ = 0;  // writeback was started for the bytes before this
  uint64_t released_ = 0;           // the bytes before this were released
  bool advising_ = true;
};

}  // namespace vexa::container
