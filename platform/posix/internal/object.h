// Kernel objects of the Linux layer. Every HANDLE the layer hands out names an Object in one
// process-wide table: an area file derives its object kind from Object, registers an instance
// with InsertHandle and finds it again with LookupHandleAs<T>. CloseHandle drops the table's
// reference; the object itself goes when the last shared_ptr does (a call in progress on another
// thread keeps it alive until it returns).
//
// - I/O: ReadFile/WriteFile dispatch to Object::Read/Write, so any file-like kind (files,
//   mailslots) plugs in by overriding them.
// - Waiting: waitable kinds override the *Locked hooks; their state is guarded by SyncLock(), and
//   whoever changes it calls NotifyWaitersLocked() with the lock held. Kinds whose state changes
//   outside the layer (processes) expose a pollable descriptor via WaitFd().
// - Security: a securable kind calls InitSecurity from its constructor/creator; Get/SetSecurityInfo
//   work on its SecurityDescriptorModel and OnDaclChanged lets the kind map a new DACL onto real
//   permissions (chmod of a lock or socket file) before it is committed.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace platform::posix {

// Owner and DACL of a securable object. SIDs and the ACL use the Win32 binary layouts, so the
// ACL can be handed out as is and walked with GetAce.
struct SecurityDescriptorModel {
  std::vector<BYTE> owner;   // SID bytes
  bool daclPresent = false;  // false or (true and dacl empty): a NULL DACL, which grants everything
  std::vector<BYTE> dacl;    // ACL bytes (header and entries)
};

// Rights the DACL grants to a trustee, by Windows' evaluation order: entries for the trustee or
// for Everyone, walked in order, deny entries remove what was not granted yet. A NULL DACL grants
// all bits. Generic rights in entries are returned as they stand.
ACCESS_MASK DaclGrantedAccess(const SecurityDescriptorModel& sd, const void* trusteeSid);
// True when the DACL grants any of the bits in mask to Everyone or to INTERACTIVE: the test an
// object uses to decide whether other local users may reach it.
bool DaclGrantsOthers(const SecurityDescriptorModel& sd, ACCESS_MASK mask);
// The SID the layer uses for the current Unix user (S-1-22-1-uid) and for any uid.
std::vector<BYTE> UserSid(unsigned uid);
std::vector<BYTE> CurrentUserSid();
// The owner the layer reports for what a user's process holds (processes, the far end of a
// mailslot handle): S-1-22-1-uid, and for root SYSTEM (S-1-5-18), which the layer's default
// DACLs already name for root, so that the same owner check reads as on Windows.
std::vector<BYTE> AccountSid(unsigned uid);
// Builds an ACL (Win32 layout) with one allow entry per (sid, mask).
std::vector<BYTE> MakeAcl(const std::vector<std::pair<std::vector<BYTE>, ACCESS_MASK>>& allows);

class Object;

// One blocked WaitForSingleObject/WaitForMultipleObjects call; registered on every object it
// waits on while it sleeps.
struct Waiter {
  // Bumped under SyncLock() by every notice; the waiting thread sleeps on it with the lock
  // released (SleepOnWaiter), so a notice can wake it after the lock is gone.
  std::atomic<uint32_t> signals{0};
  bool waitAll = false;
  // Set when an auto-reset event handed its signal straight to this waiter.
  Object* granted = nullptr;
};

// Sleeps while *signals still equals seen, until the deadline when there is one; may return
// early. Call without SyncLock() held.
void SleepOnWaiter(std::atomic<uint32_t>* signals, uint32_t seen,
                   const std::chrono::steady_clock::time_point* deadline);
// Wakes the thread asleep on a waiter's word. Safe after SyncLock() was released, when the
// waiter may have left already: a futex wake reads and writes nothing at that address.
void WakeWaiter(std::atomic<uint32_t>* signals);

// Guards the state of every waitable object and every Waiter list.
std::mutex& SyncLock();

class Object : public std::enable_shared_from_this<Object> {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object();

