/*
 * Checks files by handle and runs file operations inside one folder. IsOwnPlainFile accepts only a
 * disk file that is not a directory or reparse point, has exactly one link, and is owned by this
 * process's token user or default owner. IsFileAtPath compares volume serial and file index, so it
 * matches by identity rather than by name. Folder::Open must come first: it splits a path into
 * prefix_ and a name, and every later method opens prefix_ + name.
 */
#include "platform/own_file.h"

#include <algorithm>

#include "platform/regular_file.h"

namespace platform {

namespace {

// The token's user, or its default owner of new objects (an elevated administrator's files
// belong to the Administrators group).
bool IsOwnSid(PSID owner) {
  HANDLE token = nullptr;
  if (!owner || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool own = false;
  // If the token information needs more than these 512 bytes, GetTokenInformation fails and that
  // check simply counts as not owned.
  BYTE buffer[512];
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
      EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, owner)) {
    own = true;
  }
  // The TokenOwner query runs only when the user check failed, and it reuses the same buffer.
  if (!own && GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size) &&
      EqualSid(reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner, owner)) {
    own = true;
  }
  CloseHandle(token);
  return own;
}

}  // namespace

bool IsOwnPlainFile(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  // FILE_TYPE_DISK keeps pipes, consoles and character devices out before any attribute is read.
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) return false;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  if (info.nNumberOfLinks != 1) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // The owner SID points into descriptor, so it is compared before LocalFree releases that memory.
  const bool own = IsOwnSid(owner);
  LocalFree(descriptor);
  return own;
}

bool IsFileAtPath(HANDLE file, const wchar_t* path) {
  BY_HANDLE_FILE_INFORMATION open, named;
  if (!path || !GetFileInformationByHandle(file, &open)) return false;
  // Access 0 with FILE_FLAG_OPEN_REPARSE_POINT opens a link at path as itself, not its target;
  // BACKUP_SEMANTICS lets a directory open too.
  HANDLE other = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  const bool same = GetFileInformationByHandle(other, &named) &&
                    open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
                    open.nFileIndexHigh == named.nFileIndexHigh && open.nFileIndexLow == named.nFileIndexLow;
  CloseHandle(other);
  return same;
}

DWORD Folder::Open(const std::wstring& path, bool createMissing, std::wstring* name) {
  Close();
  refused_.clear();
  // Scans back to the last separator. For "C:\logs\a.txt", prefix_ is "C:\logs\" and the name is
  // "a.txt"; with no separator, prefix_ is empty and the whole path is the name.
  size_t at = path.size();
  while (at != 0 && !IsPathSeparator(path[at - 1])) --at;
  // A path ending in a separator leaves no name.
  if (at == path.size()) return ERROR_INVALID_NAME;
  prefix_ = path.substr(0, at);
  // at > 1 skips a lone root separator; the folder drops its trailing separator.
  if (createMissing && at > 1 && (path[at - 1] == L'\\' || path[at - 1] == L'/')) {
    // SHCreateDirectoryExW walks backslashes only: a folder named with a slash was not made.
    std::wstring folder = prefix_.substr(0, at - 1);
    std::replace(folder.begin(), folder.end(), L'/', L'\\');
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);  // its result is not needed
  }
  *name = path.substr(at);
  // Open succeeds even if folder creation failed; the failure shows only when a file is later
  // opened.
  open_ = true;
  return 0;
}

bool Folder::IsOpen() const { return open_; }

void Folder::Close() {
  prefix_.clear();
  open_ = false;
}

HANDLE Folder::OpenFile(const std::wstring& name, DWORD access, DWORD share, DWORD disposition,
                        DWORD flagsAndAttributes) const {
  return CreateFileW((prefix_ + name).c_str(), access, share, nullptr, disposition, flagsAndAttributes, nullptr);
}

BOOL Folder::Rename(const std::wstring& from, const std::wstring& to, bool replace) const {
  return MoveFileExW((prefix_ + from).c_str(), (prefix_ + to).c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0);
}

BOOL Folder::Remove(const std::wstring& name) const { return DeleteFileW((prefix_ + name).c_str()); }

DWORD Folder::Attributes(const std::wstring& name) const { return GetFileAttributesW((prefix_ + name).c_str()); }

bool Folder::Holds(HANDLE file, const std::wstring& name) const { return IsFileAtPath(file, (prefix_ + name).c_str()); }

HANDLE Folder::ClaimName(const std::wstring& name) const {
  // Never emptied: its content does not matter, and the file at the path may be another's.
  HANDLE claim =
      CreateFileW((prefix_ + name).c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_ALWAYS,
                  FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Some platforms may return nullptr, which this treats as failure with its own error code.
  if (claim == nullptr || claim == INVALID_HANDLE_VALUE) {
    if (claim == nullptr) SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (!IsOwnPlainFile(claim)) {
    // Clearing delete-on-close before closing leaves a file that may be another's in place.
    disposition.DeleteFile = FALSE;
    SetFileInformationByHandle(claim, FileDispositionInfo, &disposition, sizeof(disposition));
    CloseHandle(claim);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Delete-on-close is set again explicitly, so the claimed name goes away when the handle closes.
  SetFileInformationByHandle(claim, FileDispositionInfo, &disposition, sizeof(disposition));
  return claim;
}

}  // namespace platform
