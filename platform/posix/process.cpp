// Processes (pidfd handles), the command line, modules.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/posix/internal/object.h"
#include "platform/posix/internal/path.h"
#include "platform/posix/internal/process.h"
#include "platform/text.h"

extern char** environ;
extern "C" char __executable_start;

using namespace platform::posix;

namespace {

// The pseudo handle that GetCurrentProcess returns. No object is ever inserted for it, so each
// function that takes a process handle tests for it before looking in the handle table.
constexpr uintptr_t kCurrentProcess = static_cast<uintptr_t>(-1);
constexpr DWORD kErrorModNotFound = 126;
constexpr DWORD kErrorProcNotFound = 127;
constexpr DWORD kErrorEnvvarNotFound = 203;

// Calls the syscall directly with flags 0. It returns a descriptor, or -1 with errno set. Both
// callers then set FD_CLOEXEC themselves.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A handle-table object around a pidfd. Waits watch the pidfd, which becomes readable when the
// process ends. child_ marks processes this layer spawned, and only those are ever reaped with
// waitid.
class ProcessObject : public Object {
 public:
  ProcessObject(pid_t pid, int pidfd, bool child, DWORD access) : pid_(pid), pidfd_(pidfd), child_(child), access_(access) {}
  // CreateProcessW hands out two handles to one shared object, so this runs only when the last
  // owner lets go.
  ~ProcessObject() override {
    if (child_ && !reaped_) {
      // Reap it when it has ended so no zombie stays; a running child is left to run.
      siginfo_t info{};
      waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
    }
    // The pidfd is closed only after the waitid above, because that waitid needs it.
    close(pidfd_);
  }
  bool Waitable() const override { return true; }
  int WaitFd() const override { return pidfd_; }
  // const_cast because Ended caches its result and may reap the child, even when it is only asked
  // whether the process is signaled.
  bool SignaledLocked(DWORD) const override { return const_cast<ProcessObject*>(this)->Ended(); }

  // Has the process ended? Reaps a child of ours and keeps its exit code.
  bool Ended() {
    // Everything below runs under lock_, so two callers cannot both reap the child or both compute
    // the exit code.
    std::lock_guard<std::mutex> lk(lock_);
    if (ended_) return true;
    // A zero timeout makes this a non-blocking check: the pidfd reports POLLIN or POLLHUP once the
    // process has ended.
    struct pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return false;
    // The result is latched, so later calls skip the poll, and reaping plus exit-code work happen
    // exactly once.
    ended_ = true;
    if (child_) {
      siginfo_t info{};
      // This waitid blocks, but poll has already reported the end, so it returns at once. Setting
      // reaped_ keeps the destructor from waiting a second time.
      if (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) == 0) {
        reaped_ = true;
        // A code given to TerminateProcess wins over the kill status. Otherwise exit(3) gives 3,
        // and death by signal 9 gives 128 + 9 = 137.
        if (terminated_)
          exitCode_ = terminateCode_;
        else if (info.si_code == CLD_EXITED)
          exitCode_ = static_cast<DWORD>(info.si_status);
        else
          exitCode_ = 128u + static_cast<DWORD>(info.si_status);
      }
    } else if (terminated_) {
      // A process that is not our child cannot be waited for, so its code stays 0 unless we ended
      // it ourselves.
      exitCode_ = terminateCode_;
    }
    return true;
  }

  // Ended takes and releases lock_ before the lock here is taken; std::mutex is not recursive, so
  // the two must not nest.
  DWORD ExitCode() {
    if (!Ended()) return STILL_ACTIVE;
    std::lock_guard<std::mutex> lk(lock_);
    return exitCode_;
  }

  // Only handles opened with PROCESS_TERMINATE may do this; CreateProcessW handles have all
  // access.
  BOOL Terminate(UINT code) {
    if (!(access_ & PROCESS_TERMINATE)) return Fail(ERROR_ACCESS_DENIED);
    if (Ended()) return Fail(ERROR_ACCESS_DENIED);  // as Windows answers for a process that has ended
    {
      // The code is recorded before the signal is sent, so an Ended call that sees the death right
      // after the kill already reports the caller's code.
      std::lock_guard<std::mutex> lk(lock_);
      terminated_ = true;
      terminateCode_ = code;
    }
    // Signalling through the pidfd reaches exactly this process even if its pid has since been
    // reused.
    if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) return FailErrno();
    return TRUE;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  int pidfd_;
  bool child_;
  DWORD access_;
  std::mutex lock_;
  // All five state fields are read and written only under lock_.
  bool ended_ = false, reaped_ = false, terminated_ = false;
  DWORD exitCode_ = 0, terminateCode_ = 0;
};

