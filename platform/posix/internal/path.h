// Win32 path text -> the UTF-8 path on disk.
#pragma once
#include <string>

#include "platform/win32.h"

namespace platform::posix {

// Backslashes become '/', a leading \\?\ is dropped. Empty for a null path.
std::string ToNativePath(LPCWSTR path);
std::string ToNativePath(const std::wstring& path);
// ERROR_PATH_NOT_FOUND when the parent directory of path is missing, else ERROR_FILE_NOT_FOUND.
DWORD MissingFileError(const std::string& path);
// FILETIME from a timespec.
FILETIME ToFileTime(const struct timespec& ts);

}  // namespace platform::posix
