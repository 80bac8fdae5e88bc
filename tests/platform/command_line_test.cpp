/*
 * Checks the command-line splitting of the platform layer against the Windows rules:
 * CommandLineToArgvW on a table of lines, an empty line, a null count pointer, round trips through
 * BuildCommandLine, and GetCommandLineW. Split is the one path into the splitter; it copies the
 * array into a vector and checks the null terminator and that LocalFree takes the array back. The
 * WinMain tests start the PLATFORM_TEST_WINMAIN child and search its output for one line per
 * argument.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/internal/process.h"
#include "platform/text.h"
#include "platform/win32.h"
#include "test_util.h"

namespace {

// An empty vector means CommandLineToArgvW failed. The array must end with a null entry after argc
// items, and LocalFree returns nullptr on success, so both are checked before the copies are
// returned.
std::vector<std::wstring> Split(const wchar_t* line) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line, &argc);
  std::vector<std::wstring> out;
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  EXPECT_EQ(nullptr, argv[argc]);
  EXPECT_EQ(nullptr, LocalFree(argv));
  return out;
}

}  // namespace

TEST(CommandLineToArgvW, SplitsByWindowsRules) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"prog a b", {L"prog", L"a", L"b"}},
      {L"prog  \t a\t\tb  ", {L"prog", L"a", L"b"}},
      {L"\"C:\\Program Files\\x.exe\" arg", {L"C:\\Program Files\\x.exe", L"arg"}},
      {L"C:\\dir\\\"x y\" z", {L"C:\\dir\\\"x", L"y z"}},  // the first argument has no escapes
      {L"p \"a b\" c", {L"p", L"a b", L"c"}},
      {L"p a\\\\b c\\", {L"p", L"a\\\\b", L"c\\"}},
      {L"p a\\\"b", {L"p", L"a\"b"}},
      {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},
      {L"p \"\" x", {L"p", L"", L"x"}},
      {L"p \"a\"\"b\"", {L"p", L"a\"b"}},
      {L"p \"\"\"\"", {L"p", L"\""}},
      {L"p \"a b", {L"p", L"a b"}},
      {L"p a\"b c\"d e", {L"p", L"ab cd", L"e"}},
      {L"\"prog\"x y", {L"prog", L"x", L"y"}},
      {L"name 1234", {L"name", L"1234"}},
      {L"OnlyOne", {L"OnlyOne"}},
  };
  // Each failure prints the input line in UTF-8 so the failing case can be found.
  for (const Case& c : cases) EXPECT_EQ(c.args, Split(c.line)) << platform::ToUtf8(c.line);
}

TEST(CommandLineToArgvW, EmptyLineGivesTheProgramPath) {
  // An empty line still yields one argument, the module path that GetModuleFileNameW reports.
  std::vector<std::wstring> args = Split(L"");
  ASSERT_EQ(1u, args.size());
  wchar_t path[MAX_PATH];
  ASSERT_NE(0u, GetModuleFileNameW(nullptr, path, MAX_PATH));
  EXPECT_EQ(std::wstring(path), args[0]);
  int argc = 0;
  // With a null count pointer the call is expected to return nullptr.
  EXPECT_EQ(nullptr, CommandLineToArgvW(L"x", nullptr));
  EXPECT_EQ(0, argc);
}

TEST(CommandLineToArgvW, RebuiltCommandLineSplitsBackExactly) {
  // Covers empty strings, embedded quotes, trailing backslashes that must be doubled before a
  // closing quote, leading double backslashes and a character outside the Basic Multilingual
  // Plane, all of which BuildCommandLine must quote so Split returns them unchanged.
  std::vector<std::wstring> argv = {
      L"/usr/bin/my prog", L"plain", L"", L"two words", L"tab\there", L"quote\"inside", L"trailing\\",
      L"trailing space\\", L"\\\\server\\share\\", L"\\\"", L"\"\"", L"a\\\\\"b", L"\u00e9\U0001F600", L"-1",
      L"\\\\.\\mailslot\\Vessik\\x"};
  std::wstring line = platform::posix::BuildCommandLine(argv);
  EXPECT_EQ(argv, Split(line.c_str())) << platform::ToUtf8(line);
}

TEST(CommandLineToArgvW, WinMainGetsTheWindowsTail) {
  // The child is expected to print each full argv entry as F<i>:<arg> and each tail entry as
  // T<i-1>:<arg>, one per line, and to exit with status 1.
  std::vector<std::string> args = {PLATFORM_TEST_WINMAIN, "Host Name", "1234", "/tmp/log dir/a.log", "q\"uote", "\\x\\"};
  platform_test::Child c = platform_test::Start(args);
  ASSERT_GT(c.pid(), 0);
  std::string out = c.ReadAll();
  const std::optional<int> waited = c.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(waited);
  const int status = *waited;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
  // The full command line splits back into argv; the tail into argv[1..].
  for (size_t i = 0; i < args.size(); ++i)
    EXPECT_NE(std::string::npos, out.find("F" + std::to_string(i) + ":" + args[i] + "\n")) << out;
  for (size_t i = 1; i < args.size(); ++i)
    EXPECT_NE(std::string::npos, out.find("T" + std::to_string(i - 1) + ":" + args[i] + "\n")) << out;
  // The tail must quote "Host Name" because of its space and leave 1234 bare.
  EXPECT_NE(std::string::npos, out.find("tail:\"Host Name\" 1234 ")) << out;
}

TEST(CommandLineToArgvW, WinMainWithoutArguments) {
  platform_test::Child c = platform_test::Start({PLATFORM_TEST_WINMAIN});
  std::string out = c.ReadAll();
  c.Wait(std::chrono::seconds(60));
  // Without arguments the tail is empty and no T lines appear.
  EXPECT_NE(std::string::npos, out.find("tail:\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("T0:")) << out;
}

TEST(GetCommandLineW, MatchesArgv) {
  std::vector<std::wstring> args = Split(GetCommandLineW());
  ASSERT_GE(args.size(), 1u);
  // argv[0] of this test binary is expected to contain platform_tests.
  EXPECT_NE(std::wstring::npos, args[0].find(L"platform_tests"));
}
