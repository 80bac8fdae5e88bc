// Scoped holders of an SRW lock: released on every way out of a scope, early with Unlock.
#pragma once
#include "platform/win32.h"

// Acquires in the constructor and releases in the destructor; after Unlock the held flag keeps the
// destructor from releasing a second time.
class ObExclusiveLock {
 public:
  explicit ObExclusiveLock(SRWLOCK& lock) : lock(&lock) { AcquireSRWLockExclusive(this->lock); }
  ~ObExclusiveLock() { Unlock(); }
  void Unlock() {
    if (held) ReleaseSRWLockExclusive(lock);
    held = false;
  }
  ObExclusiveLock(const ObExclusiveLock&) = delete;
  ObExclusiveLock& operator=(const ObExclusiveLock&) = delete;

 private:
  SRWLOCK* lock;
  bool held = true;
};

class ObSharedLock {
 public:
  explicit ObSharedLock(SRWLOCK& lock) : lock(&lock) { AcquireSRWLockShared(this->lock); }
  ~ObSharedLock() { Unlock(); }
  void Unlock() {
    if (held) ReleaseSRWLockShared(lock);
    held = false;
  }
  // Takes the shared lock again after Unlock, so one holder can let go around a slow step; the
  // destructor then releases whatever is held.
  void Lock() {
    if (!held) AcquireSRWLockShared(lock);
    held = true;
  }
  ObSharedLock(const ObSharedLock&) = delete;
  ObSharedLock& operator=(const ObSharedLock&) = delete;

 private:
  SRWLOCK* lock;
  bool held = true;
};
