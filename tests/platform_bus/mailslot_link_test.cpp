// The mailslots live in their own platform library. A program that links it reaches a mailslot
// through CreateFileW even when it calls no mailslot function (a pure sender); one that links
// the core platform alone does not carry the mailslot code at all.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "platform/text.h"
#include "platform/win32.h"

extern char** environ;

namespace {

int RunProbe(const char* program, const std::wstring& mailslot) {
  const std::string name = platform::ToUtf8(mailslot);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(name.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(MailslotLink, SenderThatCallsNoMailslotFunctionReachesTheMailslot) {
  const std::wstring name = platform::Format(L"\\\\.\\mailslot\\ostrik_link_test_%u", GetCurrentProcessId());
  HANDLE server = CreateMailslotW(name.c_str(), 0, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, server) << GetLastError();

  EXPECT_EQ(0, RunProbe(MAILSLOT_CLIENT_PROBE_BUS, name));
  char buffer[16] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &read, nullptr)) << GetLastError();
  EXPECT_EQ("probe", std::string(buffer, read));

  // Without the mailslot code the name is an unknown device.
  EXPECT_EQ(static_cast<int>(ERROR_FILE_NOT_FOUND), RunProbe(MAILSLOT_CLIENT_PROBE_CORE, name));
  DWORD next = 0, count = 0;
  ASSERT_TRUE(GetMailslotInfo(server, nullptr, &next, &count, nullptr));
  EXPECT_EQ(0u, count);
  CloseHandle(server);
}

}  // namespace
