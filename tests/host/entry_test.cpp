#include <gtest/gtest.h>

#include "host/entry.h"
#include "platform/win32.h"

namespace {

TEST(CommandLine, ParentIdAndVerbosityConversions) {
  struct Case {
    const wchar_t* text;
    DWORD parentId;
    int verbosity;
  };
  // Leading blanks and one sign are accepted, and parsing stops at the first non-digit. Text with
  // no digit right after the optional sign gives 0. A parent id outside the 32-bit signed range
  // gives 0, and negatives inside it wrap ("-1" gives 4294967295). Verbosity instead clamps to
  // INT_MIN or INT_MAX.
  const Case cases[] = {
      {L"1234", 1234, 1234},
      {L"  \t 42", 42, 42},
      {L"+7", 7, 7},
      {L"-1", 4294967295u, -1},
      {L"-2147483648", 2147483648u, -2147483647 - 1},
      {L"2147483647", 2147483647u, 2147483647},
      {L"2147483648", 0, 2147483647},
      {L"-2147483649", 0, -2147483647 - 1},
      {L"99999999999999999999999", 0, 2147483647},
      {L"-99999999999999999999999", 0, -2147483647 - 1},
      {L"12abc", 12, 12},
      {L"3 4", 3, 3},
      {L"abc", 0, 0},
      {L"", 0, 0},
      {L"-", 0, 0},
      {L"+-3", 0, 0},
      {L" - 3", 0, 0},
      {L"0x10", 0, 0},
      {L"007", 7, 7},
      {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    // The narrow copy is only for the failure message; it keeps one char per wide character, which
    // is enough for these ASCII cases.
    const std::wstring shown = c.text ? c.text : L"(null)";
    EXPECT_EQ(ParseParentProcessId(c.text), c.parentId) << std::string(shown.begin(), shown.end());
    EXPECT_EQ(ParseVerbosity(c.text), c.verbosity) << std::string(shown.begin(), shown.end());
  }
}

TEST(CommandLine, SplitsLikeCommandLineToArgv) {
  struct Case {
    const wchar_t* tail;
    std::vector<std::wstring> args;
  };
  const Case cases[] = {
      {L"host 123", {L"host", L"123"}},
      {L"host 123 \"C:\\log dir\\w.log\" 3 extra", {L"host", L"123", L"C:\\log dir\\w.log", L"3", L"extra"}},
      {L"host   123  ", {L"host", L"123"}},
      {L"\"my host\" 5", {L"my host", L"5"}},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> args;
    ASSERT_TRUE(SplitCommandLine(c.tail, args));
    EXPECT_EQ(args, c.args);
  }
  // An empty tail never yields the two arguments the worker needs.
  std::vector<std::wstring> args;
  // Either failing or yielding fewer than two arguments is accepted.
  EXPECT_TRUE(!SplitCommandLine(L"", args) || args.size() < 2);
  EXPECT_TRUE(!SplitCommandLine(nullptr, args) || args.size() < 2);
}

TEST(RunningMutex, NameAndEveryoneDescriptor) {
  EXPECT_EQ(RunningMutexName(L"Host_1"), L"Global\\Ostrik.Mutex.Running.{42169FAC-4F73-4069-B937-76A20C3B05FB}.Host_1");

  EveryoneSecurityAttributes record;
  // A result of 0 means success.
  ASSERT_EQ(MakeEveryoneSecurityAttributes(&record), 0u);
  EXPECT_NE(record.everyoneSid, nullptr);
  EXPECT_NE(record.dacl, nullptr);
  EXPECT_NE(record.descriptor, nullptr);
  EXPECT_EQ(record.attributes.nLength, sizeof(SECURITY_ATTRIBUTES));
  EXPECT_EQ(record.attributes.lpSecurityDescriptor, record.descriptor);
  EXPECT_EQ(record.attributes.bInheritHandle, FALSE);
  // Release sets all three pointers back to null, as checked below.
  ReleaseEveryoneSecurityAttributes(&record);
  EXPECT_EQ(record.everyoneSid, nullptr);
  EXPECT_EQ(record.dacl, nullptr);
  EXPECT_EQ(record.descriptor, nullptr);
}

TEST(RunningMutex, OnlyOneClaimPerHostEndpointName) {
  // The process id in the name keeps concurrent runs of this test apart.
  const std::wstring name = L"entry-test-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(ClaimRunningMutex(name));
  ASSERT_NE(RunningMutex, nullptr);
  HANDLE first = RunningMutex;
  // A second claim of the same name fails and leaves the first handle in RunningMutex.
  EXPECT_FALSE(ClaimRunningMutex(name));
  EXPECT_EQ(RunningMutex, first);
  HANDLE seen = OpenMutexW(SYNCHRONIZE, FALSE, RunningMutexName(name).c_str());
  EXPECT_NE(seen, nullptr);
  if (seen) CloseHandle(seen);
  ReleaseRunningMutex();
  EXPECT_EQ(RunningMutex, nullptr);
  // Once the only handle is released, the named mutex no longer exists, so it can be claimed
  // again.
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, RunningMutexName(name).c_str()), nullptr);
  ASSERT_TRUE(ClaimRunningMutex(name));
  ReleaseRunningMutex();
}

TEST(RunningMutex, CreatingLosesToAMutexThatAppearedMeanwhile) {
  const std::wstring name = L"entry-race-" + std::to_wstring(GetCurrentProcessId());
  // RunningMutexExists only looks. CreateRunningMutex must still fail when another creator appears
  // between the check and the create, and RunningMutex stays null.
  EXPECT_FALSE(RunningMutexExists(name));
  // Another worker creates it after this one found no mutex.
  HANDLE other = CreateMutexW(nullptr, FALSE, RunningMutexName(name).c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(CreateRunningMutex(name));
  EXPECT_EQ(RunningMutex, nullptr);
  CloseHandle(other);
  // Closing the other creator's handle, the last one, removes the named mutex.
  EXPECT_FALSE(RunningMutexExists(name));
}

}  // namespace

#include "test_util.h"
#include "tests/support/child_process.h"

namespace {

TEST(ParentWatch, FollowsTheProcessItOpenedAtStart) {
  test_support::ChildProcess child;
  test_support::ChildOptions silent;
  silent.captureOutput = false;
  ASSERT_TRUE(child.Start({test_util::SelfPath(), "--wait-forever"}, silent));
  const ParentWatch watch(static_cast<DWORD>(child.pid()));
  EXPECT_TRUE(watch.IsWatching());
  EXPECT_FALSE(watch.ParentGone());
  child.Kill();
  // ParentGone turns true once the process that was opened at construction ends.
  EXPECT_TRUE(watch.ParentGone());

  // Ids of 4 or less are never watched; an id that names no process is gone at once.
  for (DWORD id : {0u, 1u, 4u}) {
    const ParentWatch off(id);
    EXPECT_FALSE(off.IsWatching());
    EXPECT_FALSE(off.ParentGone());
  }
  // This id names no process, so the watch is active but reports the parent gone at once.
  const ParentWatch missing(4294967295u);
  EXPECT_TRUE(missing.IsWatching());
  EXPECT_TRUE(missing.ParentGone());
}

}  // namespace
