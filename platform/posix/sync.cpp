// Events, waits, threads, critical sections, SRW locks and condition variables.
#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/posix/internal/sync_objects.h"

using namespace platform::posix;

namespace {

// Pseudo-handle values for the current process and thread; they are never in the handle table, so
// CloseHandle accepts them and waits treat them as never signaled.
constexpr uintptr_t kCurrentProcess = static_cast<uintptr_t>(-1);
constexpr uintptr_t kCurrentThread = static_cast<uintptr_t>(-2);

// Raw futex system call; the _PRIVATE operations below key waits on the address within this
// process only.
long Futex(void* addr, int op, uint32_t val, const struct timespec* timeout = nullptr) {
  return syscall(SYS_futex, addr, op, val, timeout, nullptr, 0);
}

// Sleeps only while *word still equals expected, so a change made before the call is not lost; it
// can also return spuriously, so each caller re-reads the word.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const struct timespec* timeout = nullptr) {
  Futex(word, FUTEX_WAIT_PRIVATE, expected, timeout);
}

void FutexWake(std::atomic<uint32_t>* word, int count) { Futex(word, FUTEX_WAKE_PRIVATE, static_cast<uint32_t>(count)); }

std::atomic<uint32_t>* Word(void* p) { return reinterpret_cast<std::atomic<uint32_t>*>(p); }

// Mutexes a thread owns, abandoned when it ends without releasing them.
struct OwnedMutexes {
  // Held as weak_ptr so the list never keeps a mutex alive; entries for released mutexes can
  // remain, and the owner check in the destructor skips them.
  std::vector<std::weak_ptr<MutexObject>> list;
  // Runs at thread exit under SyncLock; each mutex this thread still owns is abandoned, so its
  // next acquirer gets a WAIT_ABANDONED result instead of blocking forever.
  ~OwnedMutexes() {
    std::lock_guard<std::mutex> lk(SyncLock());
    DWORD tid = CurrentTid();
    for (auto& w : list)
      if (auto m = w.lock())
        if (m->owner == tid) m->AbandonLocked();
  }
};
thread_local OwnedMutexes t_owned;

}  // namespace

namespace platform::posix {

// Caller holds SyncLock. Returns true only when this acquisition takes over an abandoned mutex,
// which WaitObjects turns into a WAIT_ABANDONED result.
bool MutexObject::AcquireLocked(DWORD tid) {
  if (owner == tid) {
    // A recursive acquire by the owner is counted, not recorded again, and never reported as
    // abandoned.
    ++recursion;
    return false;
  }
  owner = tid;
  recursion = 1;
  auto& list = t_owned.list;
  // Dropping expired entries first keeps the per-thread list from growing with destroyed mutexes.
  std::erase_if(list, [](const std::weak_ptr<MutexObject>& w) { return w.expired(); });
  list.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
  // The abandoned flag is reported once, to the first thread that takes the mutex afterwards, and
  // then cleared.
  bool was = abandoned;
  abandoned = false;
  return was;
}

// Caller holds SyncLock. Waiters are woken so one can take the mutex and see the abandoned flag.
void MutexObject::AbandonLocked() {
  owner = 0;
  recursion = 0;
  abandoned = true;
  NotifyWaitersLocked();
}

// Under SyncLock it checks the objects; if none qualifies it registers a Waiter on each, drops the
// lock to sleep and re-checks on every wake until success or the deadline. The shared_ptrs keep
// the objects alive even if their handles are closed meanwhile.
DWORD WaitObjects(const std::vector<std::shared_ptr<Object>>& objects, bool waitAll, DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  const bool infinite = milliseconds == INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds);
  const DWORD tid = CurrentTid();
  bool anyFd = false, allFd = true;
  for (auto& o : objects) {
    // Objects with a WaitFd, which the comments below call processes, are not signaled through the
    // waiter list, so they need poll or periodic re-checks. A null entry counts as having no fd.
    bool fd = o && o->WaitFd() >= 0;
    anyFd |= fd;
    allFd &= fd;
  }

