// The default process thread pool. Threads are added whenever work is queued and no thread is
// idle (a callback may block for seconds; the rest of the pool must go on), and leave after a
// while without work. Watched descriptors are waited on by pool threads themselves, so an I/O
// completion runs on the thread that saw it, as with a completion port. Timers are kept by one timer thread that queues their callbacks.
#include "platform/api/thread_pool.h"

#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/posix/internal/object.h"
#include "platform/posix/io_completion.h"

struct _TP_CALLBACK_INSTANCE {
  bool mayRunLongAsked = false;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxThreads = 512;
constexpr auto kIdleTimeout = std::chrono::seconds(10);
constexpr long kIdleTimeoutMs = 10000;

// Bookkeeping that WaitFor*Callbacks needs: callbacks queued and running for one object.
struct CallbackCounts {
  std::mutex m;
  std::condition_variable cv;
  uint64_t epoch = 0;  // bumped to drop queued callbacks
  size_t queued = 0;
  size_t running = 0;

  void WaitIdle(bool cancelQueued) {
    std::unique_lock lk(m);
    if (cancelQueued) {
      ++epoch;
      queued = 0;
    }
    cv.wait(lk, [&] { return queued == 0 && running == 0; });
  }
};

struct Task {
  std::shared_ptr<void> keepAlive;  // the pool object the callback belongs to
  CallbackCounts *counts = nullptr;
  uint64_t epoch = 0;
  bool counted = false;  // already counted as queued by the submitter
  std::function<void(PTP_CALLBACK_INSTANCE)> run;

  void Count() {
    if (!counts || counted) return;
    std::lock_guard lk(counts->m);
    epoch = counts->epoch;
    ++counts->queued;
    counted = true;
  }
};

class Pool {
 public:
  static Pool &Get() {
    // Never destroyed: detached pool threads may still run while statics go away at exit.
    static Pool *pool = new Pool;
    return *pool;
  }

  bool Submit(Task task) {
    task.Count();
    std::unique_lock lk(m_);
    queue_.push_back(std::move(task));
    // Every queued task gets a thread of its own: pollers never count, they may be busy later.
    if (!idle_.empty()) {
      WakeOneLocked();
      return true;
    }
    if (SpawnLocked() || threads_ > 0) return true;
    // Nothing could ever run it.
    Task t = std::move(queue_.back());
    queue_.pop_back();
    lk.unlock();
    if (t.counts) {
      std::lock_guard clk(t.counts->m);
      if (t.epoch == t.counts->epoch && t.counts->queued) --t.counts->queued;
      t.counts->cv.notify_all();
    }
    return false;
  }

  // A completion: while a pool thread handles a readiness it is kept for that thread.
  void SubmitIo(Task task) {
    task.Count();
    if (collecting_) {
      collecting_->push_back(std::move(task));
      return;
    }
    Submit(std::move(task));
  }

  uint64_t Watch(int fd, std::weak_ptr<platform::posix::ReadyTarget> target) {
    if (epfds_[0] < 0 || epfds_[1] < 0) return 0;
    uint64_t token;
    {
      std::lock_guard lk(watchM_);
      token = ++nextToken_;
      targets_[token] = std::move(target);
    }
    // In both poller slots' sets, exclusive: an arrival wakes the first slot's thread when it
    // waits and the second's only when the first is busy.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
    ev.data.u64 = token;
    bool added = epoll_ctl(epfds_[0], EPOLL_CTL_ADD, fd, &ev) == 0;
    if (added && epoll_ctl(epfds_[1], EPOLL_CTL_ADD, fd, &ev) != 0) {
      epoll_ctl(epfds_[0], EPOLL_CTL_DEL, fd, nullptr);
      added = false;
    }
    if (!added) {
      std::lock_guard lk(watchM_);
      targets_.erase(token);
      return 0;
    }
    std::lock_guard lk(m_);
    ++watches_;
    if (pollers_ == 0) {
      if (!idle_.empty())
        WakeOneLocked();
      else
        SpawnLocked();
    }
    return token;
  }

  void Unwatch(int fd, uint64_t token) {
    if (!token) return;
    for (int epfd : epfds_) epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    {
      std::lock_guard lk(watchM_);
      targets_.erase(token);
    }
    std::lock_guard lk(m_);
    --watches_;
  }

 private:
  // Enough threads wait on the descriptors that one readiness needs no hand-off; the rest wait
  // for work, each on its own condition so that a submit wakes exactly one. Each poller slot has
  // an epoll set of its own: with one shared set the kernel woke the pollers in turn, so every
  // message found a thread whose cache and processor had gone cold; now the first slot's thread
  // takes every arrival while it waits, the second only those that come while the first is busy.
  static constexpr size_t kPollers = 2;

  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };

