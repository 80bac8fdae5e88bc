/*
 * Opens a folder by walking its path one component at a time through O_PATH descriptors, refusing
 * any step whose folder another user could change, and then works on single entries relative to
 * that descriptor. Folder::Open must succeed before the other Folder methods; they check fd_ and
 * refuse any name that is not one plain entry. Symbolic links are expanded by hand into the queue
 * of pending components, so every step they lead through is checked too. refused_ keeps the path
 * of the step that failed a check.
 */
#include "platform/own_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>

#include "platform/posix/internal/object.h"
#include "platform/posix/internal/path.h"
#include "platform/posix/internal/process.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own walk

// A folder that only this user and root can change the entries of: theirs, and either writable by
// nobody else or, when others may write it, with the sticky bit that keeps their hands off entries
// they do not own. A folder of any other user's is refused whatever its mode: its owner can
// always change it.
bool Trusted(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return !(st.st_mode & S_IWOTH) || (st.st_mode & S_ISVTX);
}

// Splits on '/', dropping empty pieces: "a//b/" gives a, b, and "" gives nothing; "." and ".." are
// kept.
std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    if (next > at) parts.push_back(path.substr(at, next - at));
    at = next + 1;
  }
  return parts;
}

// A missing or non-folder component is a missing path, not a missing file.
DWORD WalkError(int err) { return err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : posix::ErrnoToWin32(err); }

// The entry name as a single component of the folder; empty when it is none.
std::string Entry(const std::wstring& name) {
  std::string native = posix::ToNativePath(name);
  if (native.empty() || native.find('/') != std::string::npos || native == "." || native == "..") return std::string();
  return native;
}

}  // namespace

