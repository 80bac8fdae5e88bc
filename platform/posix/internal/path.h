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

// The file calls on an entry of the folder dirFd, or on a path with AT_FDCWD. noFollow: a link
// at the entry is not opened.
HANDLE OpenFileAt(int dirFd, const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                  const SECURITY_ATTRIBUTES* sa, bool noFollow, const std::string* recordPath = nullptr);
// MoveFileExW within one folder (no copy across volumes).
BOOL RenameAt(int dirFd, const std::string& from, const std::string& to, DWORD flags);
BOOL DeleteAt(int dirFd, const std::string& path);
// The entry's attributes; a link's own (FILE_ATTRIBUTE_REPARSE_POINT), never its target's.
DWORD AttributesAt(int dirFd, const std::string& path);

}  // namespace platform::posix
