#include "platform/regular_file.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "platform/win32.h"

namespace platform {

FILE* OpenRegularFileForReading(const wchar_t* path) {
  if (!path || !*path) {
    errno = ENOENT;
    return nullptr;
  }
  // The sharing of the C runtime's "rb". CreateFileW does not wait for a pipe's server; the
  // type test below keeps pipes, consoles and devices out.
  HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    errno = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? ENOENT : EACCES;
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    errno = EINVAL;
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  FILE* file = _fdopen(fd, "rb");
  if (!file) _close(fd);
  return file;
}

int64_t FileSize64(FILE* file) {
  if (!file) return -1;
  const intptr_t os = _get_osfhandle(_fileno(file));
  LARGE_INTEGER size;
  if (os == -1 || !GetFileSizeEx(reinterpret_cast<HANDLE>(os), &size) || size.QuadPart < 0) return -1;
  return size.QuadPart;
}

}  // namespace platform
