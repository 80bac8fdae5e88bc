// Named mutexes. Every user keeps its names in a directory of its own under /dev/shm (or /tmp),
// "ostrik-objects.<uid>.<random>", found again by scanning for a directory of that prefix that
// the user owns: nobody else can create an entry owned by that user or remove one (sticky parent),
// so another user can neither pre-create, replace nor delete a user's objects, and a planted entry
// of the prefix is simply ignored. The directory is 0700, root's 0711: a process sees the names of
// its own user and those of root (readable lock files when their DACL lets everyone in), so no other
// user's object can stand in for one of them.
//
// A name is a lock file in that directory; every process of the owner that has a handle holds an
// open-file-description read lock on it, so the name exists exactly while some process has it open
// (the kernel drops the locks of a process that dies, kill -9 included). Creation and look-up run
// under an exclusive lock on a guard file in the same directory, which makes "exists?" and "take it"
// one step. Another user's handle to a root object takes no lock: it cannot keep the name alive.
// Ownership (waits, ReleaseMutex) is kept per process.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "platform/posix/internal/sync_objects.h"
#include "platform/text.h"

using namespace platform::posix;

namespace {

constexpr int kGuardWaitMs = 5000;
constexpr int kSetupWaitMs = 2000;

const char* ObjectBase() {
  static const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return dir;
}

std::string DirectoryPrefix(uid_t uid) { return "ostrik-objects." + std::to_string(uid) + "."; }

void SleepMs(int ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Takes an flock without waiting for ever: polls for up to ms milliseconds.
bool LockBounded(int fd, int ms) {
  for (int waited = 0;; waited += 5) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (waited >= ms) return false;
    SleepMs(5);
  }
}

// A directory entry that only uid can have made: a real directory it owns that nobody else may write.
bool IsUserDirectory(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The user's directory; the smallest name wins when a race at first use left several.
std::string FindUserDirectory(uid_t uid) {
  int base = open(ObjectBase(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return std::string();
  DIR* d = fdopendir(base);
  if (!d) {
    close(base);
    return std::string();
  }
  const std::string prefix = DirectoryPrefix(uid);
  std::string best;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsUserDirectory(st, uid)) continue;
    if (best.empty() || name < best) best = name;
  }
  closedir(d);
  return best.empty() ? best : std::string(ObjectBase()) + "/" + best;
}

// The current user's directory, made on first use when create is set.
std::string OwnDirectory(bool create) {
  static std::mutex lock;
  static std::string cached;
  std::lock_guard<std::mutex> guard(lock);
  const uid_t uid = geteuid();
  struct stat st;
  if (!cached.empty() && lstat(cached.c_str(), &st) == 0 && IsUserDirectory(st, uid)) return cached;
  cached = FindUserDirectory(uid);
  if (!cached.empty() || !create) return cached;
  // Processes of one user that start together agree on one directory: the parent's flock
  // serialises the first creation. Anyone may hold it, so it is waited for only briefly; past that
  // the smallest-name rule still lets the later ones agree.
  int base = open(ObjectBase(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool locked = base >= 0 && LockBounded(base, kSetupWaitMs);
  cached = FindUserDirectory(uid);
  if (cached.empty()) {
    std::string pattern = std::string(ObjectBase()) + "/" + DirectoryPrefix(uid) + "XXXXXX";
    if (char* made = mkdtemp(pattern.data())) {
      // Root's names must be reachable by everyone (the lock files' modes decide who may open them).
      if (uid == 0) {
        int fd = open(made, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
          fchmod(fd, 0711);
          close(fd);
        }
      }
      cached = FindUserDirectory(uid);
      if (cached != made) rmdir(made);
    }
  }
  if (locked) flock(base, LOCK_UN);
  if (base >= 0) close(base);
  return cached;
}

// The file name for an object name: safe characters stay, the rest is %XX-escaped (UTF-8), so
// distinct names stay distinct and no name reaches outside the directory.
std::string EncodeName(const std::string& utf8) {
  std::string out = "mutex.";
  for (unsigned char c : utf8) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == '_' || c == '{' || c == '}') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(platform::HexDigit(c >> 4, true));
      out.push_back(platform::HexDigit(c, true));
    }
  }
  return out;
}

// Maps a Win32 object name to its file name; 0 or the error for a bad name.
DWORD ResolveName(LPCWSTR name, std::string* file, std::wstring* key) {
  std::wstring n(name);
  if (n.size() > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  for (const wchar_t* prefix : {L"Global\\", L"Local\\"}) {
    size_t len = wcslen(prefix);
    if (n.compare(0, len, prefix) == 0) {
      n.erase(0, len);
      break;
    }
  }
  if (n.empty()) return ERROR_INVALID_NAME;
  if (n.find(L'\\') != std::wstring::npos) return ERROR_PATH_NOT_FOUND;
  *file = EncodeName(platform::ToUtf8(n));
  if (file->size() > 250) return ERROR_FILENAME_EXCED_RANGE;
  *key = n;
  return 0;
}

// Opens an entry of a user's directory without blocking and without following links; only a
// regular file of that user will do. -1 with errno set otherwise.
int OpenEntry(const std::string& path, int flags, uid_t owner) {
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

bool Held(int fd) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: treat as in use, never remove it
  return fl.l_type != F_UNLCK;
}

bool Hold(int fd) {
  struct flock fl{};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

class NamedMutex;

struct Registry {
  std::mutex lock;  // the guard flock does not exclude threads of one process; this does
  std::map<std::wstring, std::weak_ptr<NamedMutex>> live;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

// Holds the guard lock of the own directory for the scope.
class Guard {
 public:
  explicit Guard(const std::string& dir) {
    fd_ = OpenEntry(dir + "/.guard", O_RDWR | O_CREAT, geteuid());
    if (fd_ >= 0 && !LockBounded(fd_, kGuardWaitMs)) {
      close(fd_);
      fd_ = -1;
      error_ = ERROR_TIMEOUT;
    }
  }
  ~Guard() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  DWORD error() const { return error_; }

 private:
  int fd_ = -1;
  DWORD error_ = ERROR_ACCESS_DENIED;
};

class NamedMutex : public MutexObject {
 public:
  // held: this process keeps the name alive (a name of its own user).
  NamedMutex(std::wstring key, std::string dir, std::string path, int fd, bool held)
      : key_(std::move(key)), dir_(std::move(dir)), path_(std::move(path)), fd_(fd), held_(held) {}
  ~NamedMutex() override {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lk(r.lock);
    auto it = r.live.find(key_);
    if (it != r.live.end() && it->second.expired()) r.live.erase(it);
    if (held_) {
      Guard guard(dir_);
      struct flock fl{};
      fl.l_type = F_UNLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 1;
      fcntl(fd_, F_OFD_SETLK, &fl);
      // Last holder on the machine: remove the name. Without the guard the file stays; the next
      // opener finds it unheld and treats it as gone.
      if (guard.ok() && !Held(fd_)) unlink(path_.c_str());
    }
    close(fd_);
  }

  // Readers of the lock file may open the name: Everyone or INTERACTIVE granted any right.
  DWORD OnDaclChanged(const SecurityDescriptorModel& sd) override {
    struct stat st;
    if (fstat(fd_, &st) != 0 || st.st_uid != geteuid()) return 0;
    mode_t mode = DaclGrantsOthers(sd, SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL | GENERIC_ALL) ? 0644 : 0600;
    if (fchmod(fd_, mode) != 0) return ErrnoToWin32(errno);
    return 0;
  }

  // The descriptor of a name that another process created: read back from the file.
  void AdoptFromFile() {
    struct stat st;
    SecurityDescriptorModel sd;
    if (fstat(fd_, &st) != 0) return;
    sd.owner = UserSid(st.st_uid);
    sd.daclPresent = true;
    std::vector<std::pair<std::vector<BYTE>, ACCESS_MASK>> allows{{sd.owner, MUTEX_ALL_ACCESS}};
    if (st.st_mode & S_IROTH) {
      static const BYTE world[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
      allows.push_back({std::vector<BYTE>(world, world + sizeof world), SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL});
    }
    sd.dacl = MakeAcl(allows);
    AdoptSecurity(std::move(sd));
  }

 private:
  std::wstring key_;
  std::string dir_;
  std::string path_;
  int fd_;
  bool held_;
};

// A live name of root's, opened by another user: 0 and the object, or the error.
DWORD OpenRootName(const std::string& file, const std::wstring& key, std::shared_ptr<NamedMutex>* out) {
  std::string dir = FindUserDirectory(0);
  if (dir.empty()) return ERROR_FILE_NOT_FOUND;
  std::string path = dir + "/" + file;
  int fd = OpenEntry(path, O_RDONLY, 0);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno);
  if (!Held(fd)) {
    close(fd);
    return ERROR_FILE_NOT_FOUND;
  }
  auto m = std::make_shared<NamedMutex>(key, dir, path, fd, false);
  m->AdoptFromFile();
  *out = std::move(m);
  return 0;
}

enum class Mode { Create, Open };

HANDLE OpenOrCreate(Mode mode, LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  std::string file;
  std::wstring key;
  if (DWORD err = ResolveName(name, &file, &key)) {
    SetLastError(err);
    return nullptr;
  }
  Registry& r = TheRegistry();
  std::unique_lock<std::mutex> lk(r.lock);
  auto it = r.live.find(key);
  if (it != r.live.end()) {
    if (auto existing = it->second.lock()) {
      lk.unlock();
      HANDLE h = InsertHandle(existing);
      SetLastError(mode == Mode::Create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      return h;
    }
  }
  const bool root = geteuid() == 0;
  // Names of root's are seen by every user, as long as no name of the user's own hides them.
  auto tryRoot = [&](DWORD otherwise) -> HANDLE {
    std::shared_ptr<NamedMutex> m;
    DWORD err = root ? ERROR_FILE_NOT_FOUND : OpenRootName(file, key, &m);
    if (err == ERROR_FILE_NOT_FOUND && otherwise != ERROR_SUCCESS) err = otherwise;
    if (err) {
      SetLastError(err);
      return nullptr;
    }
    r.live[key] = m;
    HANDLE h = InsertHandle(m);
    SetLastError(mode == Mode::Create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
  };

  std::string dir = OwnDirectory(mode == Mode::Create);
  if (dir.empty()) return mode == Mode::Open ? tryRoot(ERROR_FILE_NOT_FOUND) : tryRoot(ERROR_ACCESS_DENIED);
  std::optional<Guard> guard;
  guard.emplace(dir);
  if (!guard->ok()) {
    SetLastError(guard->error());
    return nullptr;
  }
  const std::string path = dir + "/" + file;
  int fd = OpenEntry(path, mode == Mode::Create ? O_RDWR | O_CREAT : O_RDONLY, geteuid());
  if (fd < 0) {
    if (mode == Mode::Open && errno == ENOENT) {
      guard.reset();
      return tryRoot(ERROR_FILE_NOT_FOUND);
    }
    SetLastError(ErrnoToWin32(errno));
    return nullptr;
  }
  bool exists = Held(fd);
  if (!exists && mode == Mode::Open) {
    // Left behind by a process that ended: the name is gone.
    unlink(path.c_str());
    close(fd);
    guard.reset();
    return tryRoot(ERROR_FILE_NOT_FOUND);
  }
  if (!exists && mode == Mode::Create && !root) {
    // A live name of root's is the name, as one machine-wide object would be.
    std::shared_ptr<NamedMutex> rootMutex;
    if (OpenRootName(file, key, &rootMutex) == 0) {
      unlink(path.c_str());
      close(fd);
      guard.reset();
      r.live[key] = rootMutex;
      HANDLE h = InsertHandle(rootMutex);
      SetLastError(ERROR_ALREADY_EXISTS);
      return h;
    }
  }
  if (!Hold(fd)) {
    DWORD err = ErrnoToWin32(errno);
    close(fd);
    SetLastError(err);
    return nullptr;
  }
  auto m = std::make_shared<NamedMutex>(key, dir, path, fd, true);
  if (exists) {
    m->AdoptFromFile();
  } else if (DWORD err = m->InitSecurity(attributes)) {
    guard.reset();
    lk.unlock();
    m.reset();  // drops the name again, under the locks it takes itself
    SetLastError(err);
    return nullptr;
  }
  if (!exists && initialOwner) {
    std::lock_guard<std::mutex> sl(SyncLock());
    m->AcquireLocked(CurrentTid());
  }
  r.live[key] = m;
  HANDLE h = InsertHandle(m);
  SetLastError(exists && mode == Mode::Create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
  if (!lpName || !*lpName) {
    auto m = std::make_shared<MutexObject>();
    m->InitSecurity(lpMutexAttributes);
    if (bInitialOwner) {
      std::lock_guard<std::mutex> lk(SyncLock());
      m->AcquireLocked(CurrentTid());
    }
    HANDLE h = InsertHandle(m);
    SetLastError(ERROR_SUCCESS);
    return h;
  }
  return OpenOrCreate(Mode::Create, lpMutexAttributes, bInitialOwner, lpName);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR lpName) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenOrCreate(Mode::Open, nullptr, FALSE, lpName);
}