  Pool() : epfds_{epoll_create1(EPOLL_CLOEXEC), epoll_create1(EPOLL_CLOEXEC)} {}

  void WakeOneLocked() {
    Waiter *w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    w->cv.notify_one();  // under the lock: the waiter may leave as soon as it sees woken
  }

  bool SpawnLocked() {
    if (threads_ >= kMaxThreads) return false;
    try {
      std::thread([this] { WorkerLoop(); }).detach();
    } catch (...) {
      return false;
    }
    ++threads_;
    return true;
  }

  void WorkerLoop() {
    Waiter self;
    std::unique_lock lk(m_);
    for (;;) {
      if (!queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        Run(task);
        task = Task{};
        lk.lock();
        continue;
      }
      if (watches_ > 0 && pollers_ < kPollers) {
        const size_t slot = slotBusy_[0] ? 1 : 0;
        slotBusy_[slot] = true;
        ++pollers_;
        lk.unlock();
        epoll_event ev{};
        int n = epoll_wait(epfds_[slot], &ev, 1, static_cast<int>(kIdleTimeoutMs));
        lk.lock();
        slotBusy_[slot] = false;
        --pollers_;
        if (n <= 0) {
          // The last poller stays while anything is watched.
          if (n == 0 && queue_.empty() && (pollers_ > 0 || watches_ == 0)) {
            --threads_;
            return;
          }
          continue;
        }
        // This thread may now be held by a handler for long: the descriptors must stay watched.
        if (pollers_ == 0) {
          if (!idle_.empty())
            WakeOneLocked();
          else
            SpawnLocked();
        }
        lk.unlock();
        Dispatch(ev.data.u64);
        lk.lock();
        continue;
      }
      self.woken = false;
      idle_.push_back(&self);
      bool woken = self.cv.wait_for(lk, kIdleTimeout, [&] { return self.woken; });
      if (!woken) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        if (queue_.empty() && !(watches_ > 0 && pollers_ == 0)) {
          --threads_;
          return;
        }
      }
    }
  }

  void Dispatch(uint64_t token) {
    std::shared_ptr<platform::posix::ReadyTarget> target;
    {
      std::lock_guard lk(watchM_);
      auto it = targets_.find(token);
      if (it != targets_.end()) target = it->second.lock();
    }
    if (!target) return;
    std::vector<Task> posted;
    collecting_ = &posted;
    dispatching_ = true;
    target->OnReady();
    collecting_ = nullptr;
    target.reset();
    for (size_t i = 1; i < posted.size(); ++i) Submit(std::move(posted[i]));
    if (!posted.empty()) Run(posted[0]);
    dispatching_ = false;
  }

 public:
  static thread_local bool dispatching_;

 private:
  static void Run(Task &task) {
    if (task.counts) {
      std::lock_guard lk(task.counts->m);
      if (task.epoch != task.counts->epoch) return;  // cancelled while queued
      --task.counts->queued;
      ++task.counts->running;
    }
    _TP_CALLBACK_INSTANCE instance;
    task.run(&instance);
    if (task.counts) {
      std::lock_guard lk(task.counts->m);
      --task.counts->running;
      task.counts->cv.notify_all();
    }
  }

  static thread_local std::vector<Task> *collecting_;

  std::mutex m_;
  std::deque<Task> queue_;
  std::vector<Waiter *> idle_;  // most recently idle last: its stack and cache are warm
  size_t threads_ = 0;
  size_t pollers_ = 0;
  size_t watches_ = 0;

  const int epfds_[kPollers];
  bool slotBusy_[kPollers] = {};  // a thread waits on that slot's set; guarded by m_
  std::mutex watchM_;
  std::unordered_map<uint64_t, std::weak_ptr<platform::posix::ReadyTarget>> targets_;
  uint64_t nextToken_ = 0;
};

thread_local std::vector<Task> *Pool::collecting_ = nullptr;
thread_local bool Pool::dispatching_ = false;

}  // namespace

// ---- Work objects.

struct _TP_WORK {
  PTP_WORK_CALLBACK callback;
  PVOID context;
  CallbackCounts counts;
  std::shared_ptr<_TP_WORK> self;  // the caller's reference, dropped by CloseThreadpoolWork
};

// ---- Timers.

struct _TP_TIMER {
  PTP_TIMER_CALLBACK callback;
  PVOID context;
  CallbackCounts counts;
  std::shared_ptr<_TP_TIMER> self;
  // Guarded by the timer thread's lock.
  uint64_t generation = 0;
  bool set = false;
  Clock::time_point due;
  std::chrono::milliseconds period{0};
};

