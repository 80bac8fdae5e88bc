// gtest main, plus the child modes that the cross-process tests start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "platform/win32.h"

namespace busplat_test {

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

static std::wstring Wide(const char* s) {
  std::string n(s);
  return std::wstring(n.begin(), n.end());
}

Child StartChild(const std::string& mode, const std::string& arg) {
  Child c;
  c.Start({std::filesystem::read_symlink("/proc/self/exe").string(), "--child", mode, arg});
  return c;
}

std::vector<std::string> UnixSocketNames(const std::vector<std::string>& inodes) {
  std::vector<std::string> names;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    for (const std::string& wanted : inodes)
      if (inode == wanted && !path.empty()) names.push_back(path);
  }
  return names;
}

std::vector<std::string> SocketInodesOf(pid_t pid) {
  std::vector<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
          std::strncmp(target, "socket:[", 8) == 0)
        inodes.push_back(std::string(target + 8, std::strlen(target) - 9));
    }
    closedir(d);
  }
  return inodes;
}

// Grants INTERACTIVE write access the way the bus's server does.
static DWORD GrantInteractiveWrite(HANDLE h) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (DWORD e = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd))
    return e;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID interactive = nullptr;
  AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive);
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = 0x0012019E;
  ea.grfAccessMode = SET_ACCESS;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  ea.Trustee.ptstrName = (LPWSTR)interactive;
  PACL updated = nullptr;
  DWORD e = SetEntriesInAclW(1, &ea, dacl, &updated);
  if (!e) e = SetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, updated, nullptr);
  LocalFree(updated);
  LocalFree(sd);
  FreeSid(interactive);
  return e;
}

