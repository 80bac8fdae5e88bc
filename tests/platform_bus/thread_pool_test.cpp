/*
 * Tests the thread pool calls: one-off callbacks, work objects and timers, and on POSIX the pool's
 * growth bounds and its behavior in a forked child. Gate is the deadline latch that nearly every
 * test uses to see that callbacks started, and to hold them until the test releases them. Each
 * context lives on the test's stack, so every test waits for its callbacks to finish before
 * returning. The growth tests count the process's threads through /proc/self/task and compare that
 * count with DefaultThreadPoolPolicy.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win32.h"
#include "tests/support/wait_until.h"

#ifndef _WIN32
#include <dirent.h>

#include <vector>

#include "platform/posix/io_completion.h"
#include "tests/support/child_process.h"
#endif

namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;

// A small latch with a deadline, so that a pool that cannot grow fails the test instead of
// hanging it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // The number of Arrive calls so far; it is never reset, so WaitCount(n) counts from the Gate's
  // creation.
  int count = 0;
  // Once set it stays set, so every WaitOpen after Open returns at once.
  bool open = false;

  void Arrive() {
    std::lock_guard lk(m);
    ++count;
    cv.notify_all();
  }
  // Returns false if the limit passes before n arrivals; the predicate is checked again after each
  // notify_all.
  bool WaitCount(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return count >= n; });
  }
  void Open() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
  // Returns false when the limit passes before Open, which lets a blocked callback end instead of
  // hanging.
  bool WaitOpen(std::chrono::milliseconds limit) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return open; });
  }
};

TEST(ThreadPool, WorkGoesOnWhileCallbacksBlock) {
  // Twenty callbacks that each block until all twenty run at once: only a pool that adds
  // threads beyond the processor count gets them all going.
  struct Ctx {
    Gate started;
    Gate release;
    std::atomic<int> done{0};
  } ctx;
  constexpr int kBlockers = 20;
  for (int i = 0; i < kBlockers; ++i) {
    ASSERT_TRUE(TrySubmitThreadpoolCallback(
        [](PTP_CALLBACK_INSTANCE inst, PVOID p) {
          auto* c = static_cast<Ctx*>(p);
          // Each blocker tells the pool it may run long and expects the pool to accept that.
          EXPECT_TRUE(CallbackMayRunLong(inst));
          c->started.Arrive();
          // A bounded wait, so the blockers still end if the test never opens release.
          c->release.WaitOpen(5s);
          c->done++;
        },
        &ctx, nullptr));
  }
  EXPECT_TRUE(ctx.started.WaitCount(kBlockers, 5s));

  // Further work still runs while they block.
  Gate quick;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(TrySubmitThreadpoolCallback([](PTP_CALLBACK_INSTANCE, PVOID p) { static_cast<Gate*>(p)->Arrive(); },
                                            &quick, nullptr));
  EXPECT_TRUE(quick.WaitCount(5, 5s));
  // No blocker may finish before release opens, so the five quick items must have run on other
  // threads.
  EXPECT_EQ(ctx.done.load(), 0);
  ctx.release.Open();
  // The result of WaitUntil is ignored; the EXPECT_EQ below reports any shortfall.
  WaitUntil([&] { return ctx.done.load() >= kBlockers; }, 5s);
  EXPECT_EQ(ctx.done.load(), kBlockers);
}

// One item sleeps for a second; the eight short items submitted after it must all run before it
// wakes.
TEST(ThreadPool, OneBlockingSecondDoesNotHoldOthers) {
  struct Ctx {
    std::atomic<bool> blockerDone{false};
    Gate others;
  } ctx;
  ASSERT_TRUE(TrySubmitThreadpoolCallback(
      [](PTP_CALLBACK_INSTANCE, PVOID p) {
        std::this_thread::sleep_for(1s);
        static_cast<Ctx*>(p)->blockerDone = true;
      },
      &ctx, nullptr));
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(TrySubmitThreadpoolCallback(
        [](PTP_CALLBACK_INSTANCE, PVOID p) { static_cast<Ctx*>(p)->others.Arrive(); }, &ctx, nullptr));
  ASSERT_TRUE(ctx.others.WaitCount(8, 5s));
  EXPECT_FALSE(ctx.blockerDone.load()) << "the short items had to wait for the blocking one";
  WaitUntil([&] { return ctx.blockerDone.load(); }, 3s);  // ctx lives on this stack
}

// The pool must count three submissions of one work object. With FALSE, pending callbacks are not
// cancelled, so the wait must return only after all three runs of 20 ms each.
TEST(ThreadPool, WorkObjectWaitSeesEverySubmission) {
  std::atomic<int> runs{0};
  PTP_WORK work = CreateThreadpoolWork(
      [](PTP_CALLBACK_INSTANCE, PVOID p, PTP_WORK) {
        std::this_thread::sleep_for(20ms);
        ++*static_cast<std::atomic<int>*>(p);
      },
      &runs, nullptr);
  ASSERT_NE(work, nullptr);
  for (int i = 0; i < 3; ++i) SubmitThreadpoolWork(work);
  WaitForThreadpoolWorkCallbacks(work, FALSE);
  EXPECT_EQ(runs.load(), 3);
  CloseThreadpoolWork(work);
}

// A negative due time in 100-ns units means a time relative to now. Example: 30 ms gives -300000,
// stored as low 0xFFFB6C20 and high 0xFFFFFFFF.
FILETIME Relative(std::chrono::milliseconds ms) {
  LONGLONG v = -static_cast<LONGLONG>(ms.count()) * 10000;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(v) >> 32);
  return ft;
}

TEST(ThreadPool, PeriodicTimerFiresUntilStopped) {
  Gate ticks;
  PTP_TIMER timer = CreateThreadpoolTimer(
      [](PTP_CALLBACK_INSTANCE, PVOID p, PTP_TIMER) { static_cast<Gate*>(p)->Arrive(); }, &ticks, nullptr);
  ASSERT_NE(timer, nullptr);
  FILETIME due = Relative(30ms);
  // First due after 30 ms, then every 30 ms; four ticks take about 120 ms.
  SetThreadpoolTimer(timer, &due, 30, 0);
  EXPECT_TRUE(IsThreadpoolTimerSet(timer));
  EXPECT_TRUE(ticks.WaitCount(4, 5s));
  // A null due time stops the timer. TRUE cancels callbacks not yet started and waits for running
  // ones, so no tick may arrive after this point.
  SetThreadpoolTimer(timer, nullptr, 0, 0);
  WaitForThreadpoolTimerCallbacks(timer, TRUE);
  EXPECT_FALSE(IsThreadpoolTimerSet(timer));
  int stoppedAt;
  {
    // The count is read under the Gate's mutex, because callbacks change it under that mutex.
    std::lock_guard lk(ticks.m);
    stoppedAt = ticks.count;
  }
  std::this_thread::sleep_for(150ms);
  {
    std::lock_guard lk(ticks.m);
    EXPECT_EQ(ticks.count, stoppedAt) << "a stopped timer fired again";
  }
  CloseThreadpoolTimer(timer);
}

// A one-shot timer whose callback sleeps for 300 ms. The wait starts only after the callback has
// begun, so it must return only once finished is set.
TEST(ThreadPool, TimerWaitWaitsForRunningCallback) {
  struct Ctx {
    Gate started;
    std::atomic<bool> finished{false};
  } ctx;
  PTP_TIMER timer = CreateThreadpoolTimer(
      [](PTP_CALLBACK_INSTANCE, PVOID p, PTP_TIMER) {
        auto* c = static_cast<Ctx*>(p);
        c->started.Arrive();
        std::this_thread::sleep_for(300ms);
        c->finished = true;
      },
      &ctx, nullptr);
  ASSERT_NE(timer, nullptr);
  FILETIME due = Relative(10ms);
  SetThreadpoolTimer(timer, &due, 0, 0);
  ASSERT_TRUE(ctx.started.WaitCount(1, 5s));
  WaitForThreadpoolTimerCallbacks(timer, FALSE);
  EXPECT_TRUE(ctx.finished.load());
  CloseThreadpoolTimer(timer);
}

#ifndef _WIN32
// ---- How the pool grows: bounds its policy guarantees whatever the machine's load.

using platform::posix::DefaultThreadPoolPolicy;
using Clock = std::chrono::steady_clock;

// Counts the entries of /proc/self/task, skipping those that start with '.'; 0 when the folder
// cannot be opened.
size_t ThreadsOfThisProcess() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST(ThreadPoolGrowth, ShortItemsTakeNoMoreThreadsThanThePolicyAllows) {
  // Up to the base count at once; beyond it one more per injection interval at most, whatever
  // the queue holds. A thread for every queued item took 212 threads for these.
  const auto policy = DefaultThreadPoolPolicy();
  constexpr int kItems = 1000;
  struct Ctx {
    std::mutex m;
    size_t worst = 0;  // threads beyond what the policy allowed at that moment
    size_t peak = 0;
    size_t before = 0;
    Clock::time_point start;
    std::chrono::milliseconds interval;
    size_t allowedAtStart;
    std::atomic<int> done{0};
  } ctx;
  ctx.before = ThreadsOfThisProcess();
  // The policy's injection interval in milliseconds, used by every callback to compute its
  // allowance.
  ctx.interval = std::chrono::milliseconds(policy.injectionMs);
  // Workers, pollers, the monitor and the timer thread, beside what ran before.
  ctx.allowedAtStart = ctx.before + policy.baseWorkers + policy.maxPollers + 2;
  ctx.start = Clock::now();
  for (int i = 0; i < kItems; ++i)
    ASSERT_TRUE(TrySubmitThreadpoolCallback(
        [](PTP_CALLBACK_INSTANCE, PVOID p) {
          auto* c = static_cast<Ctx*>(p);
          std::this_thread::sleep_for(2ms);
          const size_t now = ThreadsOfThisProcess();
          // Whole intervals since the first submission, plus one. Example: with a 500 ms interval,
          // 1.2 s after the start this gives 2 + 1 = 3 more threads allowed.
          const size_t injected = static_cast<size_t>((Clock::now() - c->start) / c->interval) + 1;
          {
            std::lock_guard lk(c->m);
            c->peak = std::max(c->peak, now);
            // Only an excess over the allowance is recorded, so worst stays 0 while the count
            // never went beyond it.
            if (now > c->allowedAtStart + injected) c->worst = std::max(c->worst, now - c->allowedAtStart - injected);
          }
          c->done++;
        },
        &ctx, nullptr));
  // At 2 ms each, a thousand items end well within the limit once enough threads run them.
  ASSERT_TRUE(WaitUntil([&] { return ctx.done.load() == kItems; }, 120s));
  std::lock_guard lk(ctx.m);
  EXPECT_EQ(ctx.worst, 0u) << "threads: " << ctx.before << " before, " << ctx.peak << " at the peak";
}

TEST(ThreadPoolGrowth, ItemsThatWaitOnEachOtherAllStart) {
  // More items than the pool has or may start at once, each waiting until all have started:
  // only threads added while none of them finishes get the last ones going.
  const auto policy = DefaultThreadPoolPolicy();
  // Three more items than the larger of the policy's base workers and the default worker count, so
  // the threads present at the start cannot run them all.
  const int items =
      static_cast<int>(std::max(policy.baseWorkers, platform::posix::DefaultThreadPoolCounts().workers)) + 3;
  struct Ctx {
    Gate started;
    Gate release;
    std::atomic<int> done{0};
    int items;
  } ctx;
  ctx.items = items;
  for (int i = 0; i < items; ++i)
    ASSERT_TRUE(TrySubmitThreadpoolCallback(
        [](PTP_CALLBACK_INSTANCE, PVOID p) {
          auto* c = static_cast<Ctx*>(p);
          c->started.Arrive();
          // No item finishes before every item has arrived, so the last ones can start only on
          // threads that were added.
          c->started.WaitCount(c->items, 120s);
          c->done++;
        },
        &ctx, nullptr));
  // Three intervals' worth of threads, with room for a loaded machine's scheduling.
  EXPECT_TRUE(ctx.started.WaitCount(items, std::chrono::milliseconds(policy.injectionMs) * 4 + 30s));
  EXPECT_TRUE(WaitUntil([&] { return ctx.done.load() == items; }, 120s));
}

// ---- A forked child: only the forking thread goes with it.

#if defined(__SANITIZE_THREAD__)
#define OSTRIK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Either detection path defines the same macro, which makes the fork test skip itself.
#define OSTRIK_UNDER_TSAN 1
#endif
#endif

TEST(ThreadPoolFork, ChildRunsItsOwnWorkTimersAndReads) {
#ifdef OSTRIK_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer ends a child of a process with threads that starts threads itself";
#endif
  // The parent's pool has an idle worker, pollers waiting on a watched mailslot and a timer
  // thread when it forks; the child has none of them, and must start its own.
  Gate warm;
  // A first callback makes the parent's pool start a worker before the fork.
  ASSERT_TRUE(TrySubmitThreadpoolCallback([](PTP_CALLBACK_INSTANCE, PVOID p) { static_cast<Gate*>(p)->Arrive(); },
                                          &warm, nullptr));
  ASSERT_TRUE(warm.WaitCount(1, 10s));
  // The process id in the name keeps concurrent test runs from sharing a mailslot.
  const std::wstring parentSlot = L"\\\\.\\mailslot\\Vessik\\forkp" + std::to_wstring(GetCurrentProcessId());
  HANDLE watched = CreateMailslotW(parentSlot.c_str(), 0, MAILSLOT_WAIT_FOREVER, nullptr);
  ASSERT_NE(watched, INVALID_HANDLE_VALUE);
  Gate tick;
  PTP_TIMER timer = CreateThreadpoolTimer(
      [](PTP_CALLBACK_INSTANCE, PVOID p, PTP_TIMER) { static_cast<Gate*>(p)->Arrive(); }, &tick, nullptr);
  ASSERT_NE(timer, nullptr);
  FILETIME due = Relative(1ms);
  // A fired timer means the parent's timer thread exists when it forks.
  SetThreadpoolTimer(timer, &due, 0, 0);
  ASSERT_TRUE(tick.WaitCount(1, 10s));

  test_support::ChildProcess child;
  test_support::ChildOptions options;
  // The child's output stays with the test, and the alarm ends a child that hangs after 60 s.
  options.captureOutput = false;
  options.lifetime = std::chrono::seconds(60);
  ASSERT_TRUE(child.Fork(
      [] {
        // Each failed step sets one bit, so the exit code tells which steps failed; a failed timer
        // and a failed read give 6.
        int failed = 0;
        Gate ran;
        if (!TrySubmitThreadpoolCallback([](PTP_CALLBACK_INSTANCE, PVOID p) { static_cast<Gate*>(p)->Arrive(); }, &ran,
                                         nullptr) ||
            !ran.WaitCount(1, 10s))
          failed |= 1;
        Gate fired;
        PTP_TIMER t = CreateThreadpoolTimer(
            [](PTP_CALLBACK_INSTANCE, PVOID p, PTP_TIMER) { static_cast<Gate*>(p)->Arrive(); }, &fired, nullptr);
        FILETIME soon = Relative(1ms);
        SetThreadpoolTimer(t, &soon, 0, 0);
        if (!fired.WaitCount(1, 10s)) failed |= 2;
        const std::wstring path = L"\\\\.\\mailslot\\Vessik\\forkc" + std::to_wstring(GetCurrentProcessId());
        HANDLE slot = CreateMailslotW(path.c_str(), 0, MAILSLOT_WAIT_FOREVER, nullptr);
        Gate read;
        PTP_IO io = CreateThreadpoolIo(
            slot,
            [](PTP_CALLBACK_INSTANCE, PVOID p, PVOID, ULONG, ULONG_PTR, PTP_IO) { static_cast<Gate*>(p)->Arrive(); },
            &read, nullptr);
        char buffer[64];
        OVERLAPPED ov{};
        // The pool is told of the I/O before the read starts, so the completion goes to the
        // callback.
        StartThreadpoolIo(io);
        // The slot is still empty, so the read can only be pending; a read that finished at once
        // counts as a failure.
        const bool pending = !ReadFile(slot, buffer, sizeof buffer, nullptr, &ov) && GetLastError() == ERROR_IO_PENDING;
        // Writing five bytes through a second handle to the same slot completes the pending read.
        HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD written = 0;
        if (!pending || !WriteFile(writer, "hello", 5, &written, nullptr) || !read.WaitCount(1, 10s)) failed |= 4;
        return failed;
      },
      options));
  EXPECT_EQ(test_support::ExitCode(child.Wait(60s)), 0)
      << "1: work did not run, 2: a timer did not fire, 4: a read did not complete";
  // Closed only after the child ended, so the parent's pool and slot existed for the whole fork.
  CloseThreadpoolTimer(timer);
  CloseHandle(watched);
}
#endif

}  // namespace