namespace {

class TimerThread {
 public:
  static TimerThread &Get() {
    static TimerThread *t = new TimerThread;  // never destroyed, as the pool
    return *t;
  }

  void Set(const std::shared_ptr<_TP_TIMER> &timer, bool arm, Clock::time_point due,
           std::chrono::milliseconds period) {
    std::lock_guard lk(m_);
    ++timer->generation;
    timer->set = arm;
    if (!arm) return;
    timer->due = due;
    timer->period = period;
    queue_.emplace(due, Entry{timer, timer->generation});
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    cv_.notify_one();
  }

  bool IsSet(_TP_TIMER *timer) {
    std::lock_guard lk(m_);
    return timer->set;
  }

 private:
  struct Entry {
    std::weak_ptr<_TP_TIMER> timer;
    uint64_t generation;
  };

  void Loop() {
    std::unique_lock lk(m_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      Entry e = first->second;
      queue_.erase(first);
      std::shared_ptr<_TP_TIMER> timer = e.timer.lock();
      if (!timer || !timer->set || timer->generation != e.generation) continue;
      if (timer->period.count() > 0) {
        timer->due += timer->period;
        Clock::time_point now = Clock::now();
        if (timer->due < now) timer->due = now;  // don't burst after a stall
        queue_.emplace(timer->due, Entry{timer, timer->generation});
      } else {
        timer->set = false;
      }
      Task task;
      task.keepAlive = timer;
      task.counts = &timer->counts;
      _TP_TIMER *raw = timer.get();
      task.run = [raw](PTP_CALLBACK_INSTANCE inst) { raw->callback(inst, raw->context, raw); };
      // Counted before the lock goes, so that a wait after SetThreadpoolTimer(NULL) sees this tick.
      task.Count();
      lk.unlock();
      Pool::Get().Submit(std::move(task));
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> queue_;
  bool started_ = false;
};

}  // namespace

// ---- I/O objects.

struct _TP_IO {
  PTP_WIN32_IO_CALLBACK callback;
  PVOID context;
  CallbackCounts counts;
  std::shared_ptr<_TP_IO> self;
  std::mutex m;
  size_t expected = 0;  // StartThreadpoolIo calls not yet matched by a completion or a cancel
  bool closed = false;
};

namespace {

// Held by the handle; outlives neither check: a closed I/O object drops what still arrives.
class IoSink : public platform::posix::IoCompletionSink {
 public:
  explicit IoSink(std::weak_ptr<_TP_IO> io) : io_(std::move(io)) {}
  void Post(OVERLAPPED *overlapped, DWORD error, ULONG_PTR bytes) override {
    std::shared_ptr<_TP_IO> io = io_.lock();
    if (!io) return;
    {
      std::lock_guard lk(io->m);
      if (io->closed || io->expected == 0) return;
      --io->expected;
    }
    Task task;
    task.keepAlive = io;
    task.counts = &io->counts;
    _TP_IO *raw = io.get();
    task.run = [raw, overlapped, error, bytes](PTP_CALLBACK_INSTANCE inst) {
      raw->callback(inst, raw->context, overlapped, error, bytes, raw);
    };
    Pool::Get().SubmitIo(std::move(task));
  }

