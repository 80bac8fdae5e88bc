/*
 * Reads up to n bytes at an offset in chunks of at most kLargestRead, stopping early at end of
 * file.
 */
#include "platform/regular_file.h"

#include <cerrno>

namespace platform {

int64_t RegularFileReader::ReadAt(uint64_t offset, void* buffer, size_t n) {
  if (native_ == kClosed) {
    errno = EBADF;
    return -1;
  }
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    if (at > static_cast<uint64_t>(INT64_MAX)) break;  // no byte lies there
    const int64_t got = ReadOnce(at, out + done, n - done < kLargestRead ? n - done : kLargestRead);
    // A failed chunk returns -1 even after earlier chunks filled part of buffer, so that partial
    // count is lost.
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

}  // namespace platform
