// The default process thread pool. Work runs on worker threads that grow as Windows' pool does:
// up to a base count at once, then one more only while work waits and none finished for an
// injection interval, up to a cap; idle ones leave. Watched descriptors are waited on by poller
// threads of their own, few and never held to that rule, so reading never waits for a free
// worker: a poller that sees readiness runs the first completion itself, with no hand-off (as a
// completion port's thread does), while another poller still waits, and queues it as work
// otherwise. Timers are kept by one timer thread that queues their callbacks.
#include "platform/api/thread_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <unistd.h>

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
  bool onWorker = false;  // a worker thread's callback, counted against the base while not long
  bool mayRunLongAsked = false;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMinBaseWorkers = 4;
constexpr size_t kMaxWorkers = 512;
constexpr auto kInjectionInterval = std::chrono::milliseconds(500);
constexpr auto kIdleTimeout = std::chrono::seconds(10);
constexpr int kIdleTimeoutMs = 10000;
// Poller slots: each has an epoll set of its own, so that one arrival wakes one poller, and a
// warm one: with one shared set the kernel woke the pollers in turn, so every message found a
// thread whose cache and processor had gone cold. Pollers beyond the slots run completions
// they took; at most kMaxPollers in all, and when none waits, completions are queued as work.
constexpr size_t kPollerSlots = 2;
constexpr size_t kMaxPollers = 4;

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
  // A counted task that will never run. After fork the lock's holder may be gone: only tried.
  void Uncount(bool afterFork = false) {
    if (!counts || !counted) return;
    std::unique_lock lk(counts->m, std::defer_lock);
    if (afterFork) {
      if (!lk.try_lock()) return;
    } else {
      lk.lock();
    }
    if (epoch == counts->epoch && counts->queued) --counts->queued;
    counts->cv.notify_all();
  }
};

