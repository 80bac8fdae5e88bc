#include "platform/regular_file.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "platform/win32.h"

namespace platform {

namespace {

// A handle for reading when path names a regular file, else INVALID_HANDLE_VALUE with errno set.
HANDLE OpenRegularHandle(const wchar_t* path) {
  if (!path || !*path) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  // The sharing of the C runtime's "rb". CreateFileW does not wait for a pipe's server; the
  // type test below keeps pipes, consoles and devices out.
  HANDLE handle = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    errno = (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? ENOENT : EACCES;
    return INVALID_HANDLE_VALUE;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    errno = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

HANDLE AsHandle(intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

FILE* OpenRegularFileForReading(const wchar_t* path) {
  HANDLE handle = OpenRegularHandle(path);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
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

static_assert(sizeof(intptr_t) == sizeof(HANDLE));

bool RegularFileReader::Open(const wchar_t* path) {
  Close();
  HANDLE handle = OpenRegularHandle(path);
  if (handle == INVALID_HANDLE_VALUE) return false;
  native_ = reinterpret_cast<intptr_t>(handle);
  return true;
}

void RegularFileReader::Close() {
  if (native_ != kClosed) CloseHandle(AsHandle(native_));
  native_ = kClosed;
}

int64_t RegularFileReader::ReadOnce(uint64_t offset, char* out, size_t n) {
  // On a handle opened without FILE_FLAG_OVERLAPPED the offset makes this a plain read there.
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(AsHandle(native_), out, static_cast<DWORD>(n), &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return got;
}

int64_t RegularFileReader::Size() const {
  LARGE_INTEGER size;
  if (native_ == kClosed || !GetFileSizeEx(AsHandle(native_), &size) || size.QuadPart < 0) return -1;
  return size.QuadPart;
}

}  // namespace platform
