// Starts the real worker: the running mutex, the parent watch and the log header.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <deque>
#include <optional>
#include <functional>
#include <map>
#include <thread>

#include "host/entry.h"
#include "ostrik_settings.h"
#include "platform/text.h"
#include "platform/win32.h"
#include "test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/pattern.h"
#include "tests/support/wait_until.h"

using namespace test_util;
using namespace test_support;
using namespace std::chrono_literals;

#ifdef OSTRIK_WORKER_PATH

namespace {

// Fixture for starting the worker binary. Each test gets its own temporary directory for logs, a
// deque of child processes and the mailslot handles behind the host names that NewName hands out.
class WorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    workers.clear();  // kills and reaps whatever still runs
    for (HANDLE slot : hostSlots) CloseHandle(slot);
  }

  // Names are unique within one test run, because the static counter is shared by every test of
  // the fixture and the process id is part of the name. For example, the second call in process
  // 4242 yields "hostentry-4242-2". If the mailslot cannot be created, the name is still returned
  // but no handle is kept.
  std::string NewName() {
    static int counter = 0;
    const std::string name = "hostentry-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
    // A host endpoint to announce to, so start-up never waits for a missing host.
    const std::wstring slot = L"\\\\.\\mailslot\\Vessik\\" + platform::ToWide(name);
    // A maximum message size of 0 accepts messages of any size, and a read timeout of 0 makes
    // reads return at once. Only the slot's existence matters here.
    HANDLE handle = CreateMailslotW(slot.c_str(), 0, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) hostSlots.push_back(handle);
    return name;
  }

  // A child of this test, killed at its end at the latest.
  ChildProcess& NewChild() { return workers.emplace_back(); }

  // The worker with args; its output goes where the test's goes.
  ChildProcess& Start(const std::vector<std::string>& args) {
    // The worker path becomes argv[0], and the caller's arguments follow it unchanged.
    std::vector<std::string> all = {OSTRIK_WORKER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    ChildOptions options;
    options.captureOutput = false;
    ChildProcess& worker = NewChild();
    worker.Start(all, options);
    return worker;
  }

  // The handle is closed at once so that the test itself never keeps the named mutex alive.
  // Otherwise the name would outlive the worker, and the final check in ShutsDownWhenItsParentEnds
  // would fail.
  static bool MutexExists(const std::string& name) {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, RunningMutexName(platform::ToWide(name)).c_str());
    if (!mutex) return false;
    CloseHandle(mutex);
    return true;
  }

  static bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15000ms) {
    return WaitUntil(condition, timeout);
  }

  static bool LogHas(const std::string& path, const std::string& text) {
    return ReadAll(path).find(text) != std::string::npos;
  }

  // Start-up is over once the machine line, which follows the initialization line, is there.
  static bool Initialized(const std::string& log) { return LogHas(log, "[i] Processor "); }

  // Texts of the stamped lines after the header's two empty lines.
  static std::vector<std::string> LogTexts(const std::string& path) {
    const std::string content = ReadAll(path);
    std::vector<std::string> texts;
    // The 7 compared bytes are the mark plus two CRLF pairs, which takes 4 bytes, so the mark must
    // be 3 bytes long for the comparison to hold.
    if (content.compare(0, 7, kBom + "\r\n\r\n") != 0) {
      ADD_FAILURE() << "log does not begin with the mark and two empty lines";
      return texts;
    }
    std::string error;
    // The mark is put back in front of the rest, so StampedTexts sees a text that starts like a
    // log but without the two empty lines. On failure, whatever lines were collected are still
    // returned.
    EXPECT_TRUE(StampedTexts(kBom + content.substr(7), texts, &error)) << error;
    return texts;
  }

  static bool ExitedWithOne(const std::optional<int>& status) { return ExitCode(status) == 1; }

  TempDir dir;
  std::deque<ChildProcess> workers;  // a deque: references stay valid as it grows
  std::vector<HANDLE> hostSlots;
};

