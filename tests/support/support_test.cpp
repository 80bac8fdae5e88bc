// The helpers every process-level test leans on: a helper that reports success for what did
// not happen would let those tests pass without looking.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/wait_until.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace {

TEST(WaitUntil, TrueOnceThePredicateHolds) {
  int calls = 0;
  // The predicate ends the wait on its third call, so it must have been asked exactly three times.
  EXPECT_TRUE(WaitUntil([&] { return ++calls == 3; }, 60s, 1ms));
  EXPECT_EQ(calls, 3);
}

TEST(WaitUntil, FalseWhenItNeverHoldsAndAskedOnceMoreAtTheDeadline) {
  using Clock = std::chrono::steady_clock;
  int calls = 0;
  Clock::time_point last;
  // This deadline is taken before WaitUntil takes its own, so a last call at or after it proves
  // that the predicate was asked once more at the end.
  const Clock::time_point deadline = Clock::now() + 50ms;
  EXPECT_FALSE(WaitUntil(
      [&] {
        ++calls;
        last = Clock::now();
        return false;
      },
      50ms, 20ms));
  EXPECT_GE(calls, 2);
  EXPECT_GE(last, deadline);
}

TEST(ChildProcess, LinesAndExitCode) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"/bin/sh", "-c", "echo one; echo; printf two; exit 3"}));
  EXPECT_GT(child.pid(), 0);
  EXPECT_EQ(child.ReadLine(), "one");
  EXPECT_EQ(child.ReadLine(), "");
  EXPECT_EQ(child.ReadLine(), "two");  // the last line, without its newline
  // After the pipe has closed, ReadLine keeps returning empty strings.
  EXPECT_EQ(child.ReadLine(), "");
  const std::optional<int> status = child.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(ExitCode(status), 3);
  // Once the child has been reaped, the object reports no pid.
  EXPECT_EQ(child.pid(), -1);
  EXPECT_EQ(child.Wait(0ms), status) << "asked again after the end";
}

TEST(ChildProcess, EnvironmentWorkingFolderAndInput) {
  TempDir dir("support-test");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(WriteFile(dir / "in.txt", "fed\n"));
  ChildOptions options;
  // HOME is already set in this process, so this change replaces it instead of adding a second
  // entry.
  options.environment = {"OSTRIK_SUPPORT_PROBE=set", "HOME=/elsewhere"};
  options.workingDirectory = dir.path();
  options.input = dir / "in.txt";
  options.quietErrors = true;
  const RunResult run =
      RunProgram({"/bin/sh", "-c", "echo $OSTRIK_SUPPORT_PROBE $HOME; pwd; cat; echo hidden >&2; exit 0"}, 60s, options);
  EXPECT_EQ(run.exitCode(), 0);
  // pwd is compared with the canonical path, because the temporary folder may be reached through a
  // symbolic link.
  const std::string canonical = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(SplitLines(run.output), (std::vector<std::string>{"set /elsewhere", canonical, "fed"}));
}

TEST(ChildProcess, WaitGivesUpAtTheDeadlineAndKillReaps) {
  ChildProcess child;
  ChildOptions options;
  options.captureOutput = false;
  ASSERT_TRUE(child.Start({"/bin/sleep", "600"}, options));
  EXPECT_FALSE(child.Wait(50ms));
  EXPECT_TRUE(child.Running());
  // With no output captured, ReadLine only returns empty.
  EXPECT_EQ(child.ReadLine(10ms), "") << "no output captured";
  const int status = child.Kill();
  // Kill returns the raw wait status, so the signal is checked with the W macros.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.Wait(0ms), status);
}

TEST(ChildProcess, GoneWhenTheObjectGoes) {
  pid_t pid = -1;
  {
    ChildProcess child;
    ASSERT_TRUE(child.Start({"/bin/sleep", "600"}));
    pid = child.pid();
    ChildProcess moved = std::move(child);
    EXPECT_EQ(moved.pid(), pid);
    // The moved-from object no longer holds the child.
    EXPECT_EQ(child.pid(), -1);
  }
  // Killed and reaped: no such process, not even a zombie of ours.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, ForkedBodyAndUnexecutableProgram) {
  ChildProcess forked;
  ASSERT_TRUE(forked.Fork([] {
    std::printf("from the copy\n");
    std::fflush(stdout);  // _exit does not
    return 7;
  }));
  EXPECT_EQ(forked.ReadLine(), "from the copy");
  EXPECT_EQ(ExitCode(forked.Wait(60s)), 7);

  ChildProcess missing;
  ASSERT_TRUE(missing.Start({"/nonexistent/program"}));
  // A program that cannot be executed still starts. It then ends with 127 and prints nothing.
  EXPECT_EQ(ExitCode(missing.Wait(60s)), 127);
  EXPECT_EQ(missing.ReadAll(), "");
}

