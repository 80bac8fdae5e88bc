// The mailslots live in their own platform library. A program that links it reaches a mailslot
// through CreateFileW even when it calls no mailslot function (a pure sender); one that links
// the core platform alone does not carry the mailslot code at all.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/text.h"
#include "platform/win32.h"
#include "tests/support/child_process.h"

namespace {

// The probe's exit code; -1 when it did not end by itself.
int RunProbe(const char* program, const std::wstring& mailslot) {
  return test_support::RunProgram({program, platform::ToUtf8(mailslot)}, std::chrono::seconds(60)).exitCode();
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
