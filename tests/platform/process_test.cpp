/*
 * Exercises the process and module calls of the win32 layer. These cover creating a process from a
 * command line, waiting on it, terminating it, reading its exit code, opening an existing process
 * by pid, and looking up module handles, file names and exports. Child processes run the test
 * helper, which either exits with a given code or sleeps until killed. platform_test::Start
 * launches the helper for the tests that need its pid, and those tests read its ready line before
 * acting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/text.h"
#include "platform/win32.h"
#include "test_util.h"

namespace {

// Quotes the helper path so the command line still splits correctly if the path holds spaces, then
// appends the mode and its arguments.
std::wstring HelperCommand(const char* args) {
  return L"\"" + platform::ToWide(PLATFORM_TEST_HELPER) + L"\" " + platform::ToWide(args);
}

}  // namespace

TEST(Processes, CreateProcessWaitAndExitCode) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = HelperCommand("exit 7");
  // CreateProcessW needs a writable command-line buffer, hence data() on a non-const string.
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_NE(0u, pi.dwProcessId);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 10000));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(7u, code);
  EXPECT_EQ(pi.dwProcessId, GetProcessId(pi.hProcess));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  // A program path that does not exist makes the call fail with ERROR_FILE_NOT_FOUND.
  std::wstring missing = L"/no/such/program arg";
  EXPECT_FALSE(CreateProcessW(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(Processes, TerminateGivesTheExitCode) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = HelperCommand("sleep");
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  // The 50 ms wait times out because the sleep helper never exits on its own.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(pi.hProcess, 50));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  // While the process runs, its exit code reads as STILL_ACTIVE.
  EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), code);
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 99));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 10000));
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(99u, code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST(Processes, OpenProcessWatchesAProcessThatExits) {
  platform_test::Child child = platform_test::Start({PLATFORM_TEST_HELPER, "sleep"});
  // Waiting for the ready line makes sure the helper is running before its pid is opened.
  ASSERT_EQ("ready", child.ReadLine());
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid()));
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 0));
  // Mixed with an event, the process's end still wakes the wait.
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {e, h};
  // Neither the unsignalled event nor the live process ends the wait, so it times out after 20 ms.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, both, FALSE, 20));
  kill(child.pid(), SIGKILL);
  // Index 1 means the process handle, second in the array, ended the wait.
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, both, FALSE, 10000));
  // Reaps the child; the handle opened earlier still reports signalled afterwards.
  child.Wait(std::chrono::seconds(60));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 0));
  CloseHandle(e);
  CloseHandle(h);
}

TEST(Processes, OpenProcessErrors) {
  // Pid 0 and the largest DWORD are both refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(nullptr, OpenProcess(SYNCHRONIZE, FALSE, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(nullptr, OpenProcess(SYNCHRONIZE, FALSE, 4294967295u));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // A pid that is free: a child that has been reaped.
  platform_test::Child gone = platform_test::Start({PLATFORM_TEST_HELPER, "exit", "0"});
  pid_t pid = gone.pid();
  gone.Wait(std::chrono::seconds(60));
  // A reaped pid is refused with the same error as an out-of-range one.
  EXPECT_EQ(nullptr, OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  if (geteuid() != 0) {
    // init belongs to root: watching is allowed, terminating is not.
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, 1);
    EXPECT_NE(nullptr, h);
    CloseHandle(h);
    EXPECT_EQ(nullptr, OpenProcess(PROCESS_TERMINATE, FALSE, 1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  }
  // Opening the current process succeeds, and the handle stays unsignalled because the process is
  // still running.
  HANDLE self = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(nullptr, self);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(self, 0));
  CloseHandle(self);
}

TEST(Modules, HandlesNamesAndLookups) {
  // A null name gives the handle of the running executable.
  HMODULE exe = GetModuleHandleW(nullptr);
  EXPECT_NE(nullptr, exe);
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(exe, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_NE(std::wstring::npos, std::wstring(path, n).find(L"platform_tests"));
  wchar_t small[4];
  // A buffer of 4 receives three characters and a terminator. The call returns the buffer size and
  // sets ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(4u, GetModuleFileNameW(nullptr, small, 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(L'\0', small[3]);
  // The module name is given in uppercase and is still found.
  HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL");
  ASSERT_NE(nullptr, ntdll);
  using RtlGetVersionFn = NTSTATUS(WINAPI*)(PRTL_OSVERSIONINFOW);
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  ASSERT_NE(nullptr, fn);
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = 284;  // Windows' size of the record
  EXPECT_EQ(STATUS_SUCCESS, fn(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)));
  EXPECT_GT(info.dwMajorVersion, 2u);
  // Lookups of an unknown export, and of a module this process has not loaded, return null.
  EXPECT_EQ(nullptr, GetProcAddress(ntdll, "NoSuchFunction"));
  EXPECT_EQ(nullptr, GetModuleHandleW(L"user32.dll"));
}
