#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/internal/path.h"

namespace platform {

FILE* OpenRegularFileForReading(const wchar_t* path) {
  if (!path || !*path) {
    errno = ENOENT;
    return nullptr;
  }
  const std::string native = platform::posix::ToNativePath(path);
  // O_NONBLOCK: opening a FIFO without a writer, or a device, returns at once.
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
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

}  // namespace platform