// "<uid>:<text>:<mailslot>": writes text to the mailslot as that user; prints the error (0 = written).
static int ChildWriteAs(const char* arg) {
  std::string a(arg);
  size_t first = a.find(':'), second = a.find(':', first + 1);
  if (!test_support::BecomeUser(static_cast<uid_t>(std::stoul(a.substr(0, first))))) return 3;
  std::string text = a.substr(first + 1, second - first - 1);
  HANDLE h = CreateFileW(Wide(a.substr(second + 1).c_str()).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  DWORD written = 0;
  DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError()
              : WriteFile(h, text.data(), (DWORD)text.size(), &written, nullptr) ? 0 : GetLastError();
  std::printf("%lu\n", (unsigned long)err);
  return 0;
}

// "<grant|nogrant>:<mailslot>": creates the mailslot, grants INTERACTIVE write when asked, says
// "ready", then prints every message up to "end", and the count of refused datagrams.
static int ChildGrantee(const char* arg) {
  std::string a(arg);
  size_t colon = a.find(':');
  HANDLE h = CreateMailslotW(Wide(a.substr(colon + 1).c_str()).c_str(), 0, 10000, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 4;
  if (a.substr(0, colon) == "grant" && GrantInteractiveWrite(h) != 0) return 5;
  std::printf("ready\n");
  std::fflush(stdout);
  for (int quiet = 0;;) {
    char buf[256];
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      if (GetLastError() == ERROR_SEM_TIMEOUT && ++quiet < 6) continue;  // a minute without messages
      break;
    }
    quiet = 0;
    std::string text(buf, n);
    if (text == "end") break;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
  ULONGLONG refused = 0, malformed = 0;
  GetMailslotDiscards(h, &refused, &malformed);
  std::printf("refused %llu\n", refused);
  std::fflush(stdout);
  return 0;
}

// "<grant|nogrant>:<mailslot>": plays the session of uid 65534 that starts a program as root, as
// sudo does (real user 65534, effective root). Starts the grantee (its child), then becomes
// 65534 through and through and writes "session" to its mailslot. Passes the grantee's lines on
// and says "sent" after its own write.
static int ChildSession(const char* arg) {
  if (setresuid(test_support::kOtherUser, 0, 0) != 0) return 3;
  Child c = StartChild("grantee", arg);
  if (!c.Started()) return 6;
  std::string line = c.ReadLine();
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (line != "ready") return 7;
  if (!test_support::BecomeUser(test_support::kOtherUser)) return 3;
  std::string a(arg);
  HANDLE w = CreateFileW(Wide(a.substr(a.find(':') + 1).c_str()).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  DWORD written = 0;
  // Refused, the write may fail once the reader has closed the connection: it tells nothing.
  if (w == INVALID_HANDLE_VALUE) return 8;
  WriteFile(w, "session", 7, &written, nullptr);
  std::printf("sent\n");
  std::fflush(stdout);
  while (!(line = c.ReadLine()).empty()) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  c.Wait(std::chrono::seconds(60));
  return 0;
}

// "<mailslot>": plays a subreaper that adopts a reader whose parent has ended, then becomes uid
// 65534. Its child starts the grantee (which grants INTERACTIVE write) and ends at once, so the
// grantee is re-parented to this process; this one then writes "adopter" as 65534. Passes the
// grantee's lines on and says "sent" after its own write.
static int ChildAdopter(const char* arg) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 9;
  int lines[2];
  if (pipe(lines) != 0) return 9;
  pid_t starter = fork();
  if (starter < 0) return 9;
  if (starter == 0) {
    dup2(lines[1], STDOUT_FILENO);
    close(lines[0]);
    close(lines[1]);
    std::vector<std::string> args = {std::filesystem::read_symlink("/proc/self/exe").string(), "--child", "grantee",
                                     std::string("grant:") + arg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t grantee = fork();
    if (grantee == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    _exit(grantee > 0 ? 0 : 1);  // the grantee's parent ends: it is ours now
  }
  close(lines[1]);
  int status = 0;
  if (waitpid(starter, &status, 0) != starter || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 9;
  FILE* in = fdopen(lines[0], "r");
  char line[512];
  auto next = [&]() -> std::string {
    if (!std::fgets(line, sizeof line, in)) return "";
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  std::string first = next();
  std::printf("%s\n", first.c_str());
  std::fflush(stdout);
  if (first != "ready") return 7;
  if (!test_support::BecomeUser(test_support::kOtherUser)) return 3;
  HANDLE w = CreateFileW(Wide(arg).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD written = 0;
  if (w == INVALID_HANDLE_VALUE) return 8;
  WriteFile(w, "adopter", 7, &written, nullptr);
  std::printf("sent\n");
  std::fflush(stdout);
  for (std::string text = next(); !text.empty(); text = next()) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
  while (wait(nullptr) > 0) {
  }
  return 0;
}

// Prints the system process's creation time.
static int ChildBootTime() {
  ULONG needed = 0;
  NtQuerySystemInformation((SYSTEM_INFORMATION_CLASS)57, nullptr, 0, &needed);
  // Processes and threads that start between two calls can outgrow any margin: ask again with
  // the size that was told.
  std::string buf;
  NTSTATUS status = STATUS_INFO_LENGTH_MISMATCH;
  for (int attempt = 0; attempt < 20 && status == STATUS_INFO_LENGTH_MISMATCH; ++attempt) {
    buf.assign(needed + 16384, '\0');
    ULONG got = 0;
    status = NtQuerySystemInformation((SYSTEM_INFORMATION_CLASS)57, buf.data(), (ULONG)buf.size(), &got);
    if (status == STATUS_INFO_LENGTH_MISMATCH) needed = got > needed ? got : needed * 2;
  }
  if (status != 0) return 1;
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

// Creates the mailslot and reads numbered messages until "end" (or 30 s without any); prints
// how many came and whether each was the one after the last.
static int ChildCollect(const char* name) {
  HANDLE h = CreateMailslotW(Wide(name).c_str(), 0, 30000, nullptr);
  std::printf("%lu\n", h == INVALID_HANDLE_VALUE ? (unsigned long)GetLastError() : 0ul);
  std::fflush(stdout);
  if (h == INVALID_HANDLE_VALUE) return 1;
  long count = 0;
  bool inOrder = true;
  for (;;) {
    char buffer[64];
    DWORD got = 0;
    if (!ReadFile(h, buffer, sizeof buffer - 1, &got, nullptr)) {
      std::printf("%ld %s\n", count, "timeout");
      return 1;
    }
    buffer[got] = '\0';
    if (std::strcmp(buffer, "end") == 0) break;
    if (std::atol(buffer) != count) inOrder = false;
    ++count;
  }
  std::printf("%ld %s\n", count, inOrder ? "in order" : "out of order");
  return 0;
}

// Writes "<count>|<how>|<name>": count numbered messages and "end", prints "written", and ends
// by returning from main ("return") or through ExitProcess ("exit").
static int ChildWrite(const char* arg) {
  std::string a(arg);
  size_t bar1 = a.find('|'), bar2 = a.find('|', bar1 + 1);
  const long count = std::atol(a.substr(0, bar1).c_str());
  const std::string how = a.substr(bar1 + 1, bar2 - bar1 - 1);
  HANDLE w = CreateFileW(Wide(a.substr(bar2 + 1).c_str()).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (w == INVALID_HANDLE_VALUE) return 1;
  for (long i = 0; i <= count; ++i) {
    std::string text = i < count ? std::to_string(i) : "end";
    DWORD written = 0;
    if (!WriteFile(w, text.data(), (DWORD)text.size(), &written, nullptr)) {
      std::printf("failed %lu\n", (unsigned long)GetLastError());
      return 1;
    }
  }
  CloseHandle(w);
  std::printf("written\n");
  std::fflush(stdout);
  if (how == "exit") ExitProcess(0);
  return 0;
}

// Opens the mailslot for writing as the given user id and reports the error (0 = opened).
static int ChildOpenAs(const char* arg) {
  std::string a(arg);
  size_t colon = a.find(':');
  uid_t uid = static_cast<uid_t>(std::stoul(a.substr(0, colon)));
  if (!test_support::BecomeUser(uid)) return 3;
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
    if (mode == "collect") return busplat_test::ChildCollect(arg);
    if (mode == "write") return busplat_test::ChildWrite(arg);
    if (mode == "openas") return busplat_test::ChildOpenAs(arg);
    if (mode == "writeas") return busplat_test::ChildWriteAs(arg);
    if (mode == "grantee") return busplat_test::ChildGrantee(arg);
    if (mode == "session") return busplat_test::ChildSession(arg);
    if (mode == "adopter") return busplat_test::ChildAdopter(arg);
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
