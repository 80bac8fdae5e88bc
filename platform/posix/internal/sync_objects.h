// Waitable kinds shared between the sync, mutex and process areas.
#pragma once
#include "platform/posix/internal/object.h"

namespace platform::posix {

class EventObject : public Object {
 public:
  EventObject(bool manualReset, bool signaled) : manual(manualReset), state(signaled) {}
  bool Waitable() const override { return true; }
  bool SignaledLocked(DWORD) const override { return state; }
  bool AcquireLocked(DWORD) override {
    if (!manual) state = false;
    return false;
  }
  const bool manual;
  bool state;  // guarded by SyncLock()
};

class MutexObject : public Object {
 public:
  bool Waitable() const override { return true; }
  bool SignaledLocked(DWORD tid) const override { return owner == 0 || owner == tid; }
  bool AcquireLocked(DWORD tid) override;
  // Called when the owning thread ends without releasing.
  void AbandonLocked();
  DWORD owner = 0;     // guarded by SyncLock()
  int recursion = 0;
  bool abandoned = false;
};

class ThreadObject : public Object {
 public:
  bool Waitable() const override { return true; }
  bool SignaledLocked(DWORD) const override { return done; }
  bool done = false;  // guarded by SyncLock()
  DWORD exitCode = STILL_ACTIVE;
  DWORD tid = 0;
  bool suspended = false;
  std::condition_variable resume;
};

}  // namespace platform::posix
