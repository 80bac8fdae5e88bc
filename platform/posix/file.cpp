// Files and directories. Sharing between handles is kept among the processes of one user, as on
// Windows, where the ACL decides who may open a file at all and sharing decides between the
// handles of those who may: each handle with data or delete access binds a name of its user's
// (internal/user_names.h) that tells the file, the access classes it has and those it denies,
// then lists the file's other names of its user and backs out on a clash. Another user's names
// count for nothing, so nobody else can deny this user an open, and nothing in it waits for
// another handle.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <cwctype>

#include "platform/posix/internal/object.h"
#include "platform/posix/internal/path.h"
#include "platform/posix/internal/process.h"
#include "platform/posix/internal/user_names.h"
#include "platform/text.h"

using namespace platform::posix;

namespace platform::posix {

std::string ToNativePath(const std::wstring& path) {
  std::wstring p = path;
  if (p.rfind(L"\\\\?\\", 0) == 0) p.erase(0, 4);
  std::string out = platform::ToUtf8(p);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// A null path gives an empty string, which the later open or stat calls then fail on.
std::string ToNativePath(LPCWSTR path) { return path ? ToNativePath(std::wstring(path)) : std::string(); }

// Chooses between the two Win32 not-found errors after an ENOENT. If the parent is missing or not
// a directory, the path is not found; otherwise only the file is. "/a/b/c" with no "/a/b" gives
// ERROR_PATH_NOT_FOUND, and a name with no slash or only a leading one always gives
// ERROR_FILE_NOT_FOUND.
DWORD MissingFileError(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
  struct stat st;
  std::string parent = path.substr(0, slash);
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

FILETIME ToFileTime(const struct timespec& ts) {
  // Counts 100-nanosecond ticks: seconds times 10^7 plus nanoseconds / 100, plus the fixed
  // distance from the Unix epoch to the FILETIME epoch. For example, tv_sec 1 and tv_nsec 500 give
  // 10,000,005 ticks before the offset is added.
  uint64_t v = uint64_t(int64_t(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 + 116444736000000000LL);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

}  // namespace platform::posix

namespace {

// Bit positions of the three access classes in the sharing masks and record digits.
enum { kAccessRead = 0, kAccessWrite = 1, kAccessDelete = 2 };

// Expands each generic right into the file rights it stands for and drops the generic bits, so
// later tests see only specific bits. MAXIMUM_ALLOWED is taken as full access.
DWORD MapGeneric(DWORD access) {
  if (access & GENERIC_READ) access |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) access |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) access |= FILE_GENERIC_EXECUTE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= FILE_ALL_ACCESS;
  return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

// Access classes that sharing looks at: bit 0 read/execute, bit 1 write/append, bit 2 delete.
unsigned AccessClasses(DWORD access) {
  // For example, FILE_READ_DATA | DELETE gives 0b101 = 5, and attribute-only rights give 0.
  unsigned c = 0;
  if (access & (FILE_READ_DATA | FILE_EXECUTE)) c |= 1u << kAccessRead;
  if (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) c |= 1u << kAccessWrite;
  if (access & DELETE) c |= 1u << kAccessDelete;
  return c;
}

// The inverse of the share mode: share 0 denies all three classes (7), and FILE_SHARE_READ alone
// denies write and delete (6).
unsigned DeniedClasses(DWORD share) {
  unsigned c = 0;
  if (!(share & FILE_SHARE_READ)) c |= 1u << kAccessRead;
  if (!(share & FILE_SHARE_WRITE)) c |= 1u << kAccessWrite;
  if (!(share & FILE_SHARE_DELETE)) c |= 1u << kAccessDelete;
  return c;
}

// Where the sharing names of a file live: "ostrik-file/<device>.<inode>/", each name then
// "<access><denied>/<random>" with the classes as one hex digit each.
std::string SharePrefix(const struct stat& st) {
  // 64 bytes fit the fixed text plus two 64-bit numbers of at most 16 hex digits each.
  char text[64];
  std::snprintf(text, sizeof text, "ostrik-file/%llx.%llx/", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return text;
}

// Any character other than a lower-case hex digit reads as 0, that is, no classes.
unsigned HexValue(char c) {
  return c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10) : 0;
}

// Whether a handle with these classes clashes with the file's handles of this user (mine, when
// given, is this handle's own name). When the names cannot be listed nothing is refused: the
// kernel decides as it would without sharing.
bool Clashes(const std::string& prefix, unsigned access, unsigned denied, const std::string* mine) {
  // Only names listed under this file's prefix are compared, and a failed listing lets the open
  // through.
  std::vector<NameEntry> entries;
  if (!ListNames(prefix, &entries)) return false;
  const uint32_t uid = geteuid();
  for (const NameEntry& e : entries) {
    // Skips names of other users, this handle's own record, and names too short to hold two digits
    // and a slash after the prefix.
    if (e.uid != uid || (mine && e.name == *mine) || e.name.size() < prefix.size() + 3) continue;
    const unsigned theirAccess = HexValue(e.name[prefix.size()]);
    const unsigned theirDenied = HexValue(e.name[prefix.size() + 1]);
    // A clash can come from either side: the new handle wants a class the other denies, or denies
    // one the other holds. Against a record "16" (read, denying write and delete), a write open
    // clashes (2 & 6); a read open sharing read and write (access 1, denied 4) does not.
    if ((access & theirDenied) || (denied & theirAccess)) return true;
  }
  return false;
}

// Records the new handle's access and sharing, then checks them against every other handle of
// the file; on a clash it takes its record back and fails, as Windows does, without waiting for
// the other handle. Recording before checking means of two opens that clash at the same moment
// at least one sees the other; both may, so a clash is checked again a few times before it
// counts.
bool ClaimSharing(const struct stat& st, unsigned access, unsigned denied, NameToken* token) {
  // A handle without data or delete access (attributes only) takes no part in sharing.
  if (access == 0) return true;
  const std::string prefix = SharePrefix(st);
  // At most five attempts are made, each binding a fresh name with a new random suffix; a clash
  // still seen on the fifth fails the open.
  for (int attempt = 0;; ++attempt) {
    const std::string mine = prefix + platform::HexDigit(access) + platform::HexDigit(denied) + "/" + RandomHex();
    // A handle whose record cannot be made (no descriptor left) is let through unrecorded.
    if (!BindName(mine, token)) return !Clashes(prefix, access, denied, nullptr);
    // Passing its own name keeps the handle from clashing with itself.
    if (!Clashes(prefix, access, denied, &mine)) return true;
    // Dropping the record before pausing lets a competing open that saw it succeed on its own
    // retry.
    token->Release();
    if (attempt == 4) return false;
    // A random pause of 1 to 4 ms keeps two clashing opens from retrying in step.
    struct timespec pause{0, (1 + rand() % 4) * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

// Would a handle with this access/sharing fit beside the open handles of the entry? Only regular
// files take part; a link is looked at, not followed (renaming or deleting it leaves its target).
DWORD CheckSharingAt(int dirFd, const std::string& name, DWORD access, DWORD share) {
  // Missing entries and anything other than a regular file (directories, links, devices) pass with
  // 0. Only the entry's existing handles are compared; nothing is recorded.
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  // Callers probe with full sharing, so only the other handles' denied bits decide. DELETE access
  // (class 4) clashes with any handle of this user that did not share delete.
  return Clashes(SharePrefix(st), AccessClasses(access), DeniedClasses(share), nullptr) ? ERROR_SHARING_VIOLATION : 0;
}

// Wraps one descriptor together with its sharing record, held in sharing_ for the object's
// lifetime, and the name that delete-on-close looks up again.
class FileObject : public Object {
 public:
  // dirFd: the folder that name is in, owned by the object (-1: name is a path); kept only where
  // delete-on-close may need it.
  FileObject(int fd, NameToken sharing, DWORD access, DWORD share, DWORD flags, int dirFd, std::string name,
             bool owned = true)
      : fd_(fd),
        sharing_(std::move(sharing)),
        access_(access),
        share_(share),
        flags_(flags),
        dirFd_(dirFd),
        name_(std::move(name)),
        owned_(owned) {
    // SetFileInformationByHandle can later set or clear this through SetDeleteOnClose.
    deleteOnClose_ = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    struct stat st;
    // The device and inode identify the opened file for the destructor's delete-on-close check; if
    // fstat fails they stay 0.
    if (fstat(fd_, &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }
  ~FileObject() override {
    if (deleteOnClose_ && !name_.empty()) {
      // A relative name is resolved from the kept folder if there is one, otherwise from the
      // current directory as it is at destruction.
      const int dir = dirFd_ >= 0 ? dirFd_ : AT_FDCWD;
      struct stat st;
      // Only the file this handle opened, not one that has replaced it since.
      if (fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        unlinkat(dir, name_.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    }
    // The folder descriptor is the copy OpenFileAt made for this object. The file descriptor is
    // closed only when owned, which the standard handles are not.
    if (dirFd_ >= 0) close(dirFd_);
    if (owned_) close(fd_);
  }

  BOOL Read(void* buffer, DWORD size, DWORD* read, OVERLAPPED* ov) override {
    if (read) *read = 0;
    if (!(access_ & FILE_READ_DATA)) return Fail(ERROR_ACCESS_DENIED);
    ssize_t n;
    do {
      // Overlapped reads use pread at the OVERLAPPED offset and leave the file pointer where it
      // is; plain reads advance it. A call interrupted by a signal is retried.
      n = ov ? pread(fd_, buffer, size, Offset(ov)) : ::read(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailErrno();
    if (read) *read = static_cast<DWORD>(n);
    if (ov) {
      ov->Internal = 0;
      ov->InternalHigh = static_cast<ULONG_PTR>(n);
      // Only overlapped reads turn end of file into a failure (ERROR_HANDLE_EOF, with the status
      // in Internal). A plain read at end of file succeeds with 0 bytes, and a zero-size request
      // is never end of file.
      if (n == 0 && size > 0) {
        ov->Internal = static_cast<ULONG_PTR>(0xC0000011L);  // STATUS_END_OF_FILE
        return Fail(ERROR_HANDLE_EOF);
      }
    }
    return TRUE;
  }

  BOOL Write(const void* buffer, DWORD size, DWORD* written, OVERLAPPED* ov) override {
    if (written) *written = 0;
    if (!(access_ & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return Fail(ERROR_ACCESS_DENIED);
    const char* p = static_cast<const char*>(buffer);
    size_t done = 0;
    // Writes go to the end when the handle is append-only (its descriptor has O_APPEND) or when
    // both OVERLAPPED offset halves are all ones; any other OVERLAPPED gives a fixed position.
    bool toEnd = appendOnly() || (ov && ov->Offset == 0xFFFFFFFF && ov->OffsetHigh == 0xFFFFFFFF);
    off_t at = ov && !toEnd ? Offset(ov) : 0;
    while (done < size) {
      ssize_t n;
      // After a partial write, a positional write continues at at + done.
      if (ov && !toEnd)
        n = pwrite(fd_, p + done, size - done, at + static_cast<off_t>(done));
      else if (toEnd && !appendOnly()) {
        // Without O_APPEND, the end is found by seeking before each chunk, which also leaves the
        // file pointer there.
        lseek(fd_, 0, SEEK_END);
        n = ::write(fd_, p + done, size - done);
      } else
        n = ::write(fd_, p + done, size - done);
      // A failed write still reports the bytes that earlier chunks wrote.
      if (n < 0) {
        if (errno == EINTR) continue;
        if (written) *written = static_cast<DWORD>(done);
        return FailErrno();
      }
      done += static_cast<size_t>(n);
    }
    if (written) *written = static_cast<DWORD>(done);
    if (ov) {
      ov->Internal = 0;
      ov->InternalHigh = done;
    }
    return TRUE;
  }

  // Such a handle cannot set the file's end either, since SetEndOfFile and FileEndOfFileInfo
  // require FILE_WRITE_DATA.
  bool appendOnly() const { return (access_ & FILE_APPEND_DATA) && !(access_ & FILE_WRITE_DATA); }
  int fd() const { return fd_; }
  DWORD access() const { return access_; }
  DWORD share() const { return share_; }
  DWORD flags() const { return flags_; }
  const std::string& name() const { return name_; }
  void SetDeleteOnClose(bool v) { deleteOnClose_ = v; }

 protected:
  // Owner gets what the mode grants the owner, Everyone what it grants others; a new DACL sets
  // the others' bits the same way.
  DWORD OnDaclChanged(const SecurityDescriptorModel& sd) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return ErrnoToWin32(errno);
    // Only the file's owner may change its DACL through a handle.
    if (st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
    // The DACL's grants to the identifiers built from these two byte lists are joined into one
    // mask, applied to group and others alike.
    std::vector<BYTE> world{1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    ACCESS_MASK others = DaclGrantedAccess(sd, world.data());
    std::vector<BYTE> interactive{1, 1, 0, 0, 0, 0, 0, 5, 4, 0, 0, 0};
    others |= DaclGrantedAccess(sd, interactive.data());
    // Keeps the owner bits and the setuid, setgid and sticky bits, and clears group and others
    // before setting them from the grants. For example, 0600 with a GENERIC_READ grant becomes
    // 0644.
    mode_t mode = st.st_mode & 07700;
    if (others & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) mode |= S_IROTH | S_IRGRP;
    if (others & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) mode |= S_IWOTH | S_IWGRP;
    if (others & (FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL)) mode |= S_IXOTH | S_IXGRP;
    if (fchmod(fd_, mode) != 0) return ErrnoToWin32(errno);
    return 0;
  }

 private:
  // Joins the two 32-bit halves: OffsetHigh 1 with Offset 0 gives 4 GiB.
  static off_t Offset(const OVERLAPPED* ov) { return static_cast<off_t>((uint64_t(ov->OffsetHigh) << 32) | ov->Offset); }

  int fd_;
  NameToken sharing_;
  DWORD access_, share_, flags_;
  int dirFd_;
  std::string name_;
  bool owned_;
  bool deleteOnClose_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Builds the security descriptor the handle reports from the file's owner and its owner and others
// mode bits; the group bits play no part.
void AdoptFileSecurity(FileObject& f) {
  struct stat st;
  if (fstat(f.fd(), &st) != 0) return;
  SecurityDescriptorModel sd;
  sd.owner = UserSid(st.st_uid);
  sd.daclPresent = true;
  // The owner can always read the descriptor, change the DACL and read attributes, and owner write
  // also grants DELETE. For example, mode 0644 gives the owner read, write and delete, plus a
  // second entry granting read.
  ACCESS_MASK owner = READ_CONTROL | WRITE_DAC | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
  if (st.st_mode & S_IRUSR) owner |= FILE_GENERIC_READ;
  if (st.st_mode & S_IWUSR) owner |= FILE_GENERIC_WRITE | DELETE;
  if (st.st_mode & S_IXUSR) owner |= FILE_GENERIC_EXECUTE;
  ACCESS_MASK others = 0;
  if (st.st_mode & S_IROTH) others |= FILE_GENERIC_READ;
  if (st.st_mode & S_IWOTH) others |= FILE_GENERIC_WRITE;
  if (st.st_mode & S_IXOTH) others |= FILE_GENERIC_EXECUTE;
  std::vector<std::pair<std::vector<BYTE>, ACCESS_MASK>> allows{{sd.owner, owner}};
  // The second entry is added only when the others bits grant something.
  if (others) allows.push_back({std::vector<BYTE>{1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, others});
  sd.dacl = MakeAcl(allows);
  f.AdoptSecurity(std::move(sd));
}

// Holds every match, taken in one pass by FindFirstFileW; next is the index of the entry
// FindNextFileW hands out next.
class FindObject : public Object {
 public:
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

// Folds case with towlower, which follows the current C locale.
bool StartsWithNoCase(const std::wstring& s, const wchar_t* prefix) {
  size_t n = wcslen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::towlower(static_cast<wint_t>(s[i])) != std::towlower(static_cast<wint_t>(prefix[i]))) return false;
  return true;
}

}  // namespace

// recordPath: the name kept for delete-on-close when path is only a way in (/proc/self/fd/N).
HANDLE platform::posix::OpenFileAt(int dirFd, const std::string& path, DWORD access, DWORD share, DWORD disposition,
                                   DWORD flags, const SECURITY_ATTRIBUTES* sa, bool noFollow,
                                   const std::string* recordPath) {
  // Generic rights are mapped first so that the DELETE and FILE_WRITE_DATA tests below see the
  // expanded bits.
  access = MapGeneric(access);
  if (share & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if ((flags & FILE_FLAG_DELETE_ON_CLOSE) && !(access & DELETE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Execute counts as read for the open mode, and a handle with neither read nor write data is
  // still opened O_RDONLY.
  bool wantRead = (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
  bool wantWrite = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  bool appendOnly = (access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA);
  if (disposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int mode = wantRead && wantWrite ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY;
  if (appendOnly) mode |= O_APPEND;
  // Non-blocking, so that a FIFO planted at the path cannot hold the open; cleared afterwards.
  mode |= O_CLOEXEC | O_NONBLOCK;
  // The link itself, not its target (a link then fails to open: it is no file to read or write).
  if (noFollow || (flags & FILE_FLAG_OPEN_REPARSE_POINT)) mode |= O_NOFOLLOW;
  // FILE_ATTRIBUTE_READONLY creates the file without write bits; the umask still applies to either
  // mode.
  mode_t perms = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

  struct stat st;
  // The probe follows links unless O_NOFOLLOW applies, matching how openat will resolve the path.
  bool isDir =
      fstatat(dirFd, path.c_str(), &st, (mode & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0) == 0 && S_ISDIR(st.st_mode);
  if (isDir) {
    // Directories open only with backup semantics and without write access. They are then opened
    // read-only with O_DIRECTORY, a mode that no longer carries the O_NONBLOCK or O_NOFOLLOW added
    // above.
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || wantWrite) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (disposition == CREATE_NEW) {
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    mode = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  }

  int fd = -1;
  bool existed = false;
  // Only CREATE_ALWAYS and OPEN_ALWAYS repeat, when the file appears between the failed open and
  // the exclusive create. Eight tries bound a file that keeps appearing and vanishing.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    switch (disposition) {
      case CREATE_NEW: fd = openat(dirFd, path.c_str(), mode | O_CREAT | O_EXCL, perms); break;
      case CREATE_ALWAYS:
      case OPEN_ALWAYS:
        fd = openat(dirFd, path.c_str(), mode, perms);
        if (fd >= 0) {
          existed = true;
        } else if (errno == ENOENT) {
          fd = openat(dirFd, path.c_str(), mode | O_CREAT | O_EXCL, perms);
          if (fd < 0 && errno == EEXIST) continue;  // created meanwhile: open it as existing
        }
        break;
      case OPEN_EXISTING:
      case TRUNCATE_EXISTING:
        fd = openat(dirFd, path.c_str(), mode);
        // existed is set before the result is known; on failure the function returns before
        // reading it.
        existed = true;
        break;
      default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Any other failure ends the loop with its errno intact for the mapping below.
    if (fd < 0) break;
  }
  if (fd < 0) {
    // errno is saved first because MissingFileError's stat may change it. Relative to a folder,
    // the parent is not examined, since the folder is already open.
    int err = errno;
    if (err == ENOENT)
      SetLastError(dirFd == AT_FDCWD ? MissingFileError(path) : ERROR_FILE_NOT_FOUND);
    else if (err == EEXIST)
      SetLastError(ERROR_FILE_EXISTS);
    else
      SetLastError(ErrnoToWin32(err));
    return INVALID_HANDLE_VALUE;
  }
  // Clearing O_NONBLOCK makes reads and writes on the descriptor block normally, now that the open
  // itself can no longer hang.
  if (int fl = fcntl(fd, F_GETFL); fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  NameToken sharing;
  // Sharing is checked on the descriptor actually opened, so the file recorded is the one this
  // handle reads, even if another was swapped in after the earlier probe; only regular files take
  // part.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      !ClaimSharing(st, AccessClasses(access), DeniedClasses(share), &sharing)) {
    close(fd);
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  // Truncate only once the sharing check allowed this handle.
  if ((disposition == CREATE_ALWAYS && existed) || disposition == TRUNCATE_EXISTING) {
    if (ftruncate(fd, 0) != 0) {
      DWORD e = ErrnoToWin32(errno);
      close(fd);
      SetLastError(e);
      return INVALID_HANDLE_VALUE;
    }
  }
  // Delete-on-close finds the name again in its folder.
  const int keptDir = dirFd != AT_FDCWD && (access & DELETE) ? fcntl(dirFd, F_DUPFD_CLOEXEC, 0) : -1;
  // recordPath, when given, replaces path as the name the object keeps.
  auto file = std::make_shared<FileObject>(fd, std::move(sharing), access, share, flags, keptDir,
                                           recordPath ? *recordPath : path);
  // A caller's security descriptor applies only to a file this call created, laid over the one
  // derived from the mode; files that already existed keep the mode-derived one.
  if (sa && sa->lpSecurityDescriptor && !existed) {
    AdoptFileSecurity(*file);
    file->InitSecurity(sa);
  } else {
    AdoptFileSecurity(*file);
  }
  HANDLE h = InsertHandle(file);
  // On success, ERROR_ALREADY_EXISTS tells OPEN_ALWAYS and CREATE_ALWAYS callers the file was
  // already there (and, for CREATE_ALWAYS, has been truncated).
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                      : ERROR_SUCCESS);
  return h;
}

namespace {

// Null, with ERROR_INVALID_HANDLE set, when the handle is unknown or is not a file, such as a find
// handle.
std::shared_ptr<FileObject> FileOf(HANDLE h) {
  auto f = LookupHandleAs<FileObject>(h);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

// Read-only means no owner write bit. When path is not empty it is checked with lstat, so a link
// followed to its target still reports a reparse point.
DWORD Attributes(const struct stat& st, const std::string& path) {
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  struct stat lst;
  if (!path.empty() && lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  // Anything that is neither a directory nor a regular file, such as a FIFO or socket, counts as a
  // device.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) a |= FILE_ATTRIBUTE_DEVICE;
  if (S_ISREG(st.st_mode)) a |= FILE_ATTRIBUTE_ARCHIVE;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

void FillFindData(const struct stat& st, const std::string& path, const std::string& name, WIN32_FIND_DATAW* fd) {
  // Zeroing first leaves the name NUL-terminated, since it is cut to at most MAX_PATH - 1
  // characters.
  std::memset(fd, 0, sizeof *fd);
  fd->dwFileAttributes = Attributes(st, path);
  // Creation time is taken from ctime, the last status change.
  fd->ftCreationTime = ToFileTime(st.st_ctim);
  fd->ftLastAccessTime = ToFileTime(st.st_atim);
  fd->ftLastWriteTime = ToFileTime(st.st_mtim);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
  fd->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  fd->nFileSizeLow = static_cast<DWORD>(size);
  std::wstring w = platform::ToWide(name);
  if (w.size() >= MAX_PATH) w.resize(MAX_PATH - 1);
  std::copy(w.begin(), w.end(), fd->cFileName);
}

wchar_t Fold(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// '?' matches any one character and '*' any run; other characters compare case-insensitively in
// ASCII. On a mismatch it goes back to the last '*' and lets it take one more character: "a*c"
// against "abbc" tries the star as "", "b", then "bb", and matches.
bool WildMatch(const wchar_t* p, const wchar_t* s) {
  const wchar_t* star = nullptr;
  const wchar_t* resume = nullptr;
  while (*s) {
    if (*p == L'?' || (*p && *p != L'*' && Fold(*p) == Fold(*s))) {
      ++p;
      ++s;
    } else if (*p == L'*') {
      star = p++;
      resume = s;
    } else if (star) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (*p == L'*') ++p;
  // Trailing stars may match nothing, so "abc*" matches "abc".
  return *p == 0;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES sa,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  // A null name is an invalid parameter and an empty one a missing path.
  if (!lpFileName || !*lpFileName) {
    SetLastError(lpFileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring name(lpFileName);
  if (StartsWithNoCase(name, L"\\\\.\\mailslot\\")) {
    if (MailslotClientOpener open = GetMailslotClientOpener())
      return open(name, dwDesiredAccess, dwShareMode, dwFlagsAndAttributes);
  }
  // Any other name under \\.\, including a mailslot when no opener is registered, is not found.
  if (StartsWithNoCase(name, L"\\\\.\\")) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Plain paths are opened relative to the current directory, following links.
  return OpenFileAt(AT_FDCWD, ToNativePath(name), dwDesiredAccess, dwShareMode, dwCreationDisposition,
                    dwFlagsAndAttributes, sa, false);
}

HANDLE ReOpenFile(HANDLE hOriginalFile, DWORD dwDesiredAccess, DWORD dwShareMode, DWORD dwFlagsAndAttributes) {
  auto f = FileOf(hOriginalFile);
  if (!f) return INVALID_HANDLE_VALUE;
  // The same file, whatever its name has become since.
  std::string self = "/proc/self/fd/" + std::to_string(f->fd());
  char target[4096];
  ssize_t n = readlink(self.c_str(), target, sizeof target - 1);
  // The readlink target, or the stored name if readlink fails, becomes the new handle's name.
  std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : f->name();
  HANDLE h = OpenFileAt(AT_FDCWD, self, dwDesiredAccess, dwShareMode, OPEN_EXISTING,
                        dwFlagsAndAttributes & ~FILE_FLAG_DELETE_ON_CLOSE, nullptr, false, &path);
  if (h != INVALID_HANDLE_VALUE) SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead, LPOVERLAPPED ov) {
  auto o = LookupHandle(hFile);
  if (!o) return Fail(ERROR_INVALID_HANDLE);
  if (!lpBuffer && n) return Fail(ERROR_INVALID_PARAMETER);
  // Dispatches through the generic object, so any handle type that implements Read works here, not
  // only files.
  return o->Read(lpBuffer, n, lpRead, ov);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten, LPOVERLAPPED ov) {
  auto o = LookupHandle(hFile);
  if (!o) return Fail(ERROR_INVALID_HANDLE);
  if (!lpBuffer && n) return Fail(ERROR_INVALID_PARAMETER);
  return o->Write(lpBuffer, n, lpWritten, ov);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER distance, PLARGE_INTEGER newPointer, DWORD method) {
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  // Any method other than FILE_BEGIN, FILE_CURRENT or FILE_END fails with ERROR_INVALID_PARAMETER.
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) return Fail(ERROR_INVALID_PARAMETER);
  // The target is computed here: the base is 0, the current position or the end (found by a
  // zero-distance lseek), and the sum is set with SEEK_SET. At position 10, FILE_CURRENT with -20
  // fails with ERROR_NEGATIVE_SEEK and the pointer stays at 10.
  off_t base = whence == SEEK_SET ? 0 : lseek(f->fd(), 0, whence);
  if (base < 0) return FailErrno();
  if (base + distance.QuadPart < 0) return Fail(ERROR_NEGATIVE_SEEK);
  off_t pos = lseek(f->fd(), base + distance.QuadPart, SEEK_SET);
  if (pos < 0) return FailErrno();
  if (newPointer) newPointer->QuadPart = pos;
  return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lo, PLONG hi, DWORD method) {
  LARGE_INTEGER d, result;
  // With hi, the distance is hi:lo as one 64-bit value. Without it, lo is sign-extended, so lo =
  // -1 moves back one byte.
  d.QuadPart = hi ? static_cast<LONGLONG>((uint64_t(uint32_t(*hi)) << 32) | uint32_t(lo)) : lo;
  if (!SetFilePointerEx(hFile, d, &result, method)) return INVALID_SET_FILE_POINTER;
  if (hi)
    *hi = result.HighPart;
  else if (result.QuadPart > 0xFFFFFFFFLL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // The last error is cleared on success because a valid low part can equal
  // INVALID_SET_FILE_POINTER; callers tell the two apart with GetLastError.
  SetLastError(ERROR_SUCCESS);
  return result.LowPart;
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER size) {
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(f->fd(), &st) != 0) return FailErrno();
  size->QuadPart = st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD high) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(hFile, &size)) return INVALID_FILE_SIZE;
  if (high) *high = static_cast<DWORD>(size.HighPart);
  // Cleared for the same reason: a size whose low part equals INVALID_FILE_SIZE is told apart from
  // failure only by the error.
  SetLastError(ERROR_SUCCESS);
  return size.LowPart;
}

BOOL SetEndOfFile(HANDLE hFile) {
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  if (!(f->access() & FILE_WRITE_DATA)) return Fail(ERROR_ACCESS_DENIED);
  // Cuts or extends the file to the current pointer; append-only handles are refused above.
  off_t pos = lseek(f->fd(), 0, SEEK_CUR);
  if (pos < 0 || ftruncate(f->fd(), pos) != 0) return FailErrno();
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  // EINVAL from fsync means the descriptor cannot be synced, as with a pipe or terminal, and
  // counts as success.
  if (fsync(f->fd()) != 0 && errno != EINVAL) return FailErrno();
  return TRUE;
}

DWORD GetFileType(HANDLE hFile) {
  auto f = LookupHandleAs<FileObject>(hFile);
  if (!f) {
    // A handle that exists but is not a file is reported as a pipe with the error cleared; an
    // unknown one is FILE_TYPE_UNKNOWN.
    SetLastError(LookupHandle(hFile) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
    return LookupHandle(hFile) ? FILE_TYPE_PIPE : FILE_TYPE_UNKNOWN;
  }
  struct stat st;
  if (fstat(f->fd(), &st) != 0) return FILE_TYPE_UNKNOWN;
  // Terminals and other character devices report FILE_TYPE_CHAR, which the standard handles can
  // reach since they wrap descriptors 0 to 2.
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_DISK;
}

BOOL SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID info, DWORD size) {
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  switch (cls) {
    case FileDispositionInfo:
      if (size < sizeof(FILE_DISPOSITION_INFO)) return Fail(ERROR_BAD_LENGTH);
      if (!(f->access() & DELETE)) return Fail(ERROR_ACCESS_DENIED);
      // Only sets or clears the flag; the name is removed when the FileObject is destroyed.
      f->SetDeleteOnClose(static_cast<FILE_DISPOSITION_INFO*>(info)->DeleteFile != 0);
      return TRUE;
    case FileEndOfFileInfo:
      if (size < sizeof(FILE_END_OF_FILE_INFO)) return Fail(ERROR_BAD_LENGTH);
      if (!(f->access() & FILE_WRITE_DATA)) return Fail(ERROR_ACCESS_DENIED);
      // Sets the size directly; the file pointer stays where it was.
      if (ftruncate(f->fd(), static_cast<FILE_END_OF_FILE_INFO*>(info)->EndOfFile.QuadPart) != 0) return FailErrno();
      return TRUE;
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

BOOL GetFileTime(HANDLE hFile, LPFILETIME creation, LPFILETIME access, LPFILETIME write) {
  auto f = FileOf(hFile);
  if (!f) return FALSE;
  struct stat st;
  if (fstat(f->fd(), &st) != 0) return FailErrno();
  if (creation) *creation = ToFileTime(st.st_ctim);
  if (access) *access = ToFileTime(st.st_atim);
  if (write) *write = ToFileTime(st.st_mtim);
  return TRUE;
}

HANDLE GetStdHandle(DWORD which) {
  // The wrappers are created lazily under the mutex and made again if their handle has since been
  // closed.
  static HANDLE handles[3] = {nullptr, nullptr, nullptr};
  static std::mutex lock;
  int index = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
  if (index < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> guard(lock);
  if (!handles[index] || !LookupHandle(handles[index])) {
    // Standard input gets read rights; output and error get write rights.
    DWORD access = index == 0 ? FILE_GENERIC_READ : FILE_GENERIC_WRITE;
    // owned is false, so closing the handle never closes descriptor 0, 1 or 2. The object carries
    // no sharing record.
    handles[index] = InsertHandle(std::make_shared<FileObject>(
        index, NameToken(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, -1, std::string(), false));
  }
  return handles[index];
}

BOOL platform::posix::RenameAt(int dirFd, const std::string& src, const std::string& dst, DWORD flags) {
  const bool inFolder = dirFd != AT_FDCWD;
  struct stat st;
  // The source is looked at, not followed, so renaming a link moves the link.
  if (fstatat(dirFd, src.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(inFolder ? ERROR_FILE_NOT_FOUND : MissingFileError(src));
  // Renaming needs delete access: handles that do not share delete keep the file in place.
  if (DWORD e = CheckSharingAt(dirFd, src, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
    return Fail(e);
  // Replacing refuses a directory target, and a target held by a handle that does not share
  // delete, both with ERROR_ACCESS_DENIED; renameat then replaces the target in one step.
  if (flags & MOVEFILE_REPLACE_EXISTING) {
    struct stat dst_st;
    // A link at the target is replaced itself; what it points to does not matter.
    if (fstatat(dirFd, dst.c_str(), &dst_st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(dst_st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
      if (CheckSharingAt(dirFd, dst, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (renameat(dirFd, src.c_str(), dirFd, dst.c_str()) != 0) {
      // ENOENT here gives ERROR_PATH_NOT_FOUND when the destination's parent is missing, otherwise
      // ERROR_FILE_NOT_FOUND; relative to a folder it is always ERROR_FILE_NOT_FOUND.
      if (errno == ENOENT)
        return Fail(!inFolder && MissingFileError(dst) == ERROR_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND
                                                                               : ERROR_FILE_NOT_FOUND);
      return FailErrno();
    }
    return TRUE;
  }
  // RENAME_NOREPLACE makes the existence check and the rename one operation, so an existing target
  // fails with ERROR_ALREADY_EXISTS.
  if (renameat2(dirFd, src.c_str(), dirFd, dst.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
    return FailErrno();
  }
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (!from || !to) return Fail(ERROR_INVALID_PARAMETER);
  if (RenameAt(AT_FDCWD, ToNativePath(from), ToNativePath(to), flags)) return TRUE;
  // Only a cross-device failure with MOVEFILE_COPY_ALLOWED falls back to copying and then deleting
  // the source. The copy refuses an existing target unless MOVEFILE_REPLACE_EXISTING was given.
  if (GetLastError() != 17 || !(flags & MOVEFILE_COPY_ALLOWED)) return FALSE;  // ERROR_NOT_SAME_DEVICE
  if (!CopyFileW(from, to, (flags & MOVEFILE_REPLACE_EXISTING) ? FALSE : TRUE)) return FALSE;
  return DeleteFileW(from);
}

// MoveFileW never replaces an existing target, but may copy across devices.
BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  // The source denies write and delete while it is read, so a file this user holds open for
  // writing fails with a sharing violation. The target denies everything.
  HANDLE in = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return FALSE;
  HANDLE out = CreateFileW(to, GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    CloseHandle(in);
    return Fail(e);
  }
  char buf[65536];
  DWORD n = 0;
  BOOL ok = TRUE;
  // Reads 64 KiB at a time until a read returns 0 bytes; WriteFile writes each chunk in full or
  // fails.
  while ((ok = ReadFile(in, buf, sizeof buf, &n, nullptr)) && n > 0) {
    DWORD w;
    if (!(ok = WriteFile(out, buf, n, &w, nullptr))) break;
  }
  // The error is taken before CloseHandle, which may change it.
  DWORD e = GetLastError();
  CloseHandle(in);
  CloseHandle(out);
  if (!ok) return Fail(e);
  return TRUE;
}

BOOL platform::posix::DeleteAt(int dirFd, const std::string& path) {
  struct stat st;
  if (fstatat(dirFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(dirFd == AT_FDCWD ? MissingFileError(path) : ERROR_FILE_NOT_FOUND);
  // Directories are refused here; RemoveDirectoryW removes them.
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD e = CheckSharingAt(dirFd, path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
    return Fail(e);
  // A link is removed itself, not its target.
  if (unlinkat(dirFd, path.c_str(), 0) != 0) return FailErrno();
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  return DeleteAt(AT_FDCWD, ToNativePath(name));
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  std::string path = ToNativePath(name);
  // The mode 0777 is reduced by the process umask.
  if (mkdir(path.c_str(), 0777) != 0) {
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
    return FailErrno();
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  std::string path = ToNativePath(name);
  if (rmdir(path.c_str()) != 0) {
    // A file in place of the directory gives ERROR_DIRECTORY, and a missing one is reported as
    // file or path not found by MissingFileError.
    if (errno == ENOTDIR) return Fail(ERROR_DIRECTORY);
    if (errno == ENOENT) return Fail(MissingFileError(path));
    return FailErrno();
  }
  return TRUE;
}

int SHCreateDirectoryExW(HWND, LPCWSTR pszPath, const SECURITY_ATTRIBUTES*) {
  // Returns the error code itself rather than setting the last error, and accepts only absolute
  // paths.
  if (!pszPath || !*pszPath) return ERROR_BAD_PATHNAME;
  std::string path = ToNativePath(pszPath);
  if (path[0] != '/') return ERROR_BAD_PATHNAME;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  // An existing path ends the call: ERROR_ALREADY_EXISTS for a directory, ERROR_FILE_EXISTS for
  // anything else.
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
  // Creates each prefix ending at a slash, then the whole path, passing over ones that exist:
  // "/a/b/c" makes "/a", "/a/b" and "/a/b/c".
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      if (errno == ENOTDIR) return ERROR_PATH_NOT_FOUND;
      return static_cast<int>(ErrnoToWin32(errno));
    }
  }
  // A final stat confirms a directory is there, since an EEXIST on the last part could have come
  // from a file.
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_SUCCESS;
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string path = ToNativePath(pattern);
  // The pattern is split at the last slash; wildcards are honoured only in the last part.
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  // Without '*' or '?', the name itself is stat'ed, following links, and becomes the only entry.
  if (last.find_first_of("*?") == std::string::npos) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      SetLastError(MissingFileError(path));
      return INVALID_HANDLE_VALUE;
    }
    WIN32_FIND_DATAW fd;
    FillFindData(st, path, last, &fd);
    find->entries.push_back(fd);
  } else {
    DIR* d = opendir(dir.c_str());
    if (!d) {
      SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
      return INVALID_HANDLE_VALUE;
    }
    // "*.*" matches every name, including names without a dot, as on Windows.
    std::wstring wpattern = platform::ToWide(last == "*.*" ? "*" : last);
    // readdir also yields "." and "..", which a pattern such as "*" keeps.
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (!WildMatch(wpattern.c_str(), platform::ToWide(name).c_str())) continue;
      std::string full = dir + "/" + name;
      struct stat st;
      // stat follows links; lstat is the fallback, so a link whose target is gone is still listed.
      if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) continue;
      WIN32_FIND_DATAW fd;
      FillFindData(st, full, name, &fd);
      find->entries.push_back(fd);
    }
    closedir(d);
    if (find->entries.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
  }
  *data = find->entries[0];
  // The first match is returned here, so FindNextFileW starts at index 1. Later changes to the
  // folder do not reach the list.
  find->next = 1;
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(find);
}

BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) {
  auto find = LookupHandleAs<FindObject>(h);
  if (!find) return Fail(ERROR_INVALID_HANDLE);
  if (!data) return Fail(ERROR_INVALID_PARAMETER);
  // Once the list is used up, every further call fails with ERROR_NO_MORE_FILES.
  if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *data = find->entries[find->next++];
  return TRUE;
}

BOOL FindClose(HANDLE h) {
  // Checks that the handle is a find handle before the generic close.
  if (!LookupHandleAs<FindObject>(h)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(h);
}

DWORD platform::posix::AttributesAt(int dirFd, const std::string& name) {
  struct stat st;
  // Looks at the entry without following it: a link reports only FILE_ATTRIBUTE_REPARSE_POINT, and
  // the empty path passed below keeps Attributes from calling lstat again.
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  return Attributes(st, std::string());
}

DWORD GetFileAttributesW(LPCWSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string path = ToNativePath(name);
  struct stat st;
  // Unlike AttributesAt, this follows links and reports the target's attributes, plus the reparse
  // flag for a link.
  if (stat(path.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? MissingFileError(path) : ErrnoToWin32(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  return Attributes(st, path);
}

BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (!name || !info || level != GetFileExInfoStandard) return Fail(ERROR_INVALID_PARAMETER);
  std::string path = ToNativePath(name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Fail(errno == ENOENT ? MissingFileError(path) : ErrnoToWin32(errno));
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  d->dwFileAttributes = Attributes(st, path);
  d->ftCreationTime = ToFileTime(st.st_ctim);
  d->ftLastAccessTime = ToFileTime(st.st_atim);
  d->ftLastWriteTime = ToFileTime(st.st_mtim);
  // Directories report size 0, as in FillFindData.
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size);
  return TRUE;
}

namespace {

// Copies text into a caller's buffer by the Win32 rule: the length without the terminator when
// it fits, else the size needed with it.
DWORD CopyOut(const std::wstring& text, DWORD size, LPWSTR buffer) {
  // For "abc", a size of 4 copies the text with its NUL and returns 3; a size of 3 copies nothing
  // and returns 4.
  if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

std::string CurrentDirectory() {
  char buf[4096];
  // Falls back to "/" if getcwd fails, as it does for a path longer than the buffer.
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

}  // namespace

DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::string path = ToNativePath(name);
  // Relative names are joined to the current directory. The result is then normalised as text
  // alone, resolving no links and touching no files.
  if (path[0] != '/') path = CurrentDirectory() + "/" + path;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(at, next - at);
    // ".." at the root stays at the root, and "." and the empty parts from doubled slashes are
    // dropped. For example, "a/../b/./c" from "/home" gives "/home/b/c".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = next + 1;
  }
  std::string full;
  for (auto& p : parts) full += "/" + p;
  // A trailing slash in the input is kept, and a path that reduces to nothing comes out as "/".
  bool trailing = path.back() == '/';
  if (full.empty() || trailing) full += "/";
  std::wstring wide = platform::ToWide(full);
  DWORD r = CopyOut(wide, size, buffer);
  // filePart is set only when the text was copied (r < size). It points at the last component
  // inside buffer, or is null when the path ends in a slash.
  if (filePart && buffer && r < size) {
    size_t slash = wide.find_last_of(L'/');
    *filePart = (slash + 1 < wide.size()) ? buffer + slash + 1 : nullptr;
  }
  return r;
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) { return CopyOut(platform::ToWide(CurrentDirectory()), size, buffer); }

BOOL SetCurrentDirectoryW(LPCWSTR name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  std::string path = ToNativePath(name);
  if (chdir(path.c_str()) != 0) return Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno));
  return TRUE;
}

// Always reports /tmp/, with the trailing slash Windows callers expect.
DWORD GetTempPathW(DWORD size, LPWSTR buffer) { return CopyOut(L"/tmp/", size, buffer); }

FILE* _wfopen(const wchar_t* filename, const wchar_t* mode) {
  if (!filename || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  std::string m;
  // Copies the fopen mode, dropping spaces and the Windows-only letters and stopping at a comma.
  // L"rt, ccs=UTF-8" becomes "r", then "re" once 'e' is added.
  for (const wchar_t* p = mode; *p && *p != L','; ++p)
    if (*p != L' ' && *p != L't' && *p != L'N' && *p != L'S' && *p != L'R' && *p != L'T' && *p != L'D')
      m.push_back(static_cast<char>(*p));
  m.push_back('e');  // not inherited by child processes, as Windows' default
  return fopen(ToNativePath(filename).c_str(), m.c_str());
}

// A null name returns -1 without setting errno.
int _wremove(const wchar_t* filename) { return filename ? remove(ToNativePath(filename).c_str()) : -1; }

int platform::posix::NativeFd(HANDLE handle) {
  // Gives the descriptor behind a file handle, or -1 for any other handle; the FileObject keeps
  // ownership of the descriptor.
  auto f = LookupHandleAs<FileObject>(handle);
  return f ? f->fd() : -1;
}