  Waiter waiter;
  waiter.waitAll = waitAll;
  bool registered = false;
  std::unique_lock<std::mutex> lk(SyncLock());
  DWORD result;
  for (;;) {
    // Another thread handed an object directly to this waiter; the result is that object's index,
    // found by pointer.
    if (waiter.granted) {
      size_t i = 0;
      while (i < objects.size() && objects[i].get() != waiter.granted) ++i;
      result = static_cast<DWORD>(WAIT_OBJECT_0 + i);
      break;
    }
    if (waitAll) {
      // Acquires only when every object is signaled at once, under the lock, so nothing is taken
      // while the wait can still fail. An abandoned mutex among them yields WAIT_ABANDONED_0 with
      // no index.
      bool all = true;
      for (auto& o : objects)
        if (!o || !o->SignaledLocked(tid)) {
          all = false;
          break;
        }
      if (all) {
        bool abandoned = false;
        for (auto& o : objects) abandoned |= o->AcquireLocked(tid);
        result = abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
        break;
      }
    } else {
      bool found = false;
      // Scans in array order, so when several are signaled the lowest index wins and only that one
      // is acquired.
      for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i] && objects[i]->SignaledLocked(tid)) {
          bool abandoned = objects[i]->AcquireLocked(tid);
          result = static_cast<DWORD>((abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i);
          found = true;
          break;
        }
      }
      if (found) break;
    }
    Clock::time_point now = Clock::now();
    // Checked after the signal test, so a 0 ms wait still takes an already signaled object instead
    // of timing out.
    if (!infinite && now >= deadline) {
      result = WAIT_TIMEOUT;
      break;
    }
    // Registration happens once, only when the wait has to sleep; the Waiter lives on this stack,
    // so its pointer is erased again before returning.
    if (!registered) {
      for (auto& o : objects)
        if (o) o->waiters.push_back(&waiter);
      registered = true;
    }
    if (allFd && !waitAll) {
      // Only processes: sleep in poll until one ends.
      std::vector<pollfd> fds;
      for (auto& o : objects) fds.push_back({o->WaitFd(), POLLIN, 0});
      int timeout = -1;
      if (!infinite)
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
      lk.unlock();
      poll(fds.data(), fds.size(), timeout);
      lk.lock();
    } else {
      // Processes mixed with layer objects: the layer's signals wake at once, exits within 10 ms.
      Clock::time_point until = deadline;
      if (anyFd) {
        const Clock::time_point slice = now + std::chrono::milliseconds(10);
        // An infinite wait with process handles wakes every 10 ms; a finite one at the slice end
        // or the deadline, whichever is first. Without any fd an infinite wait passes no timeout.
        until = infinite ? slice : std::min(slice, deadline);
      }
      // Read while still locked and passed to SleepOnWaiter as the last value seen, so a
      // notification arriving between unlock and sleep is compared against it.
      const uint32_t seen = waiter.signals.load(std::memory_order_relaxed);
      lk.unlock();
      SleepOnWaiter(&waiter.signals, seen, anyFd || !infinite ? &until : nullptr);
      lk.lock();
    }
  }
  // Every loop exit happens with the lock held, so removing the waiter cannot race a notifier
  // walking the list.
  if (registered)
    for (auto& o : objects)
      if (o) std::erase(o->waiters, &waiter);
  return result;
}

}  // namespace platform::posix

BOOL CloseHandle(HANDLE hObject) {
  uintptr_t v = reinterpret_cast<uintptr_t>(hObject);
  if (v == kCurrentProcess || v == kCurrentThread) return TRUE;
  // The handle leaves the table first; OnHandleClosed then runs on the object, which stays alive
  // for any other holder of the shared_ptr.
  std::shared_ptr<Object> object = ReleaseHandle(hObject);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  object->OnHandleClosed();
  return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  // Named events are not supported; an empty name counts as unnamed.
  if (lpName && *lpName) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HANDLE h = InsertHandle(std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE));
  // Set explicitly so a GetLastError check after creation sees success, not a stale value.
  SetLastError(ERROR_SUCCESS);
  return h;
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR lpName, DWORD dwFlags, DWORD) {
  // Only the manual-reset and initial-state flags are used; the access mask is ignored.
  return CreateEventW(attributes, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0, (dwFlags & CREATE_EVENT_INITIAL_SET) != 0,
                      lpName);
}

static BOOL SetEventState(HANDLE hEvent, bool state) {
  auto e = LookupHandleAs<EventObject>(hEvent);
  if (!e) return Fail(ERROR_INVALID_HANDLE);
  std::atomic<uint32_t>* handedTo = nullptr;
  {
    std::lock_guard<std::mutex> lk(SyncLock());
    // Setting an auto-reset event first tries to give it to one waiting thread; if that succeeds
    // the stored state is left unchanged and that waiter is woken after the lock is released.
    // Otherwise the state is stored, and waiters are notified only when it becomes signaled.
    if (!(state && !e->manual && e->HandOffLocked(&handedTo))) {
      e->state = state;
      if (state) e->NotifyWaitersLocked();
    }
  }
  // Woken after the lock is released: woken under it, the waiter would at once block on it.
  if (handedTo) WakeWaiter(handedTo);
  return TRUE;
}

