// Files written at paths that other users may reach (a log in a shared folder, a dump where the
// host asks for it): whether an open file is one this user made, whether it is still the file at
// its path, and the folder such files are made, replaced and removed in.
#pragma once
#include <string>

#include "platform/win32.h"

namespace platform {

// True when the open file is a regular file with a single name, owned by the user this process
// runs as: not a device, pipe, directory or link, nor a file another user planted or linked there.
bool IsOwnPlainFile(HANDLE file);

// True when path names the very file that the handle has open (false when it was renamed or
// replaced since, or when the path names nothing).
bool IsFileAtPath(HANDLE file, const wchar_t* path);

// The folder of a path that others name, found once; its files are then made, replaced and
// removed by name in that folder, whatever happens to the path meanwhile.
//
// On Linux the folder is reached one component at a time, each opened without following a link,
// so a folder swapped for a link after the walk redirects nothing. A link on the way is followed
// only when this user or root made it, and a folder on the way that another user could change is
// refused: one that another user (not root) owns, or one that others may write and whose sticky
// bit does not protect its entries. A link at a file's own name is never followed, and where
// others may share the folder the files beside a file are claimed among this user's processes,
// not by files that anyone could plant. On Windows it is the path's folder part, as CreateFileW
// would take it.
class Folder {
 public:
  Folder() = default;
  ~Folder() { Close(); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens the folder that path's last component is in and gives that component in name; with
  // createMissing, folders missing on the way are made. 0, or the error: ERROR_INVALID_NAME for
  // a path without a file name, ERROR_PATH_NOT_FOUND, and ERROR_ACCESS_DENIED with Refused() set
  // for a folder that another user could change.
  DWORD Open(const std::wstring& path, bool createMissing, std::wstring* name);
  bool IsOpen() const;
  void Close();
  // The folder that Open last refused, as a path; empty when it refused none.
  const std::wstring& Refused() const { return refused_; }

  // CreateFileW on the entry name of this folder; on Linux a link there is not followed.
  HANDLE OpenFile(const std::wstring& name, DWORD access, DWORD share, DWORD disposition,
                  DWORD flagsAndAttributes) const;
  // MoveFileExW from one entry of this folder to another, replacing it when replace is set.
  BOOL Rename(const std::wstring& from, const std::wstring& to, bool replace) const;
  BOOL Remove(const std::wstring& name) const;
  // GetFileAttributesW of the entry; on Linux a link's own (FILE_ATTRIBUTE_REPARSE_POINT).
  DWORD Attributes(const std::wstring& name) const;
  // True when the entry name is the very file that the handle has open.
  bool Holds(HANDLE file, const std::wstring& name) const;
  // Claims the entry name for this process alone until the handle is closed:
  // INVALID_HANDLE_VALUE with ERROR_SHARING_VIOLATION while another process holds the claim. On
  // Windows the claim is the file itself, made without sharing and deleted when closed; on Linux
  // a named object of this user's for the folder and the name, so no file at that name, whoever
  // made it, stands in the way.
  HANDLE ClaimName(const std::wstring& name) const;

 private:
#ifdef _WIN32
  std::wstring prefix_;  // the folder part of the path, separator included
  bool open_ = false;
#else
  int fd_ = -1;
#endif
  std::wstring refused_;
};

}  // namespace platform
