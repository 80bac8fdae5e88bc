// gtest main, plus the child modes that the cross-process tests start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32.h"
#include "tests/platform_bus/child.h"

namespace busplat_test {

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

static std::wstring Wide(const char* s) {
  std::string n(s);
  return std::wstring(n.begin(), n.end());
}

Child StartChild(const std::string& mode, const std::string& arg) {
  Child c;
  int fds[2];
  if (pipe(fds) != 0) return c;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/proc/self/exe", "platform_bus_tests", "--child", mode.c_str(), arg.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(fds[1]);
  c.pid = pid;
  c.out = fds[0];
  return c;
}

std::string ReadLine(const Child& c) {
  std::string line;
  char ch;
  while (read(c.out, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

int WaitChild(Child& c) {
  int status = 0;
  if (c.pid <= 0 || waitpid(c.pid, &status, 0) != c.pid) return -1;
  close(c.out);
  c.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Prints the system process's creation time.
static int ChildBootTime() {
  ULONG needed = 0;
  NtQuerySystemInformation((SYSTEM_INFORMATION_CLASS)57, nullptr, 0, &needed);
  std::string buf(needed + 4096, '\0');
  if (NtQuerySystemInformation((SYSTEM_INFORMATION_CLASS)57, buf.data(), (ULONG)buf.size(), &needed) != 0) return 1;
  auto* p = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(buf.data());
  for (;;) {
    if ((uintptr_t)p->UniqueProcessId == 4) {
      std::printf("%lld\n", (long long)p->CreateTime.QuadPart);
      return 0;
    }
    if (!p->NextEntryOffset) return 1;
    p = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(reinterpret_cast<char*>(p) + p->NextEntryOffset);
  }
}

// Creates the mailslot, reports the outcome, and for "hold" keeps it until killed.
static int ChildMailslot(bool hold, const char* name) {
  HANDLE h = CreateMailslotW(Wide(name).c_str(), 0, 0, nullptr);
  std::printf("%lu\n", h == INVALID_HANDLE_VALUE ? (unsigned long)GetLastError() : 0ul);
  std::fflush(stdout);
  if (hold && h != INVALID_HANDLE_VALUE) {
    for (;;) pause();
  }
  return 0;
}

// Opens the mailslot for writing as the given user id and reports the error (0 = opened).
static int ChildOpenAs(const char* arg) {
  std::string a(arg);
  size_t colon = a.find(':');
  uid_t uid = static_cast<uid_t>(std::stoul(a.substr(0, colon)));
  if (setgid(uid) != 0 || setuid(uid) != 0) return 3;
  HANDLE h = CreateFileW(Wide(a.substr(colon + 1).c_str()).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  std::printf("%lu\n", h == INVALID_HANDLE_VALUE ? (unsigned long)GetLastError() : 0ul);
  return 0;
}

}  // namespace busplat_test

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    std::string mode = argv[2];
    const char* arg = argc >= 4 ? argv[3] : "";
    if (mode == "boottime") return busplat_test::ChildBootTime();
    if (mode == "create") return busplat_test::ChildMailslot(false, arg);
    if (mode == "hold") return busplat_test::ChildMailslot(true, arg);
    if (mode == "openas") return busplat_test::ChildOpenAs(arg);
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