// Each argument list here has fewer than three entries, including one with a single empty string.
// Each worker must end with code 1 within five seconds.
TEST_F(WorkerTest, TooFewArgumentsEndAtOnceWithoutLog) {
  const std::vector<std::vector<std::string>> cases = {{}, {"only-a-name"}, {""}};
  for (const auto& args : cases) {
    ChildProcess& worker = Start(args);
    ASSERT_TRUE(worker.Started());
    EXPECT_TRUE(ExitedWithOne(worker.Wait(5000ms)));
  }
  // The temporary directory staying empty shows that none of these starts wrote a log file into
  // it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(WorkerTest, SecondWorkerForTheSameNameLeavesAfterTheLogHeader) {
  const std::string name = NewName();
  // The test never creates the "logs" subdirectory, so the first worker's log is written into a
  // directory the test did not make.
  const std::string firstLog = dir / "logs/first.log";
  ChildProcess& first = Start({name, "0", firstLog});
  // Both conditions are needed: the mutex shows that the name is taken, and the Processor line
  // shows that the header and start-up are complete.
  ASSERT_TRUE(WaitFor([&] { return MutexExists(name) && Initialized(firstLog); }));

  const std::vector<std::string> texts = LogTexts(firstLog);
  ASSERT_GE(texts.size(), 6u);
  // Expected header order: 42 dashes, module version, OS version, a line naming both the worker
  // name and the log path, start-up time with two decimals, then the Processor line.
  EXPECT_EQ(texts[0], std::string(42, '-'));
  EXPECT_EQ(texts[1], std::string("Module v") + OSTRIK_VERSION_STRING);
  EXPECT_TRUE(test_support::FullMatch(texts[2], R"(Windows v[0-9]+\.[0-9]+\.[0-9]+)")) << texts[2];
  EXPECT_NE(texts[3].find(name), std::string::npos);
  EXPECT_NE(texts[3].find(firstLog), std::string::npos);
  EXPECT_TRUE(test_support::FullMatch(texts[4], R"(\[i\] Initialization finished in [0-9]+\.[0-9]{2} sec)"))
      << texts[4];
  EXPECT_EQ(texts[5].rfind("[i] Processor ", 0), 0u) << texts[5];

  const std::string secondLog = dir / "second.log";
  ChildProcess& second = Start({name, "0", secondLog, "3"});
  EXPECT_TRUE(ExitedWithOne(second.Wait(10000ms)));
  const std::vector<std::string> header = LogTexts(secondLog);
  // The second worker writes only the four header lines and no initialization line before it
  // leaves, and the first worker keeps running.
  ASSERT_EQ(header.size(), 4u) << "only the log header";
  EXPECT_EQ(header[0], std::string(42, '-'));
  EXPECT_NE(header[3].find(secondLog), std::string::npos);
  EXPECT_TRUE(first.Running());

  // Once the first is gone, even killed, the name is free again.
  first.Kill();
  const std::string thirdLog = dir / "third.log";
  ChildProcess& third = Start({name, "0", thirdLog});
  ASSERT_TRUE(WaitFor([&] { return Initialized(thirdLog); }));
  EXPECT_TRUE(third.Running());
}

