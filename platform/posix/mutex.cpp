// Named mutexes. A name lives in the abstract socket namespace (internal/user_names.h) under
// "ostrik-object/<hash>/", the hash of the name after its "Global\" or "Local\" prefix, so any
// name Windows accepts fits, however long. Every process of the owner that has the name open
// binds a holder "h<o>/<random>" there (o is 1 when the DACL lets everyone in): the name exists
// exactly while a holder is bound, and goes with the last one, kill -9 included.
//
// Only sockets of the process's own user count, and root's, which every user sees when their DACL
// lets everyone in (another user's handle to one binds no holder: it cannot keep it alive). A
// socket of anybody else under one of these names is no holder of ours and changes nothing:
// nobody can keep a name alive, take it first, hold up its creation or fill the place it lives in.
//
// Creating and opening look at the holders and add one as one step among the user's processes: a
// process binds "i/<random>", then lists the name's sockets; when another process of its user has
// one too, each may have missed the other's holder, so it lets go and tries again a moment later.
// Alone, it decides and binds its holder before it lets go. Ownership (waits, ReleaseMutex) is
// kept per process.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "platform/posix/internal/sync_objects.h"
#include "platform/posix/internal/user_names.h"
#include "platform/text.h"

using namespace platform::posix;

namespace {

// How long other processes of this user that create or open the same name may hold up a step.
constexpr auto kStepWait = std::chrono::milliseconds(5000);
// The object manager's limit on a name.
constexpr size_t kMaxNameLength = 32767;

void SleepMs(long ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The name's key (the text after the namespace prefix) and the prefix of its sockets; 0 or the
// error for a bad name.
DWORD ResolveName(LPCWSTR name, std::wstring* key, std::string* prefix) {
  std::wstring n(name);
  if (n.size() > kMaxNameLength) return ERROR_FILENAME_EXCED_RANGE;
  for (const wchar_t* namespacePrefix : {L"Global\\", L"Local\\"}) {
    const size_t len = wcslen(namespacePrefix);
    if (n.compare(0, len, namespacePrefix) == 0) {
      n.erase(0, len);
      break;
    }
  }
  if (n.empty()) return ERROR_INVALID_NAME;
  if (n.find(L'\\') != std::wstring::npos) return ERROR_PATH_NOT_FOUND;
  // Text that is no Unicode would alias other names once encoded.
  std::string utf8;
  if (!platform::ToUtf8Strict(n, utf8)) return ERROR_INVALID_NAME;
  const std::string hash = HashHex(utf8);
  if (hash.empty()) return ERROR_GEN_FAILURE;
  *key = n;
  *prefix = "ostrik-object/" + hash + "/";
  return 0;
}

// What a step saw of a name.
struct Listing {
  bool ownHeld = false;  // holders of this process's user
  bool ownOpen = true;   // ... and every one of them lets everyone in
  bool rootHeld = false;
  bool rootOpen = true;
};

// One step on a name among this user's processes: no other of them creates or opens it meanwhile.
class Step {
 public:
  // Waits for the step; seen: the name's holders at its start.
  DWORD Begin(const std::string& prefix, Listing* seen) {
    const uint32_t uid = geteuid();
    const auto deadline = std::chrono::steady_clock::now() + kStepWait;
    for (int attempt = 0;; ++attempt) {
      const std::string mine = prefix + "i/" + RandomHex();
      if (!BindName(mine, &token_)) {
        if (errno == EADDRINUSE) continue;
        return ErrnoToWin32(errno);
      }
      std::vector<NameEntry> entries;
      if (!ListNames(prefix, &entries)) {
        const DWORD err = ErrnoToWin32(errno);
        token_.Release();
        return err;
      }
      Listing listing;
      bool alone = true;
      for (const NameEntry& e : entries) {
        const std::string rest = e.name.substr(prefix.size());
        if (rest.compare(0, 2, "i/") == 0) {
          if (e.uid == uid && e.name != mine) alone = false;
        } else if (rest.size() > 3 && rest[0] == 'h' && rest[2] == '/') {
          const bool open = rest[1] == '1';
          if (e.uid == uid) {
            listing.ownHeld = true;
            listing.ownOpen = listing.ownOpen && open;
          } else if (e.uid == 0) {
            listing.rootHeld = true;
            listing.rootOpen = listing.rootOpen && open;
          }
        }
      }
      if (alone) {
        *seen = listing;
        return 0;
      }
      token_.Release();
      if (std::chrono::steady_clock::now() >= deadline) return ERROR_TIMEOUT;
      // Both may have seen the other: pauses of random length let one of them go first.
      SleepMs(1 + rand() % (2L << std::min(attempt, 4)));
    }
  }

 private:
  NameToken token_;  // "i/...", let go when the step ends
};

class NamedMutex;

struct Registry {
  std::mutex lock;  // one step per name in this process, and the table of names open here
  std::map<std::wstring, std::weak_ptr<NamedMutex>> live;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

class NamedMutex : public MutexObject {
 public:
  // own: a name of this process's user, which it keeps alive with a holder of its own.
  NamedMutex(std::wstring key, std::string prefix, bool own)
      : key_(std::move(key)), prefix_(std::move(prefix)), own_(own) {}
  ~NamedMutex() override {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lk(r.lock);
    auto it = r.live.find(key_);
    if (it != r.live.end() && it->second.expired()) r.live.erase(it);
  }

  // Binds this process's holder, telling whether everyone may open the name; a new holder is
  // bound before the old one goes, so the name never lapses.
  DWORD Hold(bool open) {
    std::lock_guard<std::mutex> guard(holderLock_);
    if (holder_.Bound() && open_ == open) return 0;
    NameToken next;
    while (!BindName(prefix_ + (open ? "h1/" : "h0/") + RandomHex(), &next)) {
      if (errno != EADDRINUSE) return ErrnoToWin32(errno);
    }
    holder_ = std::move(next);
    open_ = open;
    return 0;
  }

  // Everyone may open the name when Everyone or INTERACTIVE is granted any right to it.
  DWORD OnDaclChanged(const SecurityDescriptorModel& sd) override {
    if (!own_) return 0;
    return Hold(DaclGrantsOthers(sd, SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL | GENERIC_ALL));
  }

  // The descriptor of a name that another process created, as its holders tell it.
  void Adopt(uint32_t ownerUid, bool open) {
    SecurityDescriptorModel sd;
    sd.owner = UserSid(ownerUid);
    sd.daclPresent = true;
    std::vector<std::pair<std::vector<BYTE>, ACCESS_MASK>> allows{{sd.owner, MUTEX_ALL_ACCESS}};
    if (open) {
      static const BYTE world[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
      allows.push_back({std::vector<BYTE>(world, world + sizeof world), SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL});
    }
    sd.dacl = MakeAcl(allows);
    AdoptSecurity(std::move(sd));
  }

 private:
  std::wstring key_;
  std::string prefix_;
  bool own_;
  std::mutex holderLock_;
  NameToken holder_;
  bool open_ = false;
};

enum class Mode { Create, Open };

HANDLE OpenOrCreate(Mode mode, LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  std::wstring key;
  std::string prefix;
  if (DWORD err = ResolveName(name, &key, &prefix)) {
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
  Step step;
  Listing seen;
  if (DWORD err = step.Begin(prefix, &seen)) {
    SetLastError(err);
    return nullptr;
  }
  const bool root = geteuid() == 0;
  std::shared_ptr<NamedMutex> m;
  DWORD result = ERROR_SUCCESS;
  DWORD err = 0;
  if (seen.ownHeld) {
    m = std::make_shared<NamedMutex>(key, prefix, true);
    err = m->Hold(seen.ownOpen);
    m->Adopt(geteuid(), seen.ownOpen);
    result = mode == Mode::Create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
  } else if (!root && seen.rootHeld && seen.rootOpen) {
    // A live name of root's is the name, as one machine-wide object would be.
    m = std::make_shared<NamedMutex>(key, prefix, false);
    m->Adopt(0, true);
    result = mode == Mode::Create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
  } else if (mode == Mode::Open) {
    err = !root && seen.rootHeld ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  } else {
    m = std::make_shared<NamedMutex>(key, prefix, true);
    err = m->InitSecurity(attributes);  // binds the holder
    if (!err && initialOwner) {
      std::lock_guard<std::mutex> sl(SyncLock());
      m->AcquireLocked(CurrentTid());
    }
  }
  if (err) {
    lk.unlock();
    m.reset();  // its destructor takes the registry's lock
    SetLastError(err);
    return nullptr;
  }
  r.live[key] = m;
  HANDLE h = InsertHandle(m);
  SetLastError(result);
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
