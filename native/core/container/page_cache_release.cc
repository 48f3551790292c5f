#include "core/container/page_cache_release.h"

#include <fcntl.h>

#include <cerrno>

namespace vexa::container {

void PageCacheRelease::after_write(uint64_t written) {
  const uint64_t complete = written - written % kWindow;
  if (!advising_ || complete <= written_back_from_) return;
  int rc;
  do {
    rc = ::sync_file_range(fd_, off_t(written_back_from_), off_t(complete - written_back_from_),
                           SYNC_FILE_RANGE_WRITE);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    advising_ = false;
    return;
  }
  written_back_from_ = complete;
  if (complete > kKept) release_up_to(complete - kKept);
}

void PageCacheRelease::after_sync(uint64_t written) {
  // From the start again: pages that were still being written back when
  // their window was released are clean now.
  released_ = 0;
  if (advising_ && written >= kWindow) release_up_to(written - written % kWindow);
}

void PageCacheRelease::release_up_to(uint64_t end) {
  if (end <= released_) return;
  if (::posix_fadvise(fd_, off_t(released_), off_t(end - released_), POSIX_FADV_DONTNEED) != 0) {
    advising_ = false;
    return;
  }
  released_ = end;
}

}  // namespace vexa::container
