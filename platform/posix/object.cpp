// The handle table, the base kernel object and the security-descriptor model.
#include "platform/posix/internal/object.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <unordered_map>

namespace platform::posix {

namespace {

// Handle values start at 0x1000 and step by 4 below 2^40, then wrap to 0x1000, skipping values
// still in the map; so a handle is never 0 and never given twice while open.
struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> map;
  uintptr_t next = 0x1000;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives static destructors that close handles
  return *table;
}

std::mutex& TheSyncLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// A child forked while another thread held one of these would wait for it for good at its first
// handle or wait: both are held across fork (the table's lock is always taken last).
const int g_forkHandlers = pthread_atfork(
    [] {
      // Both post-fork handlers release in reverse order; in the child the forking thread, its
      // only thread, still owns both locks and so may unlock them.
      TheSyncLock().lock();
      Table().lock.lock();
    },
    [] {
      Table().lock.unlock();
      TheSyncLock().unlock();
    },
    [] {
      Table().lock.unlock();
      TheSyncLock().unlock();
    });

// Appends a SID: revision, sub-authority count, a six-byte authority whose last byte is authority,
// then each sub-authority as four bytes in host order. Authority 22 with {1, 1000} makes 16 bytes.
void AppendSid(std::vector<BYTE>& out, BYTE authority, std::initializer_list<DWORD> subs) {
  out.push_back(SID_REVISION);
  out.push_back(static_cast<BYTE>(subs.size()));
  for (int i = 0; i < 5; ++i) out.push_back(0);
  out.push_back(authority);
  for (DWORD s : subs) {
    BYTE b[4];
    std::memcpy(b, &s, 4);
    out.insert(out.end(), b, b + 4);
  }
}

}  // namespace

std::mutex& SyncLock() { return TheSyncLock(); }

// A null object gets a null handle and nothing is stored.
HANDLE InsertHandle(std::shared_ptr<Object> object) {
  if (!object) return nullptr;
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  uintptr_t value;
  do {
    value = t.next;
    t.next += 4;
    if (t.next >= (uintptr_t)1 << 40) t.next = 0x1000;
  } while (t.map.count(value));
  t.map.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

// Returns a shared owner, so the object outlives a concurrent ReleaseHandle for as long as the
// caller keeps it.
std::shared_ptr<Object> LookupHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.map.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.map.end() ? nullptr : it->second;
}

// The entry is moved out before erasing, so the last owner is dropped by the caller after the
// table lock is released and no destructor runs under it.
std::shared_ptr<Object> ReleaseHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.map.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.map.end()) return nullptr;
  std::shared_ptr<Object> object = std::move(it->second);
  t.map.erase(it);
  return object;
}

Object::~Object() = default;

// Defaults for objects that cannot be read, written or waited on.
BOOL Object::Read(void*, DWORD, DWORD*, OVERLAPPED*) { return Fail(ERROR_INVALID_HANDLE); }
BOOL Object::Write(const void*, DWORD, DWORD*, OVERLAPPED*) { return Fail(ERROR_INVALID_HANDLE); }
bool Object::SignaledLocked(DWORD) const { return false; }
bool Object::AcquireLocked(DWORD) { return false; }

