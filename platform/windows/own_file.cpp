#include "platform/own_file.h"

namespace platform {

namespace {

// The token's user, or its default owner of new objects (an elevated administrator's files
// belong to the Administrators group).
bool IsOwnSid(PSID owner) {
  HANDLE token = nullptr;
  if (!owner || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool own = false;
  BYTE buffer[512];
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
      EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, owner)) {
    own = true;
  }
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
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) return false;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  if (info.nNumberOfLinks != 1) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool own = IsOwnSid(owner);
  LocalFree(descriptor);
  return own;
}

bool IsFileAtPath(HANDLE file, const wchar_t* path) {
  BY_HANDLE_FILE_INFORMATION open, named;
  if (!path || !GetFileInformationByHandle(file, &open)) return false;
  HANDLE other = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  const bool same = GetFileInformationByHandle(other, &named) &&
                    open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
                    open.nFileIndexHigh == named.nFileIndexHigh && open.nFileIndexLow == named.nFileIndexLow;
  CloseHandle(other);
  return same;
}

}  // namespace platform
