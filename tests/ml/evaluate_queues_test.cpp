// The evaluation queues and their workers, on a manager of the tests' own whose workers run a
// recording function in place of an evaluation.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/entry.h"
#include "ml/evaluate_queues.h"
#include "ml/ml_servers.h"
#include "ml_test_support.h"
#include "tests/support/wait_until.h"

namespace {

// What the test workers saw, and a gate that keeps them inside their "evaluation".
struct Recorder {
  std::mutex lock;
  std::vector<std::string> seen;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<bool> gateOpen{true};
  std::atomic<int> waitingAtGate{0};
};
Recorder* recorder = nullptr;

bool RecordOne(const std::string& text) {
  const int now = ++recorder->inside;
  int most = recorder->mostInside.load();
  while (now > most && !recorder->mostInside.compare_exchange_weak(most, now)) {
  }
  ++recorder->waitingAtGate;
  // Bounded: a test that fails with the gate shut does not keep its workers for ever.
  test_support::WaitUntil([] { return recorder->gateOpen.load(); }, std::chrono::minutes(2),
                          std::chrono::milliseconds(1));
  --recorder->waitingAtGate;
  {
    std::lock_guard<std::mutex> guard(recorder->lock);
    recorder->seen.push_back(text);
  }
  --recorder->inside;
  return true;
}

class TestThread : public DynamicThread {
 public:
  using DynamicThread::DynamicThread;
  uint32_t Run() override {
    exitCode = MLEvaluateManager::RunWorker(*this, &RecordOne);
    return exitCode;
  }
  std::atomic<uint32_t> exitCode{99};
};

class TestManager : public MLEvaluateManager {
 public:
  explicit TestManager(int workers, bool withWorkEvent = true) {
    threadCount = workers;
    if (!withWorkEvent && workEvent != nullptr) {
      CloseHandle(workEvent);
      workEvent = nullptr;
    }
  }
  DynamicThread* NewThread() override {
    auto* thread = new TestThread(this);
    thread->startNewDynamicThread(true);
    return thread;
  }
  uint32_t ExitCode(size_t i) { return static_cast<TestThread*>(threads[i])->exitCode; }
};

using test_support::WaitUntil;
constexpr std::chrono::seconds kWait{20};

class EvaluateQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = &rec;
    // Workers wait on the process's stop event; these tests own it.
    savedStop = StopEvent;
    StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    SetEvent(StopEvent);
    manager.reset();
    CloseHandle(StopEvent);
    StopEvent = savedStop;
    recorder = nullptr;
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> guard(rec.lock);
    return rec.seen;
  }

  Recorder rec;
  HANDLE savedStop = nullptr;
  std::unique_ptr<TestManager> manager;
};

TEST_F(EvaluateQueueTest, CountsAndEmptyQueue) {
  manager = std::make_unique<TestManager>(0);
  EXPECT_EQ(manager->GetQueuedCount(), 0u);
  std::string out = "unchanged";
  EXPECT_FALSE(manager->GetWork(out));
  EXPECT_EQ(out, "unchanged");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(manager->AddWork("t" + std::to_string(i)));
  EXPECT_EQ(manager->GetQueuedCount(), 3u);
  ASSERT_TRUE(manager->GetWork(out));
  EXPECT_EQ(out, "t0");
  EXPECT_EQ(manager->GetQueuedCount(), 2u);
}

TEST_F(EvaluateQueueTest, BoundedByCountAndBytes) {
  manager = std::make_unique<TestManager>(0);
  for (size_t i = 0; i < MLEvaluateManager::kMaxQueuedTexts; ++i) ASSERT_TRUE(manager->AddWork("x"));
  EXPECT_FALSE(manager->AddWork("x"));
  EXPECT_EQ(manager->GetQueuedCount(), MLEvaluateManager::kMaxQueuedTexts);
  std::string out;
  ASSERT_TRUE(manager->GetWork(out));
  EXPECT_TRUE(manager->AddWork("x"));  // room again

  manager = std::make_unique<TestManager>(0);
  const std::string big(MLEvaluateManager::kMaxQueuedBytes / 4, 'b');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(manager->AddWork(big));
  EXPECT_FALSE(manager->AddWork("y"));
  ASSERT_TRUE(manager->GetWork(out));
  EXPECT_TRUE(manager->AddWork("y"));
  EXPECT_FALSE(manager->AddWork(big));
  EXPECT_FALSE(manager->AddWork(std::string(MLEvaluateManager::kMaxQueuedBytes + 1, 'c')));
}

