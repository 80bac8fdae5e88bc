#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win32.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using test_support::WaitUntil;

// A small latch with a deadline, so that a pool that cannot grow fails the test instead of
// hanging it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  bool open = false;

  void Arrive() {
    std::lock_guard lk(m);
    ++count;
    cv.notify_all();
  }
  bool WaitCount(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return count >= n; });
  }
  void Open() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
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
          EXPECT_TRUE(CallbackMayRunLong(inst));
          c->started.Arrive();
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
  EXPECT_EQ(ctx.done.load(), 0);
  ctx.release.Open();
  WaitUntil([&] { return ctx.done.load() >= kBlockers; }, 5s);
  EXPECT_EQ(ctx.done.load(), kBlockers);
}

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
  SetThreadpoolTimer(timer, &due, 30, 0);
  EXPECT_TRUE(IsThreadpoolTimerSet(timer));
  EXPECT_TRUE(ticks.WaitCount(4, 5s));
  SetThreadpoolTimer(timer, nullptr, 0, 0);
  WaitForThreadpoolTimerCallbacks(timer, TRUE);
  EXPECT_FALSE(IsThreadpoolTimerSet(timer));
  int stoppedAt;
  {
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

}  // namespace
