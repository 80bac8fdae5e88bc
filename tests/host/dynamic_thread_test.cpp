#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "host/dynamic_thread.h"
#include "tests/support/wait_until.h"

namespace {

DWORD ExitCodeOf(HANDLE thread) {
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code = 12345;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  return code;
}

TEST(DynamicThread, ExitCodes) {
  // The base body ends its thread with 1; a start routine without an object with 0.
  DynamicThreadManager manager;
  manager.registerThreads = false;
  manager.StartThreads();
  ASSERT_EQ(manager.threads.size(), 1u);
  DynamicThread* thread = manager.threads[0];
  ASSERT_NE(thread->handle, nullptr);
  EXPECT_TRUE(thread->ownsHandle);
  EXPECT_EQ(thread->manager, &manager);
  EXPECT_EQ(ExitCodeOf(thread->handle), 1u);

  HANDLE bare = CreateThread(nullptr, 0, DynamicThreadProc, nullptr, 0, nullptr);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(ExitCodeOf(bare), 0u);
  CloseHandle(bare);
}

TEST(DynamicThread, ZeroThreadsAndNoStopEvent) {
  DynamicThreadManager manager;
  manager.threadCount = 0;
  manager.StartThreads();
  EXPECT_TRUE(manager.threads.empty());
  EXPECT_EQ(manager.stopEvent, nullptr);
  EXPECT_EQ(manager.GetQueuedCount(), 1u);
}

// A thread that runs until its manager's stopEvent is set, then notes that it got there.
std::atomic<int> destroyed{0};
std::atomic<int> finishedRuns{0};

class WaitingThread : public DynamicThread {
 public:
  using DynamicThread::DynamicThread;
  ~WaitingThread() override { ++destroyed; }
  uint32_t Run() override {
    WaitForSingleObject(manager->stopEvent, INFINITE);
    Sleep(50);  // still inside Run after the event: the manager must wait for this
    ++finishedRuns;
    return 7;
  }
};

class WaitingManager : public DynamicThreadManager {
 public:
  explicit WaitingManager(int count, bool failSecond = false, bool nullThird = false)
      : failSecond(failSecond), nullThird(nullThird) {
    threadCount = count;
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  DynamicThread* NewThread() override {
    ++made;
    if (nullThird && made == 3) return nullptr;
    WaitingThread* thread = new WaitingThread(this);
    // A failed start is modelled by never starting: the object keeps a null handle.
    if (!(failSecond && made == 2)) thread->startNewDynamicThread(true);
    return thread;
  }
  int made = 0;
  bool failSecond;
  bool nullThird;
};

TEST(DynamicThread, ManagerDestructionSignalsWaitsAndDeletes) {
  destroyed = 0;
  finishedRuns = 0;
  std::vector<HANDLE> handles;
  {
    WaitingManager manager(4, /*failSecond=*/true, /*nullThird=*/true);
    manager.StartThreads();
    // The null result is skipped, the failed start stays with a null handle, the others run.
    ASSERT_EQ(manager.threads.size(), 3u);
    EXPECT_NE(manager.threads[0]->handle, nullptr);
    EXPECT_EQ(manager.threads[1]->handle, nullptr);
    EXPECT_NE(manager.threads[2]->handle, nullptr);
    for (DynamicThread* t : manager.threads) {
      EXPECT_FALSE(t->ownsHandle);
      if (t->handle) {
        handles.push_back(t->handle);
        EXPECT_TRUE(ThreadRegistry::GetInstance().Contains(t->handle));
      }
    }
    EXPECT_FALSE(manager.WaitForThreads(20));
  }
  // The destructor set stopEvent, waited for both running bodies, then deleted all three objects.
  EXPECT_EQ(finishedRuns.load(), 2);
  EXPECT_EQ(destroyed.load(), 3);
  for (HANDLE h : handles) EXPECT_EQ(ExitCodeOf(h), 7u);
  // Registered handles of ended threads are closed by the sweep and forgotten.
  SweepThreadRegistry();
  for (HANDLE h : handles) EXPECT_FALSE(ThreadRegistry::GetInstance().Contains(h));
}

HANDLE gate = nullptr;
class GatedThread : public DynamicThread {
 public:
  using DynamicThread::DynamicThread;
  uint32_t Run() override {
    WaitForSingleObject(gate, INFINITE);
    return 3;
  }
};

TEST(DynamicThread, SweepKeepsRunningThreads) {
  gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  GatedThread running;
  ASSERT_TRUE(running.startNewDynamicThread(true));
  DynamicThread ended;
  ASSERT_TRUE(ended.startNewDynamicThread(true));
  HANDLE endedHandle = ended.handle;
  EXPECT_EQ(WaitForSingleObject(endedHandle, 10000), WAIT_OBJECT_0);

  SweepThreadRegistry();
  EXPECT_TRUE(ThreadRegistry::GetInstance().Contains(running.handle));
  EXPECT_FALSE(ThreadRegistry::GetInstance().Contains(endedHandle));

  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(running.handle, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(test_support::WaitUntil([&] { return running.HasFinished(); }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(1)));
  SweepThreadRegistry();
  EXPECT_FALSE(ThreadRegistry::GetInstance().Contains(running.handle));
  CloseHandle(gate);
}

TEST(DynamicThread, OwnedObjectOfEndedThreadDoesNotWait) {
  ULONGLONG start = 0;
  {
    DynamicThread thread;
    ASSERT_TRUE(thread.startNewDynamicThread(false));
    EXPECT_EQ(WaitForSingleObject(thread.handle, 10000), WAIT_OBJECT_0);
    start = GetTickCount64();
  }
  // Far below the 20000 ms bound of a thread that would still run.
  EXPECT_LT(GetTickCount64() - start, 5000u);
}

}  // namespace