// A regular file with one link, so no other name reaches it, owned by the effective user.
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
  // lstat compares a link at path as itself, not its target.
  if (lstat(platform::posix::ToNativePath(path).c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// path names an entry: the walk opens its folder and the last component comes back in *name
// unopened. "a" alone opens the current folder, "/a" the root; a last component of "." or ".." is
// refused.
DWORD Folder::Open(const std::wstring& path, bool createMissing, std::wstring* name) {
  Close();
  refused_.clear();
  const std::string native = posix::ToNativePath(path);
  const size_t slash = native.find_last_of('/');
  const std::string last = slash == std::string::npos ? native : native.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return ERROR_INVALID_NAME;
  const bool absolute = native[0] == '/';
  std::deque<std::string> parts = Components(slash == std::string::npos ? std::string() : native.substr(0, slash));

  std::string walked = absolute ? "/" : ".";
  int fd = open(walked.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return WalkError(errno);
  auto refuse = [&](const std::string& what) {
    close(fd);
    refused_ = platform::ToWide(what);
    return static_cast<DWORD>(ERROR_ACCESS_DENIED);
  };
  auto join = [](std::string folder, const std::string& part) {
    if (folder != "/") folder += '/';
    return folder += part;
  };
  struct stat st;
  // The starting folder must pass too, so a relative walk from another user's current folder is
  // refused.
  if (fstat(fd, &st) != 0 || !Trusted(st)) return refuse(walked);
  int links = 0;
  while (!parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    if (part == ".") continue;
    // O_NOFOLLOW keeps the kernel from following links; a link makes the call fail with ELOOP or
    // ENOTDIR and is handled below.
    int next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && createMissing && part != "..") {
      // Another creator winning the race is fine: the folder is reopened and checked like any
      // other. ".." is never created.
      if (mkdirat(fd, part.c_str(), 0777) == 0 || errno == EEXIST)
        next = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int err = errno;
      struct stat link;
      if ((err != ELOOP && err != ENOTDIR) || fstatat(fd, part.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISLNK(link.st_mode)) {
        close(fd);
        return WalkError(err);
      }
      // A link is followed only when this user or root made it; another user's could lead anywhere.
      if ((link.st_uid != geteuid() && link.st_uid != 0)) return refuse(join(walked, part));
      char target[4096];
      const ssize_t n = readlinkat(fd, part.c_str(), target, sizeof target);
      // The 41st link, or a target that fills the whole buffer, ends the walk with ELOOP.
      if (++links > kMaxLinks || n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        close(fd);
        return WalkError(n <= 0 ? errno : ELOOP);
      }
      const std::string to(target, static_cast<size_t>(n));
      std::deque<std::string> more = Components(to);
      // Target components go before the remaining ones; a relative target resolves from the link's
      // own folder, an absolute one restarts at the root. lib -> /usr/lib with x left queues usr,
      // lib, x from "/".
      parts.insert(parts.begin(), more.begin(), more.end());
      if (to[0] == '/') {
        close(fd);
        walked.assign(1, '/');
        fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return WalkError(errno);
        if (fstat(fd, &st) != 0 || !Trusted(st)) return refuse(walked);
      }
      continue;
    }
    close(fd);
    fd = next;
    walked = join(walked, part);
    if (fstat(fd, &st) != 0 || !Trusted(st)) return refuse(walked);
  }
  // fd_ takes ownership of the final folder's descriptor.
  fd_ = fd;
  *name = platform::ToWide(last);
  return 0;
}

bool Folder::IsOpen() const { return fd_ >= 0; }

void Folder::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

HANDLE Folder::OpenFile(const std::wstring& name, DWORD access, DWORD share, DWORD disposition,
                        DWORD flagsAndAttributes) const {
  const std::string entry = Entry(name);
  if (fd_ < 0 || entry.empty()) {
    SetLastError(fd_ < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return posix::OpenFileAt(fd_, entry, access, share, disposition, flagsAndAttributes, nullptr, true);
}

BOOL Folder::Rename(const std::wstring& from, const std::wstring& to, bool replace) const {
  const std::string source = Entry(from), target = Entry(to);
  if (fd_ < 0 || source.empty() || target.empty())
    return posix::Fail(fd_ < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_NAME);
  return posix::RenameAt(fd_, source, target, replace ? MOVEFILE_REPLACE_EXISTING : 0);
}

BOOL Folder::Remove(const std::wstring& name) const {
  const std::string entry = Entry(name);
  if (fd_ < 0 || entry.empty()) return posix::Fail(fd_ < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_NAME);
  return posix::DeleteAt(fd_, entry);
}

DWORD Folder::Attributes(const std::wstring& name) const {
  const std::string entry = Entry(name);
  if (fd_ < 0 || entry.empty()) {
    SetLastError(fd_ < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_NAME);
    return INVALID_FILE_ATTRIBUTES;
  }
  return posix::AttributesAt(fd_, entry);
}

bool Folder::Holds(HANDLE file, const std::wstring& name) const {
  const int fd = platform::posix::NativeFd(file);
  const std::string entry = Entry(name);
  struct stat open, named;
  if (fd < 0 || fd_ < 0 || entry.empty() || fstat(fd, &open) != 0) return false;
  // The entry itself, not what a link points to, must be the open file.
  if (fstatat(fd_, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

HANDLE Folder::ClaimName(const std::wstring& name) const {
  const std::string entry = Entry(name);
  struct stat st;
  if (fd_ < 0 || entry.empty() || fstat(fd_, &st) != 0) {
    SetLastError(fd_ < 0 ? ERROR_INVALID_HANDLE : ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  // Names the folder by device and inode, so every path to it claims the same names.
  char folder[64];
  std::snprintf(folder, sizeof folder, "%llx.%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const std::wstring claim = L"Local\\ostrik-claim." + platform::ToWide(folder) + L"/" + name;
  // Cleared first so ERROR_ALREADY_EXISTS can come only from this CreateMutexW.
  SetLastError(0);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, claim.c_str());
  if (!mutex) return INVALID_HANDLE_VALUE;
  // A mutex of this name already exists, so the name is held by another claim.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  return mutex;
}

}  // namespace platform