// /proc/self/cmdline holds the arguments, each ended by a NUL. The trailing NUL moves at past the
// end, so no empty last argument appears. For example "a\0b c\0" gives ["a", "b c"], which becomes
// the line a "b c".
std::wstring ReadCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::wstring> argv;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    argv.push_back(platform::ToWide(all.substr(at, end - at)));
    at = end + 1;
  }
  return BuildCommandLine(argv);
}

// Maps module key, then function name, to a pointer. GetProcAddress and RegisterProcAddress both
// touch it only under lock.
struct ProcTable {
  std::mutex lock;
  std::map<std::string, std::map<std::string, FARPROC>> modules;
};

ProcTable& Procs() {
  // Made on the heap and never freed, so it stays usable during static destruction. A
  // function-local static runs this initializer once, even when threads race.
  static ProcTable* t = [] {
    auto* table = new ProcTable;
    table->modules["ntdll.dll"]["RtlGetVersion"] = reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&RtlGetVersion));
    table->modules["kernel32.dll"]["GetTickCount64"] = reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&GetTickCount64));
    return table;
  }();
  return *t;
}

// Pseudo module handles: the executable's image start, and one static per known system module.
char g_ntdll, g_kernel32;

// Lowercases ASCII letters only and appends ".dll" when there is no dot. So "KERNEL32" becomes
// "kernel32.dll", and "Foo.DLL" becomes "foo.dll".
std::string ModuleKey(LPCWSTR name) {
  std::string n = platform::ToUtf8(name);
  for (char& c : n) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (n.find('.') == std::string::npos) n += ".dll";
  return n;
}

}  // namespace

namespace platform::posix {

std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Each pass consumes one run of backslashes and the character after it; reaching the end of arg
  // breaks out.
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(backslashes, L'\\');
      out.push_back(arg[i]);
    }
  }
  out.push_back(L'"');
  return out;
}

// CommandLineToArgvW reads the program name up to the next quote and has no escapes there. So
// quotes are dropped, and the name is wrapped only when it is empty or holds a space or tab.
std::wstring QuoteProgramName(const std::wstring& name) {
  std::wstring n;
  for (wchar_t c : name)
    if (c != L'"') n.push_back(c);
  if (n.empty() || n.find_first_of(L" \t") != std::wstring::npos) return L"\"" + n + L"\"";
  return n;
}

std::wstring BuildCommandLine(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line.push_back(L' ');
    line += i == 0 ? QuoteProgramName(argv[i]) : QuoteArgument(argv[i]);
  }
  return line;
}

// Built once on first use and never freed, so the pointer GetCommandLineW hands out stays valid
// for the life of the process.
const std::wstring& ProcessCommandLine() {
  static const std::wstring* line = new std::wstring(ReadCommandLine());
  return *line;
}

// A later registration of the same name replaces the earlier one. GetProcAddress looks only under
// the keys "ntdll.dll" and "kernel32.dll".
void RegisterProcAddress(const char* module, const char* name, FARPROC proc) {
  ProcTable& t = Procs();
  std::lock_guard<std::mutex> lk(t.lock);
  t.modules[module][name] = proc;
}

namespace {

// Real and effective user (in that order, the second only when it differs), from /proc.
bool ReadProcessUids(pid_t pid, std::vector<unsigned>* uids) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  // "e" asks for close-on-exec, so no spawned child inherits this descriptor.
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    unsigned real = 0, effective = 0;
    // The Uid line has four numbers; only the first two, real and effective, are read. The blank
    // in the format also matches the tab after the colon.
    if (std::sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
      uids->push_back(real);
      if (effective != real) uids->push_back(effective);
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

StartupParent& StartupParentRecord() {
  static StartupParent parent;
  return parent;
}

// Before main and before any thread: whoever becomes our parent later (a subreaper, when the
// parent ends) is not the process that started us.
void RecordStartupParent() {
  // When the parent's status cannot be read, uids is left empty, and OpenProcess then reads the
  // live values instead.
  StartupParent& p = StartupParentRecord();
  p.pid = static_cast<int>(getppid());
  p.uids.clear();
  if (!ReadProcessUids(p.pid, &p.uids)) p.uids.clear();
}

// A forked child was started by the process that forked it.
__attribute__((constructor)) void RecordStartupParentAtLoad() {
  RecordStartupParent();
  // The child handler runs again in each forked child, where getppid now names the process that
  // forked it.
  pthread_atfork(nullptr, nullptr, RecordStartupParent);
}
}  // namespace

const StartupParent& GetStartupParent() { return StartupParentRecord(); }

// back() is the effective uid when it differs from the real one; otherwise it is the real one.
bool ProcessEffectiveUid(int pid, unsigned* uid) {
  std::vector<unsigned> uids;
  if (!ReadProcessUids(pid, &uids)) return false;
  *uid = uids.back();
  return true;
}

}  // namespace platform::posix

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }
HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(kCurrentProcess); }