BOOL SetEvent(HANDLE hEvent) { return SetEventState(hEvent, true); }
BOOL ResetEvent(HANDLE hEvent) { return SetEventState(hEvent, false); }

BOOL ReleaseMutex(HANDLE hMutex) {
  auto m = LookupHandleAs<MutexObject>(hMutex);
  if (!m) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> lk(SyncLock());
  // Only the owner may release; each call drops one recursion level, and the mutex is freed and
  // waiters woken when the count reaches 0.
  if (m->owner != CurrentTid()) return Fail(ERROR_NOT_OWNER);
  if (--m->recursion == 0) {
    m->owner = 0;
    m->NotifyWaitersLocked();
  }
  return TRUE;
}

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds, BOOL) {
  // Every handle is resolved before waiting; one invalid or non-waitable handle fails the whole
  // call with WAIT_FAILED.
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Object>> objects;
  for (DWORD i = 0; i < nCount; ++i) {
    uintptr_t v = reinterpret_cast<uintptr_t>(lpHandles[i]);
    if (v == kCurrentProcess || v == kCurrentThread) {
      // The null slot keeps indexes aligned with lpHandles; WaitObjects never finds it signaled.
      objects.push_back(nullptr);
      continue;
    }
    auto o = LookupHandle(lpHandles[i]);
    if (!o || !o->Waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(o));
  }
  // The alertable flag is accepted but not used.
  return WaitObjects(objects, bWaitAll != FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
  return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, bAlertable);
}

// ---- Threads.

namespace {

// Heap block given to the new thread, which takes ownership of it in ThreadMain.
struct ThreadStart {
  std::shared_ptr<ThreadObject> self;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

thread_local ThreadObject* t_threadObject = nullptr;
// Exit code set when the routine returns or by ExitThread, and read by ThreadEnd.
thread_local DWORD t_exitCode = 0;

struct ThreadEnd {
  std::shared_ptr<ThreadObject> self;
  // Publishes the exit code and done under SyncLock and wakes waiters, as ThreadMain's scope ends.
  ~ThreadEnd() {
    std::lock_guard<std::mutex> lk(SyncLock());
    self->exitCode = t_exitCode;
    self->done = true;
    self->NotifyWaitersLocked();
  }
};

void* ThreadMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  ThreadEnd end{start->self};
  t_threadObject = start->self.get();
  {
    std::unique_lock<std::mutex> lk(SyncLock());
    // Handshake with CreateThread over the resume condition variable: the tid is published, the
    // creator woken, and a thread created suspended then blocks until ResumeThread clears
    // suspended.
    start->self->tid = CurrentTid();
    start->self->NotifyWaitersLocked();
    start->self->resume.notify_all();
    start->self->resume.wait(lk, [&] { return !start->self->suspended; });
  }
  t_exitCode = start->routine(start->parameter);
  return nullptr;
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto self = std::make_shared<ThreadObject>();
  self->suspended = (dwCreationFlags & CREATE_SUSPENDED) != 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Threads are detached; completion is seen through the done flag, never through a join.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A requested stack below PTHREAD_STACK_MIN is raised to it; 0 keeps the default size.
  if (dwStackSize) pthread_attr_setstacksize(&attr, std::max<size_t>(dwStackSize, PTHREAD_STACK_MIN));
  auto* start = new ThreadStart{self, lpStartAddress, lpParameter};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ThreadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The new thread never ran, so start is still owned here.
    delete start;
    SetLastError(ErrnoToWin32(rc));
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> lk(SyncLock());
    // Waits until the new thread has published its tid, so lpThreadId and GetThreadId are valid on
    // return, even for a suspended thread.
    self->resume.wait(lk, [&] { return self->tid != 0; });
  }
  if (lpThreadId) *lpThreadId = self->tid;
  return InsertHandle(self);
}