TEST(ChildProcess, RunKillsWhatOutlastsItsTime) {
  const RunResult run = RunProgram({"/bin/sh", "-c", "echo started; exec sleep 600"}, 300ms);
  // The sleep outlasts 300 ms, so there is no status and the exit code is -1, yet the line printed
  // before the kill is kept.
  EXPECT_FALSE(run.status);
  EXPECT_EQ(run.exitCode(), -1);
  EXPECT_EQ(run.output, "started\n");
}

TEST(ChildProcess, BecomesTheOtherUserOrSaysItCannot) {
  // Only root can switch users. Anyone else must get kNotBecomeUser from both the program and the
  // forked body.
  const bool root = geteuid() == 0;
  const std::string other = std::to_string(kOtherUser);
  ChildOptions options;
  options.user = kOtherUser;
  const RunResult program = RunProgram({"/bin/sh", "-c", "id -u; id -g; id -G"}, 60s, options);
  ChildProcess forked;
  ASSERT_TRUE(forked.Fork(
      [] {
        const bool noGroups = getgroups(0, nullptr) == 0;
        return getuid() == kOtherUser && geteuid() == kOtherUser && getgid() == kOtherUser && noGroups ? 0 : 1;
      },
      options));
  const int forkedCode = ExitCode(forked.Wait(60s));
  if (root) {
    EXPECT_EQ(program.exitCode(), 0);
    // Three lines equal to the other user's id show that uid and gid were both set and that root's
    // supplementary groups were dropped.
    EXPECT_EQ(SplitLines(program.output), (std::vector<std::string>{other, other, other})) << "root's groups dropped";
    EXPECT_EQ(forkedCode, 0);
  } else {
    EXPECT_EQ(program.exitCode(), kNotBecomeUser);
    EXPECT_EQ(program.output, "") << "the program never ran";
    EXPECT_EQ(forkedCode, kNotBecomeUser);
  }
}

TEST(ChildProcess, LifetimeEndsAChildNobodyStops) {
  ChildProcess child;
  ChildOptions options;
  options.lifetime = 1s;
  ASSERT_TRUE(child.Fork(
      [] {
        // pause never returns for good here, so only the SIGALRM that lifetime sends can end the
        // child.
        for (;;) pause();
        return 0;
      },
      options));
  const std::optional<int> status = child.Wait(60s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGALRM);
}

TEST(PrivateMounts, WhatAChildMountsStaysWithIt) {
  constexpr int kRefused = 10;
  TempDir dir("support-test");
  ASSERT_FALSE(dir.path().empty());
  const std::string point = dir / "point";
  ASSERT_TRUE(std::filesystem::create_directory(point));
  ChildProcess child;
  ASSERT_TRUE(child.Fork([&] {
    // kRefused keeps "no mount namespace here" apart from a failure inside the namespace.
    if (!PrivateMounts() || mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k") != 0) return kRefused;
    return WriteFile(point + "/inside", "x") && ReadFile(point + "/inside") == "x" ? 0 : 1;
  }));
  const int code = ExitCode(child.Wait(60s));
  if (code == kRefused) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(std::filesystem::exists(point + "/inside")) << "the mount was seen outside the child";
  std::ifstream mounts("/proc/self/mounts");
  const std::string all((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
  // The spaces around point match the whole mount-point field, so a longer path that starts the
  // same way does not count.
  EXPECT_EQ(all.find(" " + point + " "), std::string::npos);
}

TEST(TempDir, PrivateAndRemovedWithItsContent) {
  std::string path;
  {
    TempDir dir("support-test");
    path = dir.path();
    ASSERT_FALSE(path.empty());
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    std::filesystem::create_directories(dir / "a/b");
    ASSERT_TRUE(WriteFile(dir / "a/b/file", "x"));
    EXPECT_EQ(ReadFile(dir / "a/b/file"), "x");
    // The destructor must restore the owner's rights before it can remove the content.
    chmod(path.c_str(), 0);  // a test that took its own rights away
    TempDir other("support-test");
    // Two folders with the same tag still get different names.
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TempDir, OneFolderPerProcessAndTag) {
  const std::string& a = ProcessTempDir("support-a");
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(std::filesystem::is_directory(a));
  // A second call with the same tag returns the same folder.
  EXPECT_EQ(ProcessTempDir("support-a"), a);
  EXPECT_NE(ProcessTempDir("support-b"), a);
}

}  // namespace