#ifndef _WIN32
// Linux only: the children are held at a pipe in forked copies of the test until they exec.
// Starts several workers at the same moment: each child waits on a pipe that the test closes.
std::vector<ChildProcess*> StartTogether(std::deque<ChildProcess>& workers,
                                         const std::vector<std::vector<std::string>>& argLists) {
  // Each child closes its own copy of the write end, so the only writers left are this process and
  // children forked later. Their reads return 0 only after every write end is closed, which
  // releases all of them together. A read that fails, for example when interrupted, is simply
  // retried.
  int gate[2];
  // On pipe failure nothing is started, and the caller's size assertion reports it.
  if (pipe(gate) != 0) return {};
  std::vector<ChildProcess*> started;
  ChildOptions options;
  options.captureOutput = false;
  for (const auto& args : argLists) {
    std::vector<std::string> all = {OSTRIK_WORKER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // The argv pointers point into the strings in all. The child runs in a forked copy of this
    // memory, so they are still valid when execv uses them.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ChildProcess& worker = workers.emplace_back();
    const bool forked = worker.Fork(
        [&] {
          close(gate[1]);
          char byte;
          while (read(gate[0], &byte, 1) < 0) {
          }
          execv(argv[0], argv.data());
          // This is reached only if execv fails, so a child that cannot exec reports exit code
          // 127.
          return 127;
        },
        options);
    // Children that failed to fork are left out, so the returned count can be smaller than the
    // number of argument lists.
    if (forked) started.push_back(&worker);
  }
  // Closing both ends here, after every fork has been made, is what lets all the children pass
  // their read at once.
  close(gate[0]);
  close(gate[1]);
  return started;
}

TEST_F(WorkerTest, WorkersStartedTogetherLeaveOneRunning) {
  constexpr int kWorkers = 8;
  for (int round = 0; round < 2; ++round) {
    const std::string name = NewName();
    std::vector<std::vector<std::string>> argLists;
    std::vector<std::string> logs;
    for (int i = 0; i < kWorkers; ++i) {
      logs.push_back(dir / ("w" + std::to_string(round) + "-" + std::to_string(i) + ".log"));
      argLists.push_back({name, "0", logs.back()});
    }
    const std::vector<ChildProcess*> started = StartTogether(workers, argLists);
    ASSERT_EQ(started.size(), static_cast<size_t>(kWorkers));
    std::map<int, std::optional<int>> exited;
    // The polling is non-blocking: Wait(0ms) records each status the first time it is seen. The
    // wait ends once at least 7 of the 8 workers have exited.
    ASSERT_TRUE(WaitFor([&] {
      for (int i = 0; i < kWorkers; ++i) {
        if (!exited.count(i)) {
          const std::optional<int> status = started[i]->Wait(0ms);
          if (status) exited[i] = status;
        }
      }
      return exited.size() >= kWorkers - 1;
    })) << "more than one worker keeps running";
    std::this_thread::sleep_for(200ms);
    int running = 0;
    for (int i = 0; i < kWorkers; ++i) {
      if (exited.count(i)) {
        EXPECT_TRUE(ExitedWithOne(exited[i]));
        // The workers that lost the race never got as far as the Processor line.
        EXPECT_FALSE(Initialized(logs[i]));
      } else {
        ++running;
        // The one worker still running must complete start-up; it is killed before the next round
        // starts.
        EXPECT_TRUE(WaitFor([&] { return Initialized(logs[i]); }));
        started[i]->Kill();
      }
    }
    EXPECT_EQ(running, 1);
  }
}

#endif

TEST_F(WorkerTest, ShutsDownWhenItsParentEnds) {
  ChildProcess& parentProcess = NewChild();
  ChildOptions silent;
  silent.captureOutput = false;
  // The parent is another copy of this test binary, which just waits, so the test can kill it at a
  // time of its own choosing.
  ASSERT_TRUE(parentProcess.Start({SelfPath(), "--wait-forever"}, silent));
  const pid_t parent = parentProcess.pid();
  const std::string name = NewName();
  const std::string log = dir / "watched.log";
  ChildProcess& worker = Start({name, std::to_string(parent), log});
  ASSERT_TRUE(WaitFor([&] { return Initialized(log); }));
  // Sleeping 1.5 seconds with the parent still alive shows that the watch does not end the worker
  // early.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(worker.Running()) << "the parent still runs";

  parentProcess.Kill();
  EXPECT_TRUE(ExitedWithOne(worker.Wait(3000ms)));
  const std::vector<std::string> texts = LogTexts(log);
  ASSERT_GE(texts.size(), 2u);
  // The parent line comes second to last and the exit line comes last, so nothing is logged after
  // the exit line.
  EXPECT_EQ(texts[texts.size() - 2], "[i] Parent process (" + std::to_string(parent) + ") not found shuting down!");
  EXPECT_EQ(texts.back(), "[i] Ostrik exiting " + name);
  // MutexExists holds no handle of its own, so a false result here means the exiting worker
  // released the name.
  EXPECT_FALSE(MutexExists(name));
}

// Unlike the small ids tested below, -1 is treated as a real parent id. It is watched, never
// found, and the worker ends with code 1 within 15 seconds.
TEST_F(WorkerTest, ParentIdMinusOneIsWatchedAndNeverFound) {
  const std::string name = NewName();
  const std::string log = dir / "minus-one.log";
  ChildProcess& worker = Start({name, "-1", log});
  EXPECT_TRUE(ExitedWithOne(worker.Wait(15000ms)));
  const std::vector<std::string> texts = LogTexts(log);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "[i] Parent process (-1) not found shuting down!");
  EXPECT_EQ(texts.back(), "[i] Ostrik exiting " + name);

  // The same with a log path that cannot be opened: no log, same ending.
  std::filesystem::create_directory(dir / "in-the-way.log");
  // A directory at the log path makes opening the log fail. The worker still ends with code 1, and
  // the directory stays empty.
  ChildProcess& blind = Start({NewName(), "-1", dir / "in-the-way.log"});
  EXPECT_TRUE(ExitedWithOne(blind.Wait(15000ms)));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "in-the-way.log"));
}