DWORD ResumeThread(HANDLE hThread) {
  auto t = LookupHandleAs<ThreadObject>(hThread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  std::lock_guard<std::mutex> lk(SyncLock());
  // Suspension is only a flag here, so the previous count is 1 or 0 and one call fully resumes.
  DWORD previous = t->suspended ? 1 : 0;
  t->suspended = false;
  t->resume.notify_all();
  return previous;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = LookupHandleAs<ThreadObject>(hThread);
  // A missing handle reports ERROR_INVALID_HANDLE; a valid handle with a null out-pointer reports
  // ERROR_INVALID_PARAMETER.
  if (!t || !lpExitCode) return Fail(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> lk(SyncLock());
  *lpExitCode = t->done ? t->exitCode : STILL_ACTIVE;
  return TRUE;
}

void ExitThread(DWORD dwExitCode) {
  t_exitCode = dwExitCode;
  pthread_exit(nullptr);
}

DWORD GetCurrentThreadId(void) { return CurrentTid(); }

DWORD GetThreadId(HANDLE Thread) {
  // The current-thread pseudo-handle resolves to the caller's id without a table lookup.
  if (reinterpret_cast<uintptr_t>(Thread) == kCurrentThread) return CurrentTid();
  auto t = LookupHandleAs<ThreadObject>(Thread);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return t->tid;
}

HANDLE GetCurrentThread(void) { return reinterpret_cast<HANDLE>(kCurrentThread); }

void Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }

DWORD SleepEx(DWORD dwMilliseconds, BOOL) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return 0;
  }
  if (dwMilliseconds == INFINITE) {
    // INFINITE never returns: pause wakes only for signals and the loop sleeps again.
    for (;;) pause();
  }
  // 1500 ms becomes 1 s and 500000000 ns.
  struct timespec ts{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
  // nanosleep writes the remaining time back into ts, so after a signal only what was left is
  // slept.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

BOOL SwitchToThread(void) { return sched_yield() == 0; }

// ---- Critical sections: LockCount is a futex word (0 free, 1 held, 2 held with sleepers).

namespace {

std::atomic<uint32_t>* CsWord(LPCRITICAL_SECTION cs) { return Word(&cs->LockCount); }
// Relaxed access suffices for the recursion check: a thread can find its own tid here only if it
// stored it itself.
DWORD CsOwner(LPCRITICAL_SECTION cs) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED)));
}
void CsSetOwner(LPCRITICAL_SECTION cs, DWORD tid) {
  __atomic_store_n(&cs->OwningThread, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(tid)), __ATOMIC_RELAXED);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { InitializeCriticalSectionAndSpinCount(cs, 0); }

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
  cs->DebugInfo = nullptr;
  cs->LockCount = 0;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
  cs->LockSemaphore = nullptr;
  // Only the low 24 bits are kept as the spin count.
  cs->SpinCount = dwSpinCount & 0x00FFFFFF;
  return TRUE;
}

BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD dwSpinCount, DWORD) {
  return InitializeCriticalSectionAndSpinCount(cs, dwSpinCount);
}

DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
  DWORD old = static_cast<DWORD>(cs->SpinCount);
  cs->SpinCount = dwSpinCount & 0x00FFFFFF;
  return old;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  DWORD tid = CurrentTid();
  if (CsOwner(cs) == tid) {
    ++cs->RecursionCount;
    return;
  }
  std::atomic<uint32_t>* w = CsWord(cs);
  uint32_t c = 0;
  bool acquired = false;
  // Tries up to SpinCount times to take a free word (0 to 1) before sleeping; the relaxed load
  // skips the compare-exchange while the word is held.
  for (ULONG_PTR i = 0; i < cs->SpinCount; ++i) {
    c = 0;
    if (w->load(std::memory_order_relaxed) == 0 && w->compare_exchange_weak(c, 1, std::memory_order_acquire)) {
      acquired = true;
      break;
    }
    YieldProcessor();
  }
  if (!acquired) {
    c = 0;
    // After a failed 0 to 1 swap the word is set to 2 to announce a sleeper, and the thread sleeps
    // until an exchange finds it 0. A lock taken this way keeps 2 even with no other sleeper,
    // costing only an extra wake on leave.
    if (!w->compare_exchange_strong(c, 1, std::memory_order_acquire)) {
      if (c != 2) c = w->exchange(2, std::memory_order_acquire);
      while (c != 0) {
        FutexWait(w, 2);
        c = w->exchange(2, std::memory_order_acquire);
      }
    }
  }
  // Owner and count are written only once the word is held; recursion lives in RecursionCount,
  // never in the word.
  CsSetOwner(cs, tid);
  cs->RecursionCount = 1;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  DWORD tid = CurrentTid();
  if (CsOwner(cs) == tid) {
    ++cs->RecursionCount;
    return TRUE;
  }
  uint32_t c = 0;
  if (!CsWord(cs)->compare_exchange_strong(c, 1, std::memory_order_acquire)) return FALSE;
  CsSetOwner(cs, tid);
  cs->RecursionCount = 1;
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  // Inner levels only count down; the word is touched on the last leave.
  if (--cs->RecursionCount > 0) return;
  // The owner is cleared before the word is released, so a new owner's store cannot be overwritten
  // afterwards.
  CsSetOwner(cs, 0);
  std::atomic<uint32_t>* w = CsWord(cs);
  // From 1 to 0 no sleeper was announced; from 2 the word is reset to 0 and one sleeper woken,
  // which marks it 2 again when it takes it.
  if (w->fetch_sub(1, std::memory_order_release) != 1) {
    w->store(0, std::memory_order_release);
    FutexWake(w, 1);
  }
}