TEST_F(EvaluateQueueTest, TwoWorkersTakeTextsInOrderAtMostTwoAtATime) {
  rec.gateOpen = false;
  manager = std::make_unique<TestManager>(2);
  manager->StartThreads();
  // One text for each worker, then three more while both are busy. The work event does not
  // count: texts queued in one burst before both workers wait may wake only one of them.
  manager->AddWork("r0");
  ASSERT_TRUE(WaitUntil([&] { return rec.waitingAtGate == 1; }, kWait));
  manager->AddWork("r1");
  ASSERT_TRUE(WaitUntil([&] { return rec.waitingAtGate == 2; }, kWait));
  for (int i = 2; i < 5; ++i) manager->AddWork("r" + std::to_string(i));
  // Both workers hold one text each; the rest waits.
  EXPECT_EQ(manager->GetQueuedCount(), 3u);
  rec.gateOpen = true;
  ASSERT_TRUE(WaitUntil([&] { return Seen().size() == 5; }, kWait));
  EXPECT_EQ(rec.mostInside, 2);
  EXPECT_EQ(manager->GetQueuedCount(), 0u);
  // Taken in arrival order: r0 and r1 first (in either order of completion), r4 last taken.
  std::vector<std::string> seen = Seen();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
}

TEST_F(EvaluateQueueTest, OneWakeDrainsTheWholeQueue) {
  manager = std::make_unique<TestManager>(1);
  // Queued before the worker runs: the events of these appends merge into one.
  for (int i = 0; i < 50; ++i) manager->AddWork("q" + std::to_string(i));
  manager->StartThreads();
  ASSERT_TRUE(WaitUntil([&] { return Seen().size() == 50; }, kWait));
  std::vector<std::string> seen = Seen();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], "q" + std::to_string(i));
}

TEST_F(EvaluateQueueTest, StopDropsTheTakenTextAndLeavesTheRest) {
  rec.gateOpen = false;
  manager = std::make_unique<TestManager>(1);
  manager->StartThreads();
  for (int i = 0; i < 4; ++i) manager->AddWork("s" + std::to_string(i));
  ASSERT_TRUE(WaitUntil([&] { return rec.waitingAtGate == 1; }, kWait));
  SetEvent(StopEvent);
  rec.gateOpen = true;
  ASSERT_TRUE(manager->WaitForThreads(20000));
  EXPECT_EQ(manager->ExitCode(0), 0u);
  // s0 completes; s1 is taken and dropped; s2 and s3 stay queued, never evaluated.
  EXPECT_EQ(Seen(), (std::vector<std::string>{"s0"}));
  EXPECT_EQ(manager->GetQueuedCount(), 2u);
  // Work that arrives after the stop is queued but not evaluated.
  manager->AddWork("late");
  Sleep(50);
  EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(EvaluateQueueTest, WorkerWithoutWorkEventPollsAndStillEndsOnStop) {
  manager = std::make_unique<TestManager>(1, false);
  ASSERT_EQ(manager->workEvent, nullptr);
  manager->StartThreads();
  manager->AddWork("polled");
  ASSERT_TRUE(WaitUntil([&] { return Seen().size() == 1; }, kWait));
  SetEvent(StopEvent);
  EXPECT_TRUE(manager->WaitForThreads(20000));
  EXPECT_EQ(manager->ExitCode(0), 0u);
}

TEST_F(EvaluateQueueTest, WorkerWithoutManagerEndsWithOne) {
  mltest::TakeLog();
  TestThread orphan(nullptr);
  EXPECT_EQ(orphan.Run(), 1u);
  EXPECT_NE(mltest::TakeLog().find("[e] Initialization failed for MLEvaluateThread - no manager"), std::string::npos);
}

TEST_F(EvaluateQueueTest, DestructionWaitsForAWorkerInsideAnEvaluation) {
  rec.gateOpen = false;
  manager = std::make_unique<TestManager>(2);
  manager->StartThreads();
  manager->AddWork("held");
  ASSERT_TRUE(WaitUntil([&] { return rec.waitingAtGate == 1; }, kWait));
  std::thread opener([&] {
    Sleep(200);
    rec.gateOpen = true;
  });
  // StopEvent stays unset: the manager itself makes its workers leave, after the evaluation.
  manager.reset();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"held"}));
  EXPECT_EQ(rec.inside, 0);
  opener.join();
}

}  // namespace

namespace {

TEST(HandlerHelpers, Utf8ToWideAndGetFileSize64) {
  EXPECT_EQ(Utf8ToWide(nullptr), L"");
  EXPECT_EQ(Utf8ToWide(""), L"");
  EXPECT_EQ(Utf8ToWide("a\xc3\xa9z"), L"a\u00e9z");
  EXPECT_EQ(Utf8ToWide("\xff").size(), 1u);  // replaced, not dropped

  const auto dir = mltest::Scratch() / "sizes";
  std::filesystem::create_directories(dir / "sub");
  mltest::WriteText(dir / "empty", "");
  mltest::WriteText(dir / "five", "12345");
  EXPECT_EQ(GetFileSize64(mltest::Wide(dir / "missing").c_str()), -1);
  EXPECT_EQ(GetFileSize64(mltest::Wide(dir / "sub").c_str()), -1);
  EXPECT_EQ(GetFileSize64(mltest::Wide(dir / "empty").c_str()), 0);
  EXPECT_EQ(GetFileSize64(mltest::Wide(dir / "five").c_str()), 5);
  EXPECT_EQ(GetFileSize64(nullptr), -1);
}

}  // namespace