TEST_F(WorkerTest, SmallOrUnreadableParentIdsSwitchTheWatchOff) {
  // The ids cover small numbers, text that is not a number, an empty string, and values outside
  // the 32-bit range in both directions.
  const std::vector<std::string> ids = {"0", "1", "4", "abc", "", "99999999999", "-5000000000"};
  std::vector<std::pair<ChildProcess*, std::string>> started;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::string log = dir / ("off" + std::to_string(i) + ".log");
    // Taking the address of the started worker is allowed because the deque never moves existing
    // elements when it grows.
    started.emplace_back(&Start({NewName(), ids[i], log}), log);
  }
  for (const auto& [worker, log] : started) ASSERT_TRUE(WaitFor([&] { return Initialized(log); })) << log;
  std::this_thread::sleep_for(2200ms);
  for (size_t i = 0; i < started.size(); ++i) {
    // Every one of these workers must still be running 2.2 seconds after start-up and must not
    // have logged a parent line.
    EXPECT_TRUE(started[i].first->Running()) << "parent id '" << ids[i] << "'";
    EXPECT_FALSE(LogHas(started[i].second, "Parent process")) << ids[i];
  }
}

#ifdef PLATFORM_TEST_HELPER
// Another user (uid 65534) holds the running mutex's name for itself, and plants a FIFO where
// names of all users used to live: the worker starts all the same.
TEST_F(WorkerTest, AnotherUsersNamesDoNotStopTheWorker) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the attacker runs as uid 65534";
  // A /dev/shm of this test's own, so that the attacker plants nothing in the machine's.
  if (!PrivateMounts() || mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
    GTEST_SKIP() << "needs a mount namespace for a private /dev/shm";
  }
  const std::string name = NewName();
  const std::string mutexName = platform::ToUtf8(RunningMutexName(platform::ToWide(name)));
  const std::string fifo = "/dev/shm/ostrik-objects/mutex." + mutexName.substr(7);
  ChildProcess& attacker = NewChild();
  ChildOptions asOther;
  asOther.user = kOtherUser;
  asOther.lifetime = 60s;
  ASSERT_TRUE(attacker.Fork(
      [&] {
        mkdir("/dev/shm/ostrik-objects", 01777);
        mkfifo(fifo.c_str(), 0666);
        execl(PLATFORM_TEST_HELPER, PLATFORM_TEST_HELPER, "mutex-everyone", mutexName.c_str(),
              static_cast<char*>(nullptr));
        return 127;
      },
      asOther));
  // The helper prints "ready 0" once it holds the name, so the worker is started only after that.
  ASSERT_EQ(attacker.ReadLine(), "ready 0");

  const std::string log = dir / "squatted.log";
  ChildProcess& worker = Start({name, "0", log});
  EXPECT_TRUE(WaitFor([&] { return Initialized(log); })) << "the worker did not start";
  EXPECT_TRUE(worker.Running());
  EXPECT_TRUE(MutexExists(name));
}
#endif

}  // namespace

#endif