void DeleteCriticalSection(LPCRITICAL_SECTION) {}

// ---- SRW locks. One 32-bit futex word in Ptr:
//   bit 31 writer holds, bit 30 readers sleep, bits 16..29 reader count, bits 0..15 waiting writers.

namespace {

constexpr uint32_t kWriter = 1u << 31;
constexpr uint32_t kReadersWaiting = 1u << 30;
constexpr uint32_t kReaderOne = 1u << 16;
// 14 bits of readers: at most 16383 shared holders at once.
constexpr uint32_t kReaderMask = 0x3FFFu << 16;
constexpr uint32_t kWaiterOne = 1u;
constexpr uint32_t kWaiterMask = 0xFFFFu;

std::atomic<uint32_t>* SrwWord(PSRWLOCK l) { return Word(&l->Ptr); }

bool TryShared(std::atomic<uint32_t>* w, uint32_t& s) {
  // New readers are refused while a writer holds or any writer waits, so waiting writers are not
  // starved by readers. A failed weak compare-exchange reloads s and the loop re-checks.
  while (!(s & kWriter) && !(s & kWaiterMask)) {
    if (w->compare_exchange_weak(s, s + kReaderOne, std::memory_order_acquire)) return true;
  }
  return false;
}

}  // namespace

void InitializeSRWLock(PSRWLOCK l) { l->Ptr = nullptr; }

void AcquireSRWLockShared(PSRWLOCK l) {
  std::atomic<uint32_t>* w = SrwWord(l);
  uint32_t s = w->load(std::memory_order_relaxed);
  for (;;) {
    if (TryShared(w, s)) return;
    // A writer holds or waits: announce a sleeping reader and sleep.
    if (!(s & kReadersWaiting) && !w->compare_exchange_weak(s, s | kReadersWaiting, std::memory_order_relaxed)) continue;
    // Sleeps on the exact value with the flag set; any change since, such as a release, makes the
    // wait return at once.
    FutexWait(w, s | kReadersWaiting);
    s = w->load(std::memory_order_relaxed);
  }
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK l) {
  uint32_t s = SrwWord(l)->load(std::memory_order_relaxed);
  return TryShared(SrwWord(l), s) ? TRUE : FALSE;
}

void AcquireSRWLockExclusive(PSRWLOCK l) {
  std::atomic<uint32_t>* w = SrwWord(l);
  uint32_t s = 0;
  // Fast path only when the word is entirely 0; readers, a writer or any flag send the thread to
  // the waiting path.
  if (w->compare_exchange_strong(s, kWriter, std::memory_order_acquire)) return;
  // Counting itself as a waiting writer stops new readers in TryShared.
  s = w->fetch_add(kWaiterOne, std::memory_order_relaxed) + kWaiterOne;
  for (;;) {
    if (!(s & kWriter) && !(s & kReaderMask)) {
      // Takes the lock and withdraws its waiter count in one compare-exchange once no writer or
      // reader holds it.
      if (w->compare_exchange_weak(s, (s - kWaiterOne) | kWriter, std::memory_order_acquire)) return;
      continue;
    }
    FutexWait(w, s);
    s = w->load(std::memory_order_relaxed);
  }
}

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK l) {
  uint32_t s = SrwWord(l)->load(std::memory_order_relaxed);
  // Unlike the blocking path it ignores waiting writers and can take the lock ahead of them.
  while (!(s & kWriter) && !(s & kReaderMask)) {
    if (SrwWord(l)->compare_exchange_weak(s, s | kWriter, std::memory_order_acquire)) return TRUE;
  }
  return FALSE;
}