 private:
  std::weak_ptr<_TP_IO> io_;
};

uint64_t FiletimeNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return 116444736000000000ull +
         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

}  // namespace

// ---- Public calls.

BOOL WINAPI TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK pfns, PVOID pv, PTP_CALLBACK_ENVIRON pcbe) {
  if (!pfns) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Task task;
  task.run = [pfns, pv](PTP_CALLBACK_INSTANCE inst) { pfns(inst, pv); };
  if (!Pool::Get().Submit(std::move(task))) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI CallbackMayRunLong(PTP_CALLBACK_INSTANCE pci) {
  // The pool adds a thread whenever work waits, so another thread is always available.
  if (pci) pci->mayRunLongAsked = true;
  return TRUE;
}

PTP_WORK WINAPI CreateThreadpoolWork(PTP_WORK_CALLBACK pfnwk, PVOID pv, PTP_CALLBACK_ENVIRON pcbe) {
  if (!pfnwk) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto work = std::make_shared<_TP_WORK>();
  work->callback = pfnwk;
  work->context = pv;
  work->self = work;
  return work.get();
}

VOID WINAPI SubmitThreadpoolWork(PTP_WORK pwk) {
  if (!pwk || !pwk->self) return;
  Task task;
  task.keepAlive = pwk->self;
  task.counts = &pwk->counts;
  task.run = [pwk](PTP_CALLBACK_INSTANCE inst) { pwk->callback(inst, pwk->context, pwk); };
  Pool::Get().Submit(std::move(task));
}

VOID WINAPI WaitForThreadpoolWorkCallbacks(PTP_WORK pwk, BOOL fCancelPendingCallbacks) {
  if (pwk) pwk->counts.WaitIdle(fCancelPendingCallbacks != FALSE);
}

VOID WINAPI CloseThreadpoolWork(PTP_WORK pwk) {
  if (pwk) pwk->self.reset();  // queued callbacks keep it alive until they have run
}

PTP_TIMER WINAPI CreateThreadpoolTimer(PTP_TIMER_CALLBACK pfnti, PVOID pv, PTP_CALLBACK_ENVIRON pcbe) {
  if (!pfnti) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto timer = std::make_shared<_TP_TIMER>();
  timer->callback = pfnti;
  timer->context = pv;
  timer->self = timer;
  return timer.get();
}

VOID WINAPI SetThreadpoolTimer(PTP_TIMER pti, PFILETIME pftDueTime, DWORD msPeriod, DWORD msWindowLength) {
  if (!pti || !pti->self) return;
  if (!pftDueTime) {
    // Stops queuing new callbacks; those already queued still run.
    TimerThread::Get().Set(pti->self, false, {}, {});
    return;
  }
  LONGLONG due = static_cast<LONGLONG>((static_cast<ULONGLONG>(pftDueTime->dwHighDateTime) << 32) |
                                       pftDueTime->dwLowDateTime);
  Clock::time_point now = Clock::now();
  Clock::time_point at;
  if (due < 0) {
    at = now + std::chrono::nanoseconds(-due * 100);
  } else {
    uint64_t nowFt = FiletimeNow();
    uint64_t ft = static_cast<uint64_t>(due);
    at = ft > nowFt ? now + std::chrono::nanoseconds((ft - nowFt) * 100) : now;
  }
  TimerThread::Get().Set(pti->self, true, at, std::chrono::milliseconds(msPeriod));
}

BOOL WINAPI IsThreadpoolTimerSet(PTP_TIMER pti) {
  return pti && TimerThread::Get().IsSet(pti) ? TRUE : FALSE;
}

VOID WINAPI WaitForThreadpoolTimerCallbacks(PTP_TIMER pti, BOOL fCancelPendingCallbacks) {
  if (pti) pti->counts.WaitIdle(fCancelPendingCallbacks != FALSE);
}

VOID WINAPI CloseThreadpoolTimer(PTP_TIMER pti) {
  if (!pti || !pti->self) return;
  std::shared_ptr<_TP_TIMER> timer = std::move(pti->self);
  TimerThread::Get().Set(timer, false, {}, {});
}

PTP_IO WINAPI CreateThreadpoolIo(HANDLE fl, PTP_WIN32_IO_CALLBACK pfnio, PVOID pv, PTP_CALLBACK_ENVIRON pcbe) {
  using namespace platform::posix;
  if (!pfnio) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<Object> object = LookupHandle(fl);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto *capable = dynamic_cast<OverlappedCapable *>(object.get());
  if (!capable) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto io = std::make_shared<_TP_IO>();
  io->callback = pfnio;
  io->context = pv;
  io->self = io;
  if (DWORD err = capable->BindCompletion(std::make_shared<IoSink>(io))) {
    SetLastError(err);
    return nullptr;
  }
  return io.get();
}

VOID WINAPI StartThreadpoolIo(PTP_IO pio) {
  if (!pio) return;
  std::lock_guard lk(pio->m);
  ++pio->expected;
}

VOID WINAPI CancelThreadpoolIo(PTP_IO pio) {
  if (!pio) return;
  std::lock_guard lk(pio->m);
  if (pio->expected) --pio->expected;
}

VOID WINAPI WaitForThreadpoolIoCallbacks(PTP_IO pio, BOOL fCancelPendingCallbacks) {
  if (pio) pio->counts.WaitIdle(fCancelPendingCallbacks != FALSE);
}

VOID WINAPI CloseThreadpoolIo(PTP_IO pio) {
  if (!pio || !pio->self) return;
  {
    std::lock_guard lk(pio->m);
    pio->closed = true;
  }
  pio->self.reset();
}

// ---- Overlapped completion.

namespace platform::posix {

uint64_t WatchReadable(int fd, std::weak_ptr<ReadyTarget> target) { return Pool::Get().Watch(fd, std::move(target)); }
void UnwatchReadable(int fd, uint64_t token) { Pool::Get().Unwatch(fd, token); }
bool InReadyDispatch() { return Pool::dispatching_; }

namespace {
constexpr NTSTATUS kStatusFromWin32Tag = static_cast<NTSTATUS>(0xE0000000u);  // customer bit: ours
struct StatusPair {
  DWORD win32;
  NTSTATUS status;
};
constexpr StatusPair kStatusMap[] = {
    {ERROR_OPERATION_ABORTED, STATUS_CANCELLED},
    {ERROR_INSUFFICIENT_BUFFER, STATUS_BUFFER_TOO_SMALL},
    {ERROR_INVALID_HANDLE, STATUS_INVALID_HANDLE},
    {ERROR_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {ERROR_ACCESS_DENIED, static_cast<NTSTATUS>(0xC0000022u)},
    {ERROR_HANDLE_EOF, static_cast<NTSTATUS>(0xC0000011u)},
    {ERROR_BROKEN_PIPE, static_cast<NTSTATUS>(0xC000014Bu)},
    {ERROR_SEM_TIMEOUT, static_cast<NTSTATUS>(0xC00000B5u)},
    {ERROR_MORE_DATA, static_cast<NTSTATUS>(0x80000005u)},
};
}  // namespace

NTSTATUS OverlappedStatusFromWin32(DWORD error) {
  if (error == 0) return STATUS_SUCCESS;
  for (const StatusPair &p : kStatusMap)
    if (p.win32 == error) return p.status;
  return kStatusFromWin32Tag | static_cast<NTSTATUS>(error & 0xFFFF);
}

DWORD Win32FromOverlappedStatus(NTSTATUS status) {
  if (status == STATUS_SUCCESS) return 0;
  for (const StatusPair &p : kStatusMap)
    if (p.status == status) return p.win32;
  if ((static_cast<uint32_t>(status) & 0xFFFF0000u) == static_cast<uint32_t>(kStatusFromWin32Tag))
    return static_cast<DWORD>(status) & 0xFFFF;
  return ERROR_GEN_FAILURE;
}

void CompleteOverlapped(OVERLAPPED *overlapped, DWORD error, ULONG_PTR bytes) {
  if (!overlapped) return;
  __atomic_store_n(&overlapped->InternalHigh, bytes, __ATOMIC_RELAXED);
  __atomic_store_n(&overlapped->Internal,
                   static_cast<ULONG_PTR>(static_cast<uint32_t>(OverlappedStatusFromWin32(error))),
                   __ATOMIC_RELEASE);
}

void MarkOverlappedPending(OVERLAPPED *overlapped) {
  if (!overlapped) return;
  __atomic_store_n(&overlapped->InternalHigh, ULONG_PTR{0}, __ATOMIC_RELAXED);
  __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
}

}  // namespace platform::posix

BOOL WINAPI SetFileCompletionNotificationModes(HANDLE FileHandle, UCHAR Flags) {
  using namespace platform::posix;
  std::shared_ptr<Object> object = LookupHandle(FileHandle);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  // Other kinds complete every operation at once and never post completions.
  if (auto *capable = dynamic_cast<OverlappedCapable *>(object.get())) capable->SetCompletionModes(Flags);
  return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  using namespace platform::posix;
  std::shared_ptr<Object> object = LookupHandle(hFile);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  auto *capable = dynamic_cast<OverlappedCapable *>(object.get());
  if (!capable || capable->CancelPending(lpOverlapped) == 0) return Fail(ERROR_NOT_FOUND);
  return TRUE;
}

BOOL WINAPI CancelIo(HANDLE hFile) {
  if (CancelIoEx(hFile, nullptr)) return TRUE;
  // Nothing pending is success for CancelIo.
  return GetLastError() == ERROR_NOT_FOUND ? TRUE : FALSE;
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
  using namespace platform::posix;
  if (!lpOverlapped || !lpNumberOfBytesTransferred) return Fail(ERROR_INVALID_PARAMETER);
  ULONG_PTR status = __atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE);
  while (static_cast<DWORD>(status) == STATUS_PENDING) {
    if (!bWait) return Fail(ERROR_IO_INCOMPLETE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    status = __atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE);
  }
  *lpNumberOfBytesTransferred = static_cast<DWORD>(__atomic_load_n(&lpOverlapped->InternalHigh, __ATOMIC_RELAXED));
  DWORD err = Win32FromOverlappedStatus(static_cast<NTSTATUS>(static_cast<uint32_t>(status)));
  if (err) return Fail(err);
  return TRUE;
}
