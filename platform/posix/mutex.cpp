// Named mutexes. A name is a lock file in one machine-wide directory; every process that has a
// handle holds a shared flock on it, so the name exists exactly while some process has it open
// (the kernel drops the locks of a process that dies, kill -9 included). Creation and look-up
// run under an exclusive lock on a guard file, which makes "exists?" and "take it" one step.
// Ownership (waits, ReleaseMutex) is kept per process.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "platform/posix/internal/sync_objects.h"
#include "platform/text.h"

using namespace platform::posix;

namespace {

const char* ObjectDirectory() {
  static const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm/ostrik-objects" : "/tmp/ostrik-objects";
  return dir;
}

// Creates the shared directory (sticky, writable by all) and refuses one that is not a plain
// directory of that kind.
bool EnsureDirectory() {
  const char* dir = ObjectDirectory();
  if (mkdir(dir, 01777) == 0) chmod(dir, 01777);
  struct stat st;
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) return false;
  return true;
}

// The file name for an object name: safe characters stay, the rest is %XX-escaped (UTF-8), so
// distinct names stay distinct and no name reaches outside the directory.
std::string EncodeName(const std::string& utf8) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "mutex.";
  for (unsigned char c : utf8) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == '_' || c == '{' || c == '}') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Maps a Win32 object name to its file; 0 or the error for a bad name.
DWORD ResolveName(LPCWSTR name, std::string* path, std::wstring* key) {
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
  std::string file = EncodeName(platform::ToUtf8(n));
  if (file.size() > 250) return ERROR_FILENAME_EXCED_RANGE;
  *path = std::string(ObjectDirectory()) + "/" + file;
  *key = n;
  return 0;
}

class NamedMutex;

struct Registry {
  std::mutex lock;  // flock does not exclude threads of one process; this does
  std::map<std::wstring, std::weak_ptr<NamedMutex>> live;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

// Holds the guard lock for the scope.
class Guard {
 public:
  Guard() {
    std::string path = std::string(ObjectDirectory()) + "/.guard";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ >= 0) {
      struct stat st;
      if (fstat(fd_, &st) == 0 && st.st_uid == geteuid()) fchmod(fd_, 0666);
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~Guard() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class NamedMutex : public MutexObject {
 public:
  NamedMutex(std::wstring key, std::string path, int fd) : key_(std::move(key)), path_(std::move(path)), fd_(fd) {}
  ~NamedMutex() override {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lk(r.lock);
    auto it = r.live.find(key_);
    if (it != r.live.end() && it->second.expired()) r.live.erase(it);
    Guard guard;
    flock(fd_, LOCK_UN);
    // Last holder on the machine: remove the name.
    if (guard.ok() && flock(fd_, LOCK_EX | LOCK_NB) == 0) unlink(path_.c_str());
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
  std::string path_;
  int fd_;
};

enum class Mode { Create, Open };

HANDLE OpenOrCreate(Mode mode, LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  std::string path;
  std::wstring key;
  if (DWORD err = ResolveName(name, &path, &key)) {
    SetLastError(err);
    return nullptr;
  }
  if (!EnsureDirectory()) {
    SetLastError(ERROR_ACCESS_DENIED);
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
  std::optional<Guard> guard;
  guard.emplace();
  if (!guard->ok()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  int fd;
  if (mode == Mode::Create) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } else {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno));
    return nullptr;
  }
  bool exists = flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!exists && mode == Mode::Open) {
    // Left behind by a process that ended: the name is gone.
    unlink(path.c_str());
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (flock(fd, LOCK_SH) != 0) {
    DWORD err = ErrnoToWin32(errno);
    close(fd);
    SetLastError(err);
    return nullptr;
  }
  auto m = std::make_shared<NamedMutex>(key, path, fd);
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