// Sleeps only while *signals still equals seen, so a signal sent after the caller read seen is
// never lost. A past deadline returns at once, none waits without limit; nothing is returned, so
// the caller rereads signals and the clock.
void SleepOnWaiter(std::atomic<uint32_t>* signals, uint32_t seen,
                   const std::chrono::steady_clock::time_point* deadline) {
  timespec at{};
  if (deadline) {
    // steady_clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    // Times before the clock's epoch clamp to 0, already past.
    if (ns < 0) ns = 0;
    at.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  syscall(SYS_futex, signals, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline ? &at : nullptr, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

void WakeWaiter(std::atomic<uint32_t>* signals) {
  // Wakes at most one thread sleeping on this word.
  syscall(SYS_futex, signals, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The counter rises before the wake, so a waiter between reading seen and sleeping sees the change
// and does not sleep.
void Object::NotifyWaitersLocked() {
  for (Waiter* w : waiters) {
    w->signals.fetch_add(1, std::memory_order_relaxed);
    WakeWaiter(&w->signals);
  }
}

// Grants this object to the first waiter that waits for any one object and has none yet, passing
// its counter back through *wake for the caller to wake; false when no such waiter exists.
bool Object::HandOffLocked(std::atomic<uint32_t>** wake) {
  for (Waiter* w : waiters) {
    if (!w->waitAll && !w->granted) {
      w->granted = this;
      w->signals.fetch_add(1, std::memory_order_relaxed);
      *wake = &w->signals;
      return true;
    }
  }
  return false;
}

bool Object::Securable() const {
  std::lock_guard<std::mutex> guard(securityLock_);
  return secured_;
}

// A given owner replaces the effective user; a given DACL, even a null one, replaces the default,
// which grants GENERIC_ALL to the owner, given or not, and SYSTEM. OnDaclChanged runs before
// anything is stored, and its error leaves the stored security unchanged.
DWORD Object::InitSecurity(const SECURITY_ATTRIBUTES* attributes) {
  SecurityDescriptorModel sd;
  sd.owner = CurrentUserSid();
  bool fromAttributes = false;
  if (attributes && attributes->lpSecurityDescriptor) {
    SecurityDescriptorModel given;
    if (!DescriptorToModel(attributes->lpSecurityDescriptor, &given)) return ERROR_INVALID_SECURITY_DESCR;
    if (!given.owner.empty()) sd.owner = given.owner;
    if (given.daclPresent) {
      sd.daclPresent = true;
      sd.dacl = std::move(given.dacl);
      fromAttributes = true;
    }
  }
  if (!fromAttributes) {
    // Only the creating user and SYSTEM.
    std::vector<BYTE> system;
    AppendSid(system, 5, {SECURITY_LOCAL_SYSTEM_RID});
    sd.daclPresent = true;
    sd.dacl = MakeAcl({{sd.owner, GENERIC_ALL}, {system, GENERIC_ALL}});
  }
  if (DWORD err = OnDaclChanged(sd)) return err;
  std::lock_guard<std::mutex> guard(securityLock_);
  security_ = std::move(sd);
  secured_ = true;
  return 0;
}

// Copies the model; ERROR_INVALID_HANDLE before any security is set.
DWORD Object::GetSecurity(SecurityDescriptorModel* out) const {
  std::lock_guard<std::mutex> guard(securityLock_);
  if (!secured_) return ERROR_INVALID_HANDLE;
  *out = security_;
  return 0;
}

// Works on a copy outside the lock so OnDaclChanged runs unlocked and can veto; a DACL that is not
// present is stored as empty bytes.
DWORD Object::SetDacl(bool present, std::vector<BYTE> dacl) {
  SecurityDescriptorModel sd;
  {
    std::lock_guard<std::mutex> guard(securityLock_);
    if (!secured_) return ERROR_INVALID_HANDLE;
    sd = security_;
  }
  sd.daclPresent = present;
  sd.dacl = present ? std::move(dacl) : std::vector<BYTE>();
  if (DWORD err = OnDaclChanged(sd)) return err;
  std::lock_guard<std::mutex> guard(securityLock_);
  security_ = std::move(sd);
  return 0;
}

// Hook run with the candidate descriptor before it is stored; this base accepts every change.
DWORD Object::OnDaclChanged(const SecurityDescriptorModel&) { return 0; }

void Object::AdoptSecurity(SecurityDescriptorModel sd) {
  std::lock_guard<std::mutex> guard(securityLock_);
  security_ = std::move(sd);
  secured_ = true;
}

std::vector<BYTE> UserSid(unsigned uid) {
  // The Unix-user form that Samba uses: S-1-22-1-uid.
  std::vector<BYTE> sid;
  AppendSid(sid, 22, {1, uid});
  return sid;
}

std::vector<BYTE> CurrentUserSid() { return UserSid(static_cast<unsigned>(geteuid())); }

// ACL header, then one ACCESS_ALLOWED ACE per pair in order: header, mask, SID. A 16-byte SID
// makes an ACE of offsetof(ACCESS_ALLOWED_ACE, SidStart) + 16 bytes; AclSize is the full vector
// size.
std::vector<BYTE> MakeAcl(const std::vector<std::pair<std::vector<BYTE>, ACCESS_MASK>>& allows) {
  std::vector<BYTE> acl(sizeof(ACL));
  WORD count = 0;
  for (const auto& [sid, mask] : allows) {
    size_t aceSize = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sid.size();
    size_t at = acl.size();
    acl.resize(at + aceSize);
    ACE_HEADER h{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(aceSize)};
    std::memcpy(&acl[at], &h, sizeof h);
    std::memcpy(&acl[at + sizeof h], &mask, sizeof mask);
    std::memcpy(&acl[at + offsetof(ACCESS_ALLOWED_ACE, SidStart)], sid.data(), sid.size());
    ++count;
  }
  ACL header{ACL_REVISION, 0, static_cast<WORD>(acl.size()), count, 0};
  std::memcpy(acl.data(), &header, sizeof header);
  return acl;
}

namespace {

// A SID's length is 8 plus 4 per sub-authority from its count byte: count 2 means 16. The entry's
// SID must fit in avail and equal the other byte for byte.
bool SidMatches(const BYTE* sid, size_t avail, const void* other) {
  if (avail < 8 || !other) return false;
  size_t len = 8 + 4 * size_t(sid[1]);
  const BYTE* o = static_cast<const BYTE*>(other);
  size_t olen = 8 + 4 * size_t(o[1]);
  return len <= avail && len == olen && std::memcmp(sid, o, len) == 0;
}

// Calls f(type, mask, sid pointer, bytes available for the sid) for each entry.
template <class F>
void ForEachAce(const std::vector<BYTE>& acl, F f) {
  // Stays within both the vector and AclSize and stops at the first entry smaller than a header or
  // running past the end. Only allow and deny entries with room for a mask and an 8-byte SID head
  // pass, inherit-only ones excepted.
  if (acl.size() < sizeof(ACL)) return;
  ACL header;
  std::memcpy(&header, acl.data(), sizeof header);
  size_t at = sizeof(ACL);
  size_t end = std::min<size_t>(acl.size(), header.AclSize);
  for (WORD i = 0; i < header.AceCount && at + sizeof(ACE_HEADER) <= end; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, &acl[at], sizeof h);
    if (h.AceSize < sizeof(ACE_HEADER) || at + h.AceSize > end) return;
    if ((h.AceType == ACCESS_ALLOWED_ACE_TYPE || h.AceType == ACCESS_DENIED_ACE_TYPE) &&
        h.AceSize >= offsetof(ACCESS_ALLOWED_ACE, SidStart) + 8 && !(h.AceFlags & INHERIT_ONLY_ACE)) {
      ACCESS_MASK mask;
      std::memcpy(&mask, &acl[at + 4], 4);
      size_t sidAt = at + offsetof(ACCESS_ALLOWED_ACE, SidStart);
      f(h.AceType, mask, &acl[sidAt], at + h.AceSize - sidAt);
    }
    at += h.AceSize;
  }
}

std::vector<BYTE> WorldSid() {
  std::vector<BYTE> s;
  AppendSid(s, 1, {SECURITY_WORLD_RID});
  return s;
}

std::vector<BYTE> InteractiveSid() {
  std::vector<BYTE> s;
  AppendSid(s, 5, {SECURITY_INTERACTIVE_RID});
  return s;
}

}  // namespace

// No DACL or empty bytes grant every bit; a DACL with no entries grants none. Entries for the
// trustee or the world SID are taken in order, the first naming a bit deciding it: deny 0x2 then
// allow 0x3 gives 0x1.
ACCESS_MASK DaclGrantedAccess(const SecurityDescriptorModel& sd, const void* trusteeSid) {
  if (!sd.daclPresent || sd.dacl.empty()) return 0xFFFFFFFFu;
  std::vector<BYTE> world = WorldSid();
  ACCESS_MASK granted = 0, denied = 0;
  ForEachAce(sd.dacl, [&](BYTE type, ACCESS_MASK mask, const BYTE* sid, size_t avail) {
    if (!SidMatches(sid, avail, trusteeSid) && !SidMatches(sid, avail, world.data())) return;
    if (type == ACCESS_DENIED_ACE_TYPE)
      denied |= mask & ~granted;
    else
      granted |= mask & ~denied;
  });
  return granted;
}

// Whether the interactive SID, and so any world entry too, gets any bit of mask.
bool DaclGrantsOthers(const SecurityDescriptorModel& sd, ACCESS_MASK mask) {
  std::vector<BYTE> interactive = InteractiveSid();
  return (DaclGrantedAccess(sd, interactive.data()) & mask) != 0;
}

// Reads Owner and Dacl as pointers, their lengths from the owner's count byte and from AclSize.
// SE_DACL_PRESENT with a null Dacl yields a present, empty DACL, which DaclGrantedAccess treats as
// granting everything.
bool DescriptorToModel(const void* securityDescriptor, SecurityDescriptorModel* out) {
  if (!securityDescriptor) return false;
  const SECURITY_DESCRIPTOR* sd = static_cast<const SECURITY_DESCRIPTOR*>(securityDescriptor);
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return false;
  *out = SecurityDescriptorModel();
  if (sd->Owner) {
    const BYTE* o = static_cast<const BYTE*>(sd->Owner);
    out->owner.assign(o, o + 8 + 4 * size_t(o[1]));
  }
  if (sd->Control & SE_DACL_PRESENT) {
    out->daclPresent = true;
    if (sd->Dacl) {
      const BYTE* a = reinterpret_cast<const BYTE*>(sd->Dacl);
      out->dacl.assign(a, a + sd->Dacl->AclSize);
    }
  }
  return true;
}

// Codes without a match give ERROR_GEN_FAILURE.
DWORD ErrnoToWin32(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case EDQUOT: return ERROR_HANDLE_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case EAGAIN: return ERROR_NO_SYSTEM_RESOURCES;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EFAULT: return ERROR_NOACCESS;
    case ESRCH: return ERROR_INVALID_PARAMETER;
    case EXDEV: return 17;  // ERROR_NOT_SAME_DEVICE
    case ELOOP: return 1921;  // ERROR_CANT_RESOLVE_FILENAME
    case EIO: return ERROR_GEN_FAILURE;
    default: return ERROR_GEN_FAILURE;
  }
}

// Reads errno, so it must run before any call that may change it.
BOOL FailErrno() {
  SetLastError(ErrnoToWin32(errno));
  return FALSE;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

namespace {
thread_local DWORD t_tid = 0;
}  // namespace

// Caches gettid per thread. The fork handler is registered on the first call, before any cached
// value exists to go stale.
DWORD CurrentTid() {
  if (t_tid == 0) {
    // A forked child's one thread is a new thread with an id of its own, not its parent's.
    static const int forgetInChild = pthread_atfork(nullptr, nullptr, [] { t_tid = 0; });
    static_cast<void>(forgetInChild);
    t_tid = static_cast<DWORD>(gettid());
  }
  return t_tid;
}

namespace {
// Constant-initialised, so it is in place before any constructor of another file runs.
std::atomic<MailslotClientOpener> g_mailslotClientOpener{nullptr};
}  // namespace

void SetMailslotClientOpener(MailslotClientOpener opener) { g_mailslotClientOpener.store(opener); }
MailslotClientOpener GetMailslotClientOpener() { return g_mailslotClientOpener.load(); }

}  // namespace platform::posix

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError(void) { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }
