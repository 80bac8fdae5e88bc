#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "tests/support/wait_until.h"

#ifndef _WIN32
#include <unistd.h>

#include "tests/support/child_process.h"
#endif

namespace {

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  operator HANDLE() const { return h; }
};

}  // namespace

TEST(Handles, CloseHandleClosesOnceAndRefusesJunk) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, e);
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_FALSE(CloseHandle(e));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(e, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

TEST(LastError, IsPerThread) {
  // Between setting and reading, each thread calls nothing that may set the value itself (starting
  // or joining a thread may, on Windows): the threads meet through atomics only.
  std::atomic<int> step{0};
  DWORD seenByOther = 0, otherOwn = 0;
  std::thread other([&] {
    while (step.load() != 1) {
    }
    seenByOther = GetLastError();
    SetLastError(5);
    otherOwn = GetLastError();
    step.store(2);
  });
  SetLastError(1234);
  step.store(1);
  while (step.load() != 2) {
  }
  const DWORD own = GetLastError();
  other.join();
  EXPECT_EQ(1234u, own);
  EXPECT_EQ(0u, seenByOther);
  EXPECT_EQ(5u, otherOwn);
}

TEST(Events, ManualAndAutoReset) {
  Handle manual(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle autoReset(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(manual, 0));
  EXPECT_TRUE(SetEvent(manual));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(manual, 0));
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(manual, 10));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(autoReset, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(autoReset, 0));
#ifndef _WIN32
  // The Linux layer has no named events; Windows has.
  EXPECT_EQ(nullptr, CreateEventW(nullptr, TRUE, FALSE, L"named"));
#endif
}

TEST(Events, AutoResetLosesNoWakeUp) {
  // Every SetEvent that finds the event unsignalled releases exactly one waiter; with a
  // hand-shake per round the consumer must see every round.
  Handle work(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle done(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  constexpr int kRounds = 20000;
  std::atomic<int> seen{0};
  std::thread consumer([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(work, INFINITE));
      ++seen;
      SetEvent(done);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(work);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, 10000));
  }
  consumer.join();
  EXPECT_EQ(kRounds, seen.load());
}

TEST(Events, EachSetReleasesOneWaitingThread) {
  // As on Windows, a set with waiters hands the signal to one of them at once, so a second set
  // right after it releases a second waiter instead of finding the event still signalled.
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> ready{0}, released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      ++ready;
      if (WaitForSingleObject(e, 60000) == WAIT_OBJECT_0) ++released;
    });
  // Threads can take long to start on a loaded machine (under Wine most of all); from ready to
  // waiting is a few instructions.
  EXPECT_TRUE(test_support::WaitUntil([&] { return ready.load() == 4; }, std::chrono::seconds(60)));
  Sleep(50);
  SetEvent(e);
  SetEvent(e);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
  EXPECT_TRUE(test_support::WaitUntil([&] { return released.load() >= 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(2, released.load());
  // The other two are let go.
  SetEvent(e);
  SetEvent(e);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(4, released.load());
}

TEST(Waits, MultipleObjects) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle b(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  HANDLE both[2] = {a, b};
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, FALSE, 0));
  SetEvent(b);
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, 0));
  SetEvent(b);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, TRUE, 0));
  // A failed wait-all consumed nothing.
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, 0));
  SetEvent(a);
  SetEvent(b);
  std::thread setter([&] {
    Sleep(20);
    SetEvent(b);
  });
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, FALSE, 1000));  // the lowest index wins
  setter.join();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, TRUE, 1000));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(b, 0));
  EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(0, both, FALSE, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(Threads, CreateWaitExitCode) {
  std::atomic<DWORD> seenTid{0};
  DWORD tid = 0;
  struct Ctx {
    std::atomic<DWORD>* seen;
  } ctx{&seenTid};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        static_cast<Ctx*>(p)->seen->store(GetCurrentThreadId());
        Sleep(30);
        return 42;
      },
      &ctx, 0, &tid);
  ASSERT_NE(nullptr, t);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), code);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 5000));
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(42u, code);
  EXPECT_EQ(tid, seenTid.load());
  EXPECT_NE(tid, GetCurrentThreadId());
  CloseHandle(t);

  HANDLE s = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { ExitThread(7); }, nullptr, CREATE_SUSPENDED, nullptr);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(s, 30));
  EXPECT_EQ(1u, ResumeThread(s));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(s, 5000));
  EXPECT_TRUE(GetExitCodeThread(s, &code));
  EXPECT_EQ(7u, code);
  CloseHandle(s);
}

TEST(Mutexes, RecursiveOwnershipAndAbandonment) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  ASSERT_NE(nullptr, m.h);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));  // recursive
  std::thread([&] {
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m, 10));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), GetLastError());
  }).join();
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  // A thread that ends holding the mutex abandons it.
  std::thread([&] { EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0)); }).join();
  EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(m, 1000));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST(CriticalSections, ExcludeRecurseAndTry) {
  CRITICAL_SECTION cs;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        long v = counter;
        counter = v + 1;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(8 * 20000, counter);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
  LeaveCriticalSection(&cs);
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
  LeaveCriticalSection(&cs);
  std::thread([&] {
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
  }).join();
  DeleteCriticalSection(&cs);
}

#ifndef _WIN32
TEST(CriticalSections, AForkedChildOwnsNothingOfItsParentsThread) {
  // The child's one thread is not the thread that forked: its id is its own, and a section
  // held by the thread that forked is not the child's to enter.
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  const DWORD parentThread = GetCurrentThreadId();
  test_support::ChildProcess child;
  test_support::ChildOptions options;
  options.captureOutput = false;
  options.lifetime = std::chrono::seconds(60);
  ASSERT_TRUE(child.Fork(
      [&] {
        int failed = 0;
        if (GetCurrentThreadId() == parentThread || GetCurrentThreadId() != static_cast<DWORD>(gettid())) failed |= 1;
        if (TryEnterCriticalSection(&cs)) failed |= 2;
        return failed;
      },
      options));
  EXPECT_EQ(test_support::ExitCode(child.Wait(std::chrono::seconds(60))), 0)
      << "1: the child had its parent's thread id, 2: it entered the parent's section";
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

TEST(Handles, AChildForkedWhileAnotherThreadUsesThemCanUseThem) {
  // Another thread looks up and signals a handle all the time; each child forked meanwhile
  // makes, signals, waits on and closes one, which hangs if the parent's thread held a lock of
  // theirs. The busy thread allocates nothing: a sanitizer's allocator may not be fork-safe.
  std::atomic<bool> stop{false};
  HANDLE shared = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread busy([&] {
    while (!stop) {
      SetEvent(shared);
      ResetEvent(shared);
    }
  });
  int hung = 0;
  for (int i = 0; i < 200 && !hung; ++i) {
    test_support::ChildProcess child;
    test_support::ChildOptions options;
    options.captureOutput = false;
    options.lifetime = std::chrono::seconds(10);
    ASSERT_TRUE(child.Fork(
        [] {
          HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
          const bool ok = e && SetEvent(e) && WaitForSingleObject(e, 0) == WAIT_OBJECT_0 && CloseHandle(e);
          return ok ? 0 : 1;
        },
        options));
    const int code = test_support::ExitCode(child.Wait(std::chrono::seconds(20)));
    if (code != 0) hung = i + 1;
    EXPECT_EQ(code, 0) << "child " << i;
  }
  stop = true;
  busy.join();
  CloseHandle(shared);
  EXPECT_EQ(hung, 0) << "the child forked at that turn could not use its handles";
}
#endif

TEST(SrwLocks, SharedExclusiveAndTry) {
  SRWLOCK lock = SRWLOCK_INIT;
  AcquireSRWLockShared(&lock);
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockShared(&lock);
  ReleaseSRWLockShared(&lock);
  EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
  EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));  // not recursive
  ReleaseSRWLockExclusive(&lock);

  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if ((i + t) % 4 == 0) {
          AcquireSRWLockExclusive(&lock);
          ++counter;
          ReleaseSRWLockExclusive(&lock);
        } else {
          AcquireSRWLockShared(&lock);
          volatile long v = counter;
          (void)v;
          ReleaseSRWLockShared(&lock);
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(6 * 5000, counter);
}

TEST(SrwLocks, WaitingWriterIsNotStarvedByReaders) {
  // Readers overlap so that the lock is never free of readers; a writer still gets in because
  // new readers queue behind it.
  SRWLOCK lock = SRWLOCK_INIT;
  std::atomic<bool> stop{false}, writerIn{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop && !writerIn) {
        AcquireSRWLockShared(&lock);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        ReleaseSRWLockShared(&lock);
      }
    });
  Sleep(20);
  std::thread writer([&] {
    AcquireSRWLockExclusive(&lock);
    writerIn = true;
    ReleaseSRWLockExclusive(&lock);
  });
  // The readers give up after a generous bound, so a starving lock fails instead of hanging.
  test_support::WaitUntil([&] { return writerIn.load(); }, std::chrono::seconds(10));
  bool got = writerIn;
  stop = true;
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(got);
}

TEST(ConditionVariables, WakeAndTimeout) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  bool ready = false;
  std::thread t([&] {
    Sleep(20);
    EnterCriticalSection(&cs);
    ready = true;
    LeaveCriticalSection(&cs);
    WakeAllConditionVariable(&cv);
  });
  EnterCriticalSection(&cs);
  while (!ready) ASSERT_TRUE(SleepConditionVariableCS(&cv, &cs, 5000));
  EXPECT_FALSE(SleepConditionVariableCS(&cv, &cs, 10));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TIMEOUT), GetLastError());
  LeaveCriticalSection(&cs);
  t.join();
}

TEST(Interlocked, Operations) {
  LONG v = 5;
  EXPECT_EQ(6, InterlockedIncrement(&v));
  EXPECT_EQ(5, InterlockedDecrement(&v));
  EXPECT_EQ(5, InterlockedExchange(&v, 9));
  EXPECT_EQ(9, InterlockedCompareExchange(&v, 1, 9));
  EXPECT_EQ(1, InterlockedCompareExchange(&v, 7, 9));
  EXPECT_EQ(1, InterlockedExchangeAdd(&v, 10));
  EXPECT_EQ(11, v);
  LONG64 w = 1LL << 40;
  EXPECT_EQ((1LL << 40) + 1, InterlockedIncrement64(&w));
  PVOID p = nullptr;
  int x;
  EXPECT_EQ(nullptr, InterlockedCompareExchangePointer(&p, &x, nullptr));
  EXPECT_EQ(&x, InterlockedExchangePointer(&p, nullptr));
}

TEST(Time, TicksAndConversions) {
  ULONGLONG t0 = GetTickCount64();
  Sleep(40);
  // Windows' tick advances in steps of up to 16 ms.
  EXPECT_GE(GetTickCount64() - t0, 24u);
  LARGE_INTEGER f, c1, c2;
  EXPECT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_TRUE(QueryPerformanceCounter(&c1));
  EXPECT_TRUE(QueryPerformanceCounter(&c2));
  EXPECT_GE(c2.QuadPart, c1.QuadPart);
  SYSTEMTIME st{2024, 2, 0, 29, 23, 59, 58, 999};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  EXPECT_EQ(133537247989990000ull, u.QuadPart);
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
  EXPECT_EQ(2024, back.wYear);
  EXPECT_EQ(2, back.wMonth);
  EXPECT_EQ(29, back.wDay);
  EXPECT_EQ(4, back.wDayOfWeek);  // a Thursday
  EXPECT_EQ(999, back.wMilliseconds);
  SYSTEMTIME now;
  GetSystemTime(&now);
  EXPECT_GE(now.wYear, 2024);
}

TEST(Time, InvalidDateIsRefused) {
  FILETIME ft;
  SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}