void ReleaseSRWLockShared(PSRWLOCK l) {
  std::atomic<uint32_t>* w = SrwWord(l);
  uint32_t s = w->fetch_sub(kReaderOne, std::memory_order_release) - kReaderOne;
  // Only the last reader wakes, and only when a writer waits; all sleepers are woken because one
  // futex word cannot target just the writers, and the rest sleep again.
  if (!(s & kReaderMask) && (s & kWaiterMask)) FutexWake(w, INT_MAX);
}

void ReleaseSRWLockExclusive(PSRWLOCK l) {
  std::atomic<uint32_t>* w = SrwWord(l);
  uint32_t s = w->load(std::memory_order_relaxed);
  // Clears the writer and readers-sleeping bits; on success s keeps the value before the clear,
  // which decides whether anyone is woken. Readers that still cannot enter set their bit again
  // before sleeping.
  while (!w->compare_exchange_weak(s, s & ~(kWriter | kReadersWaiting), std::memory_order_release)) {
  }
  if (s & (kReadersWaiting | kWaiterMask)) FutexWake(w, INT_MAX);
}

// ---- Condition variables: a sequence word that every wake advances.

void InitializeConditionVariable(PCONDITION_VARIABLE cv) { cv->Ptr = nullptr; }

namespace {

bool CvSleep(PCONDITION_VARIABLE cv, DWORD ms, void (*unlock)(void*), void (*relock)(void*), void* lock) {
  std::atomic<uint32_t>* w = Word(&cv->Ptr);
  // The sequence is read before the lock is released, so a wake after the release changes the word
  // and the futex wait returns at once instead of missing it.
  uint32_t seq = w->load(std::memory_order_acquire);
  unlock(lock);
  bool woke = true;
  if (ms == INFINITE) {
    FutexWait(w, seq);
  } else {
    struct timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // Only ETIMEDOUT counts as a timeout; an interrupted or spurious return reports a wake, so
    // callers re-check their condition.
    if (Futex(w, FUTEX_WAIT_PRIVATE, seq, &ts) != 0 && errno == ETIMEDOUT) woke = false;
  }
  // The lock is re-taken before returning, also after a timeout.
  relock(lock);
  return woke;
}

}  // namespace

BOOL SleepConditionVariableCS(PCONDITION_VARIABLE cv, PCRITICAL_SECTION cs, DWORD ms) {
  // The critical section may be held recursively: give all levels back while asleep.
  LONG depth = cs->RecursionCount;
  struct Ctx {
    PCRITICAL_SECTION cs;
    LONG depth;
  } ctx{cs, depth};
  // Recursion is forced to 1 so one LeaveCriticalSection fully releases, then restored after
  // re-entry: a section held three levels deep is held three deep again on return.
  bool woke = CvSleep(
      cv, ms,
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        c->cs->RecursionCount = 1;
        LeaveCriticalSection(c->cs);
      },
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        EnterCriticalSection(c->cs);
        c->cs->RecursionCount = c->depth;
      },
      &ctx);
  if (!woke) return Fail(ERROR_TIMEOUT);
  return TRUE;
}

BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE cv, PSRWLOCK l, DWORD ms, ULONG flags) {
  bool shared = (flags & CONDITION_VARIABLE_LOCKMODE_SHARED) != 0;
  // Captureless lambdas become the plain function pointers CvSleep takes; the flag picks whether
  // the shared or the exclusive hold is released and re-taken.
  bool woke = CvSleep(
      cv, ms, shared ? [](void* p) { ReleaseSRWLockShared(static_cast<PSRWLOCK>(p)); }
                     : [](void* p) { ReleaseSRWLockExclusive(static_cast<PSRWLOCK>(p)); },
      shared ? [](void* p) { AcquireSRWLockShared(static_cast<PSRWLOCK>(p)); }
             : [](void* p) { AcquireSRWLockExclusive(static_cast<PSRWLOCK>(p)); },
      l);
  if (!woke) return Fail(ERROR_TIMEOUT);
  return TRUE;
}

void WakeConditionVariable(PCONDITION_VARIABLE cv) {
  // The sequence advances before the wake, so a sleeper that read the old value either is woken or
  // finds the word changed and does not sleep.
  Word(&cv->Ptr)->fetch_add(1, std::memory_order_release);
  FutexWake(Word(&cv->Ptr), 1);
}

void WakeAllConditionVariable(PCONDITION_VARIABLE cv) {
  Word(&cv->Ptr)->fetch_add(1, std::memory_order_release);
  FutexWake(Word(&cv->Ptr), INT_MAX);
}