  // File-like objects override; the defaults fail with ERROR_INVALID_HANDLE.
  virtual BOOL Read(void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped);
  virtual BOOL Write(const void* buffer, DWORD size, DWORD* written, OVERLAPPED* overlapped);
  // Its handle was closed (a handle is its object's only one). Kinds that hold a resource others
  // can see let it go here: a thread that still holds the object for a moment must not keep it.
  virtual void OnHandleClosed() {}

  // ---- Waiting. All *Locked hooks are called with SyncLock() held.
  virtual bool Waitable() const { return false; }
  // Would a wait by thread tid be satisfied now?
  virtual bool SignaledLocked(DWORD tid) const;
  // The wait by tid was satisfied: consume the signal (auto-reset, mutex ownership). Returns
  // true when the object was abandoned (a mutex whose owner thread ended).
  virtual bool AcquireLocked(DWORD tid);
  // A descriptor that becomes readable when the object is signalled, for objects whose state
  // changes outside the layer; -1 for the others.
  virtual int WaitFd() const { return -1; }
  // Wakes every waiter registered on this object. Call with SyncLock() held after a state change.
  void NotifyWaitersLocked();
  // Hands one signal to the longest-waiting thread that waits for any one object; false when
  // none waits (the caller then keeps the signal itself). The caller wakes *wake, best once
  // SyncLock() is released: the woken thread then does not block on it at once.
  bool HandOffLocked(std::atomic<uint32_t>** wake);
  std::vector<Waiter*> waiters;  // guarded by SyncLock()

  // ---- Security.
  bool Securable() const;
  // Gives the object a descriptor: the owner is the current user; the DACL comes from the
  // attributes' descriptor when it has one, else the default (only the owner and SYSTEM).
  // Calls OnDaclChanged for the initial DACL; returns its error (0 on success).
  DWORD InitSecurity(const SECURITY_ATTRIBUTES* attributes);
  // ERROR_INVALID_HANDLE for objects without a descriptor.
  DWORD GetSecurity(SecurityDescriptorModel* out) const;
  // Replaces the DACL; commits only when OnDaclChanged accepts it (returns 0).
  DWORD SetDacl(bool present, std::vector<BYTE> dacl);
  // Takes a descriptor as it stands (read back from an existing resource), without the hook.
  void AdoptSecurity(SecurityDescriptorModel sd);

 protected:
  // Called with the descriptor about to take effect; map it onto the backing resource. The
  // default accepts anything.
  virtual DWORD OnDaclChanged(const SecurityDescriptorModel& sd);

 private:
  mutable std::mutex securityLock_;
  bool secured_ = false;
  SecurityDescriptorModel security_;
};

// Reads owner/DACL out of a SECURITY_DESCRIPTOR built with the layer's functions.
bool DescriptorToModel(const void* securityDescriptor, SecurityDescriptorModel* out);

// A new opaque handle for the object (never null, never INVALID_HANDLE_VALUE).
HANDLE InsertHandle(std::shared_ptr<Object> object);
// Null when the handle is not live.
std::shared_ptr<Object> LookupHandle(HANDLE handle);
// Removes the handle from the table and returns its object (null when not live).
std::shared_ptr<Object> ReleaseHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// CreateFileW hands names that start with \\.\mailslot\ (any case) to the opener that the mailslot
// code installs at start-up, so that the file code does not drag the mailslots (and their crypto)
// into every program. Without one such names fail as other unknown devices do. The opener returns
// INVALID_HANDLE_VALUE with the last error set on failure.
using MailslotClientOpener = HANDLE (*)(const std::wstring& name, DWORD access, DWORD share, DWORD flagsAndAttributes);
void SetMailslotClientOpener(MailslotClientOpener opener);
MailslotClientOpener GetMailslotClientOpener();

// errno -> Win32 error code, as the layer maps it everywhere.
DWORD ErrnoToWin32(int err);
// Sets the last error from errno and returns FALSE, for the common failure path.
BOOL FailErrno();
BOOL Fail(DWORD code);

// Waits as WaitForMultipleObjects does, on objects already looked up.
DWORD WaitObjects(const std::vector<std::shared_ptr<Object>>& objects, bool waitAll, DWORD milliseconds);

// Current thread id as GetCurrentThreadId reports it (the kernel tid).
DWORD CurrentTid();

}  // namespace platform::posix
