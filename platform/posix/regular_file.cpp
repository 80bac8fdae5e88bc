#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/internal/path.h"

namespace platform {

namespace {

// A descriptor for reading when path names a regular file, else -1 with errno set.
int OpenRegularFd(const wchar_t* path) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  const std::string native = platform::posix::ToNativePath(path);
  // O_NONBLOCK: opening a FIFO without a writer, or a device, returns at once. The type is then
  // taken from the descriptor itself, so a file swapped in after a check cannot slip through.
  int fd;
  do {
    fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FILE* OpenRegularFileForReading(const wchar_t* path) {
  const int fd = OpenRegularFd(path);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}

int64_t FileSize64(FILE* file) {
  if (!file) return -1;
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || st.st_size < 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool RegularFileReader::Open(const wchar_t* path) {
  Close();
  const int fd = OpenRegularFd(path);
  if (fd < 0) return false;
  native_ = fd;
  return true;
}

void RegularFileReader::Close() {
  if (native_ != kClosed) close(static_cast<int>(native_));
  native_ = kClosed;
}

int64_t RegularFileReader::ReadOnce(uint64_t offset, char* out, size_t n) {
  for (;;) {
    const ssize_t got = pread(static_cast<int>(native_), out, n, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

int64_t RegularFileReader::Size() const {
  struct stat st;
  if (native_ == kClosed || fstat(static_cast<int>(native_), &st) != 0 || st.st_size < 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace platform