void ExitProcess(UINT uExitCode) {
  // Like Windows, other threads do not get to run on; buffered C output is still written.
  std::fflush(nullptr);
  // _exit runs no atexit handlers or static destructors; the fflush above is the only cleanup
  // done.
  _exit(static_cast<int>(uExitCode));
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  // The current-process pseudo handle exits this process, so the call never returns in that case.
  if (reinterpret_cast<uintptr_t>(hProcess) == kCurrentProcess) ExitProcess(uExitCode);
  auto p = LookupHandleAs<ProcessObject>(hProcess);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  return p->Terminate(uExitCode);
}

HANDLE OpenProcess(DWORD access, BOOL, DWORD pid) {
  // pid 0 is refused, and a value above INT32_MAX cannot be a pid_t.
  if (pid == 0 || pid > static_cast<DWORD>(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = PidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) {
    // No such process (or a thread id, which Windows would not take either).
    SetLastError(errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER : ErrnoToWin32(errno));
    return nullptr;
  }
  // Close-on-exec keeps this pidfd out of processes spawned later.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Waiting and querying are open to everyone; acting on the process needs the right to signal it.
  DWORD mild = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_QUERY_INFORMATION | READ_CONTROL;
  // Signal 0 probes permission without delivering anything. Only EPERM refuses; opening our own
  // pid, or asking only for the mild rights, is never refused here.
  if ((access & ~mild) && static_cast<pid_t>(pid) != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 &&
      errno == EPERM) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // child is false, so this object never reaps the process, and its exit code stays 0 unless it is
  // terminated through this handle.
  auto process = std::make_shared<ProcessObject>(static_cast<pid_t>(pid), fd, false, access);
  // Its owner is its user; the process that started this one counts as it was then.
  const StartupParent& parent = GetStartupParent();
  unsigned uid = 0;
  bool known = false;
  if (static_cast<int>(pid) == parent.pid && !parent.uids.empty()) {
    uid = parent.uids.back();
    known = true;
  } else {
    known = ProcessEffectiveUid(static_cast<int>(pid), &uid);
  }
  // When the uid cannot be read, the object keeps whatever security it started with.
  if (known) process->AdoptSecurity(SecurityDescriptorModel{AccountSid(uid), false, {}});
  return InsertHandle(std::move(process));
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD code) {
  if (!code) return Fail(ERROR_INVALID_PARAMETER);
  // The current process is running by definition, so it always reports STILL_ACTIVE.
  if (reinterpret_cast<uintptr_t>(hProcess) == kCurrentProcess) {
    *code = STILL_ACTIVE;
    return TRUE;
  }
  auto p = LookupHandleAs<ProcessObject>(hProcess);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  *code = p->ExitCode();
  return TRUE;
}

DWORD GetProcessId(HANDLE hProcess) {
  if (reinterpret_cast<uintptr_t>(hProcess) == kCurrentProcess) return GetCurrentProcessId();
  auto p = LookupHandleAs<ProcessObject>(hProcess);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(p->pid());
}

BOOL CreateProcessW(LPCWSTR app, LPWSTR cmd, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL inherit, DWORD flags,
                    LPVOID env, LPCWSTR dir, LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
  // The security attributes are ignored. cmd is split by CommandLineToArgvW, so quoting follows
  // the same rules as the rest of the layer.
  if ((!app && !cmd) || !si || !pi) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> args;
  if (cmd && *cmd) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(cmd, &argc);
    if (!argv) return FALSE;
    for (int i = 0; i < argc; ++i) args.push_back(platform::ToUtf8(argv[i]));
    LocalFree(argv);
  }
  // app, when given, picks the executable, while argv still comes from cmd. Without app, the first
  // parsed argument names the program.
  std::string program = app ? ToNativePath(app) : (args.empty() ? std::string() : ToNativePath(platform::ToWide(args[0])));
  if (program.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  if (args.empty()) args.push_back(program);

  std::vector<char*> argvp;
  // argvp points into the strings held by args, so args must not change until the spawn is done.
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  std::vector<std::string> envs;
  std::vector<char*> envp;
  if (env) {
    // The block is a list of NUL-terminated strings, ended by an empty string. Without env the
    // child gets this process's environ.
    if (flags & CREATE_UNICODE_ENVIRONMENT) {
      for (const wchar_t* p = static_cast<const wchar_t*>(env); *p; p += wcslen(p) + 1) envs.push_back(platform::ToUtf8(p));
    } else {
      for (const char* p = static_cast<const char*>(env); *p; p += strlen(p) + 1) envs.emplace_back(p);
    }
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string cwd;
  if (dir) {
    cwd = ToNativePath(dir);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  // Standard handles are remapped only when both STARTF_USESTDHANDLES and inherit are set. A
  // handle that already is descriptor i needs no dup2.
  if ((si->dwFlags & STARTF_USESTDHANDLES) && inherit) {
    HANDLE std[3] = {si->hStdInput, si->hStdOutput, si->hStdError};
    for (int i = 0; i < 3; ++i) {
      int fd = std[i] ? NativeFd(std[i]) : -1;
      if (fd >= 0 && fd != i) posix_spawn_file_actions_adddup2(&actions, fd, i);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (flags & CREATE_NEW_PROCESS_GROUP) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Process group 0 makes the child the leader of a new group named after its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid;
  // PATH is searched only for a bare name with no slash.
  bool search = program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argvp.data(), env ? envp.data() : environ)
                  : posix_spawn(&pid, program.c_str(), &actions, &attr, argvp.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    SetLastError(rc == ENOENT ? ERROR_FILE_NOT_FOUND : rc == EACCES ? ERROR_ACCESS_DENIED : ErrnoToWin32(rc));
    return FALSE;
  }
  int fd = PidfdOpen(pid);
  if (fd < 0) {
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto process = std::make_shared<ProcessObject>(pid, fd, true, PROCESS_ALL_ACCESS);
  pi->hProcess = InsertHandle(process);
  // There is no separate thread object: hThread is a second handle to the same process object, and
  // the thread id equals the pid.
  pi->hThread = InsertHandle(process);
  pi->dwProcessId = static_cast<DWORD>(pid);
  pi->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

LPWSTR GetCommandLineW(void) { return const_cast<LPWSTR>(ProcessCommandLine().c_str()); }

LPWSTR* CommandLineToArgvW(LPCWSTR line, int* pNumArgs) {
  if (!pNumArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::wstring> args;
  // An empty or null line yields one argument, the executable path. When GetModuleFileNameW
  // truncates, it returns the buffer size, and that argument is then left empty.
  if (!line || !*line) {
    wchar_t path[4096];
    DWORD n = GetModuleFileNameW(nullptr, path, 4096);
    args.emplace_back(path, n < 4096 ? n : 0);
  } else {
    const wchar_t* s = line;
    // The program name: up to the closing quote, or the first blank; backslashes are plain.
    std::wstring first;
    if (*s == L'"') {
      ++s;
      while (*s && *s != L'"') first.push_back(*s++);
      if (*s == L'"') ++s;
    } else {
      while (*s && *s != L' ' && *s != L'\t') first.push_back(*s++);
    }
    args.push_back(first);
    while (*s == L' ' || *s == L'\t') ++s;
    // The rest: 2n backslashes + quote -> n backslashes and a quote that toggles quoting;
    // 2n+1 -> n backslashes and a literal quote; a run of quotes gives one literal quote per
    // three, and the remainder (counting an open quote) decides whether quoting goes on.
    if (*s) {
      std::wstring cur;
      // qcount is 0 outside quotes and 1 inside them, and it counts quotes that come in a row.
      int qcount = 0;
      size_t bcount = 0;
      // have tells whether an argument is pending. Blanks at the end of the line clear it, so they
      // add no empty argument.
      bool have = true;
      while (*s) {
        // Blanks end an argument only outside quotes; inside quotes they fall through to the
        // plain-character branch.
        if ((*s == L' ' || *s == L'\t') && qcount == 0) {
          args.push_back(cur);
          cur.clear();
          bcount = 0;
          while (*s == L' ' || *s == L'\t') ++s;
          have = *s != 0;
          continue;
        }
        if (*s == L'\\') {
          cur.push_back(*s++);
          ++bcount;
        } else if (*s == L'"') {
          if ((bcount & 1) == 0) {
            cur.erase(cur.size() - bcount / 2);
            ++qcount;
          } else {
            // For 2n+1 of them, n+1 are erased and a literal quote is added. So c\"d becomes c"d.
            cur.erase(cur.size() - bcount / 2 - 1);
            cur.push_back(L'"');
          }
          ++s;
          bcount = 0;
          while (*s == L'"') {
            // Inside quotes, every third quote in a run emits one literal quote. Thus """ gives a
            // single " and leaves quoting closed.
            if (++qcount == 3) {
              cur.push_back(L'"');
              qcount = 0;
            }
            ++s;
          }
          // A count of 2 means the opening quote was closed, so quoting ends.
          if (qcount == 2) qcount = 0;
        } else {
          cur.push_back(*s++);
          bcount = 0;
        }
      }
      if (have) args.push_back(cur);
    }
  }
  // One block: the pointer array, then the strings.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (auto& a : args) bytes += (a.size() + 1) * sizeof(wchar_t);
  // One LocalAlloc holds the null-ended pointer array followed by the strings, so a single
  // LocalFree releases everything.
  LPWSTR* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  wchar_t* text = reinterpret_cast<wchar_t*>(block + args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) {
    block[i] = text;
    std::copy(args[i].begin(), args[i].end(), text);
    text += args[i].size();
    *text++ = 0;
  }
  block[args.size()] = nullptr;
  *pNumArgs = static_cast<int>(args.size());
  return block;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  // The executable's handle is the address of its image start, which GetModuleFileNameW
  // recognises.
  if (!name) return &__executable_start;
  std::string key = ModuleKey(name);
  if (key == "ntdll.dll") return &g_ntdll;
  // kernelbase shares kernel32's handle, so GetProcAddress searches the same table for both.
  if (key == "kernel32.dll" || key == "kernelbase.dll") return &g_kernel32;
  SetLastError(kErrorModNotFound);
  return nullptr;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  // Only a null module or the executable's handle has a file name.
  if (module && module != &__executable_start) {
    SetLastError(kErrorModNotFound);
    return 0;
  }
  char path[4096];
  // readlink does not write a terminating NUL, so only n bytes are used. The -1 keeps n below the
  // array size.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) {
    SetLastError(ErrnoToWin32(errno));
    return 0;
  }
  std::wstring w = platform::ToWide(std::string_view(path, static_cast<size_t>(n)));
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // On truncation, size-1 characters plus a NUL are written and size is returned. For example, a
  // 10-character path with size 5 gives 4 characters and returns 5.
  if (w.size() >= size) {
    std::copy(w.begin(), w.begin() + (size - 1), buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(w.begin(), w.end(), buffer);
  buffer[w.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(w.size());
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  const char* key = module == &g_ntdll ? "ntdll.dll" : module == &g_kernel32 ? "kernel32.dll" : nullptr;
  // A name below 0x10000 is an ordinal, and ordinals are not looked up.
  if (!key || !name || reinterpret_cast<uintptr_t>(name) < 0x10000) {
    SetLastError(key ? kErrorProcNotFound : kErrorModNotFound);
    return nullptr;
  }
  ProcTable& t = Procs();
  std::lock_guard<std::mutex> lk(t.lock);
  auto& procs = t.modules[key];
  auto it = procs.find(name);
  if (it == procs.end()) {
    SetLastError(kErrorProcNotFound);
    return nullptr;
  }
  return it->second;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* v = getenv(platform::ToUtf8(name).c_str());
  if (!v) {
    SetLastError(kErrorEnvvarNotFound);
    return 0;
  }
  std::wstring w = platform::ToWide(v);
  // If the buffer is missing or too small, the needed size including the NUL is returned. On
  // success the length without it is returned: "abc" with size 3 returns 4, and with size 4
  // returns 3.
  if (!buffer || size <= w.size()) return static_cast<DWORD>(w.size() + 1);
  std::copy(w.begin(), w.end(), buffer);
  buffer[w.size()] = 0;
  return static_cast<DWORD>(w.size());
}