size_t ProcessorsWeMayUse() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<size_t>(online) : 1;
}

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
    if (!idle_.empty()) {
      WakeLocked(idle_);
      return true;
    }
    // Up to the base count a worker starts at once; beyond it only the monitor adds one, while
    // the queue makes no progress.
    if (workers_ < kMaxWorkers && workers_ - longRunning_ < base_ && SpawnLocked(&Pool::WorkerLoop, workers_))
      return true;
    if (workers_ > 0) {
      NeedMonitorLocked();
      return true;
    }
    // Nothing could ever run it.
    Task t = std::move(queue_.back());
    queue_.pop_back();
    lk.unlock();
    t.Uncount();
    return false;
  }

  // A completion: while a poller handles a readiness it is kept for that thread.
  void SubmitIo(Task task) {
    task.Count();
    if (collecting_) {
      collecting_->push_back(std::move(task));
      return;
    }
    Submit(std::move(task));
  }

  BOOL MayRunLong(PTP_CALLBACK_INSTANCE instance) {
    std::lock_guard lk(m_);
    if (instance->onWorker && !instance->mayRunLongAsked) ++longRunning_;
    instance->mayRunLongAsked = true;
    // This thread no longer counts against the base, so what waits gets a thread of its own now.
    const bool canStart = workers_ < kMaxWorkers && workers_ - longRunning_ < base_;
    if (!queue_.empty() && idle_.empty() && canStart) return SpawnLocked(&Pool::WorkerLoop, workers_) ? TRUE : FALSE;
    return !idle_.empty() || canStart ? TRUE : FALSE;
  }

  uint64_t Watch(int fd, std::weak_ptr<platform::posix::ReadyTarget> target) {
    uint64_t token;
    {
      std::lock_guard lk(watchM_);
      if (epfds_[0] < 0 || epfds_[1] < 0) return 0;
      token = ++nextToken_;
      targets_[token] = std::move(target);
      // In both poller slots' sets, exclusive: an arrival wakes the first slot's poller when it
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
        targets_.erase(token);
        return 0;
      }
    }
    std::lock_guard lk(m_);
    ++watches_;
    if (waiting_ + coming_ == 0 && !EnsurePollerLocked()) NeedMonitorLocked();
    return token;
  }

  void Unwatch(int fd, uint64_t token) {
    if (!token) return;
    {
      std::lock_guard lk(watchM_);
      for (int epfd : epfds_) epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
      // A token of the parent's, in a forked child, was never watched here.
      if (targets_.erase(token) == 0) return;
    }
    std::lock_guard lk(m_);
    --watches_;
  }

  platform::posix::ThreadPoolCounts Counts() {
    std::lock_guard lk(m_);
    return {workers_, pollers_};
  }

  size_t Base() const { return base_; }

  static thread_local bool dispatching_;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };

  Pool() : base_(std::max(kMinBaseWorkers, ProcessorsWeMayUse())) {
    for (int &fd : epfds_) fd = epoll_create1(EPOLL_CLOEXEC);
    pthread_atfork([] { Get().BeforeFork(); }, [] { Get().AfterForkInParent(); }, [] { Get().AfterForkInChild(); });
  }

  static void WakeLocked(std::vector<Waiter *> &waiters) {
    Waiter *w = waiters.back();  // the most recently idle: its stack and cache are warm
    waiters.pop_back();
    w->woken = true;
    w->cv.notify_one();  // under the lock: the waiter may leave as soon as it sees woken
  }

  bool SpawnLocked(void (Pool::*loop)(), size_t &count) {
    try {
      std::thread([this, loop] { (this->*loop)(); }).detach();
    } catch (...) {
      return false;
    }
    ++count;
    return true;
  }

  // A poller that waits, or one on its way there. False when none can be had now.
  bool EnsurePollerLocked() {
    if (!idlePollers_.empty()) {
      WakeLocked(idlePollers_);
    } else if (pollers_ >= kMaxPollers || !SpawnLocked(&Pool::PollerLoop, pollers_)) {
      return false;
    }
    ++coming_;
    return true;
  }

  void NeedMonitorLocked() {
    if (!monitorStarted_) {
      try {
        std::thread([this] { MonitorLoop(); }).detach();
        monitorStarted_ = true;
      } catch (...) {
      }
    } else if (monitorIdle_) {
      monitorCv_.notify_one();
    }
  }

  // Work waits, or descriptors are watched by no waiting poller.
  bool MonitorNeededLocked() const { return !queue_.empty() || (watches_ > 0 && waiting_ + coming_ == 0); }

  void MonitorLoop() {
    std::unique_lock lk(m_);
    for (;;) {
      if (!MonitorNeededLocked()) {
        monitorIdle_ = true;
        monitorCv_.wait(lk);
        monitorIdle_ = false;
        continue;
      }
      monitorCv_.wait_for(lk, kInjectionInterval);
      const Clock::time_point now = Clock::now();
      // Work that waits behind workers of which none has finished for a while: they may wait on
      // that very work, or just take long. One more, and the next only after another interval.
      if (!queue_.empty() && idle_.empty() && now - lastProgress_ >= kInjectionInterval && workers_ < kMaxWorkers &&
          SpawnLocked(&Pool::WorkerLoop, workers_))
        lastProgress_ = now;
      // A poller that could not be started before.
      if (watches_ > 0 && waiting_ + coming_ == 0) EnsurePollerLocked();
    }
  }

  void WorkerLoop() {
    Waiter self;
    std::unique_lock lk(m_);
    for (;;) {
      if (!queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        _TP_CALLBACK_INSTANCE instance;
        instance.onWorker = true;
        Run(task, &instance);
        task = Task{};
        lk.lock();
        if (instance.mayRunLongAsked) --longRunning_;
        lastProgress_ = Clock::now();
        continue;
      }
      self.woken = false;
      idle_.push_back(&self);
      if (!self.cv.wait_for(lk, kIdleTimeout, [&] { return self.woken; })) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        if (queue_.empty()) {
          --workers_;
          return;
        }
      }
    }
  }

  void PollerLoop() {
    Waiter self;
    bool coming = true;  // counted in coming_ until it waits
    std::unique_lock lk(m_);
    for (;;) {
      if (watches_ > 0 && waiting_ < kPollerSlots) {
        const size_t slot = slotBusy_[0] ? 1 : 0;
        slotBusy_[slot] = true;
        ++waiting_;
        if (coming) --coming_;
        coming = false;
        lk.unlock();
        epoll_event ev{};
        const int n = epoll_wait(epfds_[slot], &ev, 1, kIdleTimeoutMs);
        lk.lock();
        slotBusy_[slot] = false;
        --waiting_;
        if (n <= 0) {
          // Idle for long: one poller stays while anything is watched.
          if (n == 0 && (waiting_ + coming_ > 0 || watches_ == 0)) {
            --pollers_;
            return;
          }
          continue;
        }
        // This thread may now be held by a completion for long: the descriptors stay watched.
        if (waiting_ + coming_ == 0 && !EnsurePollerLocked()) NeedMonitorLocked();
        lk.unlock();
        Dispatch(ev.data.u64);
        lk.lock();
        continue;
      }
      if (coming) --coming_;
      coming = false;
      // Not needed now: wait to be asked again, or leave after a while.
      self.woken = false;
      idlePollers_.push_back(&self);
      if (self.cv.wait_for(lk, kIdleTimeout, [&] { return self.woken; })) {
        coming = true;  // counted by the waker
        continue;
      }
      idlePollers_.erase(std::find(idlePollers_.begin(), idlePollers_.end(), &self));
      --pollers_;
      return;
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
    bool here = false;
    if (!posted.empty()) {
      std::lock_guard lk(m_);
      here = waiting_ + coming_ > 0;
    }
    for (size_t i = here ? 1 : 0; i < posted.size(); ++i) Submit(std::move(posted[i]));
    if (here) {
      _TP_CALLBACK_INSTANCE instance;
      Run(posted[0], &instance);
    }
    dispatching_ = false;
  }

  static void Run(Task &task, PTP_CALLBACK_INSTANCE instance) {
    if (task.counts) {
      std::lock_guard lk(task.counts->m);
      if (task.epoch != task.counts->epoch) return;  // cancelled while queued
      --task.counts->queued;
      ++task.counts->running;
    }
    task.run(instance);
    if (task.counts) {
      std::lock_guard lk(task.counts->m);
      --task.counts->running;
      task.counts->cv.notify_all();
    }
  }

  // Held across fork, so that the child finds them consistent.
  void BeforeFork() {
    m_.lock();
    watchM_.lock();
  }
  void AfterForkInParent() {
    watchM_.unlock();
    m_.unlock();
  }
  // The child has this thread alone: no worker, poller or monitor of the parent's is there.
  // What the parent queued or watches is the parent's: run here, it would run twice, and a
  // poller here would take what arrives for the parent. The epoll sets are shared with the
  // parent, so the child makes its own.
  void AfterForkInChild() {
    for (Task &t : queue_) t.Uncount(true);
    queue_.clear();
    idle_.clear();
    idlePollers_.clear();
    workers_ = pollers_ = waiting_ = coming_ = longRunning_ = 0;
    for (bool &busy : slotBusy_) busy = false;
    monitorStarted_ = monitorIdle_ = false;
    for (int &fd : epfds_) {
      if (fd >= 0) close(fd);
      fd = epoll_create1(EPOLL_CLOEXEC);
    }
    targets_.clear();
    watches_ = 0;
    watchM_.unlock();
    m_.unlock();
  }

  static thread_local std::vector<Task> *collecting_;

  const size_t base_;
  std::mutex m_;
  std::deque<Task> queue_;
  // Workers.
  std::vector<Waiter *> idle_;  // most recently idle last
  size_t workers_ = 0;
  size_t longRunning_ = 0;          // workers in a callback that called CallbackMayRunLong
  Clock::time_point lastProgress_;  // a work callback finished, or the monitor added a worker
  bool monitorStarted_ = false;
  bool monitorIdle_ = false;
  std::condition_variable monitorCv_;
  // Pollers.
  std::vector<Waiter *> idlePollers_;
  size_t pollers_ = 0;  // alive: waiting, dispatching or idle
  size_t waiting_ = 0;  // in epoll_wait
  size_t coming_ = 0;   // started or woken to wait there, not yet waiting
  size_t watches_ = 0;
  bool slotBusy_[kPollerSlots] = {};  // a poller waits on that slot's set

  std::mutex watchM_;  // the sets and the targets
  int epfds_[kPollerSlots];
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

  TimerThread() {
    pthread_atfork([] { Get().m_.lock(); }, [] { Get().m_.unlock(); }, [] { Get().AfterForkInChild(); });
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

  // The parent's timers are the parent's: they fire there, not here too. Those armed stay set
  // in the parent and are not set in the child.
  void AfterForkInChild() {
    for (auto &[due, entry] : queue_)
      if (std::shared_ptr<_TP_TIMER> timer = entry.timer.lock()) {
        timer->set = false;
        ++timer->generation;
      }
    queue_.clear();
    started_ = false;
    m_.unlock();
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
  if (!pci) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Pool::Get().MayRunLong(pci);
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

ThreadPoolPolicy DefaultThreadPoolPolicy() {
  return {Pool::Get().Base(), kMaxWorkers, kMaxPollers, static_cast<uint32_t>(kInjectionInterval.count()),
          static_cast<uint32_t>(kIdleTimeoutMs)};
}
ThreadPoolCounts DefaultThreadPoolCounts() { return Pool::Get().Counts(); }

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
