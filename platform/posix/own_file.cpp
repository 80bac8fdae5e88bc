#include "platform/own_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/internal/path.h"
#include "platform/posix/internal/process.h"

namespace platform {

bool IsOwnPlainFile(HANDLE file) {
  const int fd = platform::posix::NativeFd(file);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

bool IsFileAtPath(HANDLE file, const wchar_t* path) {
  const int fd = platform::posix::NativeFd(file);
  struct stat open, named;
  if (fd < 0 || !path || fstat(fd, &open) != 0) return false;
  if (lstat(platform::posix::ToNativePath(path).c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace platform
