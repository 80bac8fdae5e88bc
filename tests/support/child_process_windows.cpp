/*
 * Runs a child program on Windows for tests, with its stdout optionally captured through an
 * anonymous pipe, stdin read from a file, stderr sent to NUL and a changed environment. Start
 * builds a quoted command line and an environment block, makes inheritable copies of the three
 * standard handles while holding a process-wide lock, and closes those copies once CreateProcessW
 * returns. ReadLine and ReadAll poll the pipe's read end into pending_, which they share, so text
 * that one has buffered is returned by the other. Wait, Kill and the destructor all end in Reap,
 * which keeps the exit code in status_ after the process handle is closed. Fork, Launch,
 * BecomeUser and PrivateMounts always fail here.
 */
#include <windows.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// One argument as CommandLineToArgvW splits it back: quoted, with the backslashes before a quote
// doubled.
std::wstring Quote(const std::wstring& arg) {
  // Every argument is quoted, even an empty one, so that an empty argument reaches the child as
  // "".
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are doubled only before a quote, and the quote gets one more to escape it: one
    // backslash then a quote becomes three backslashes and the quote. Before any other character,
    // backslashes pass unchanged.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

// This process's environment with changes applied, as a block of NUL-terminated entries.
std::wstring Environment(const std::vector<std::string>& changes) {
  std::vector<std::wstring> all;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated entries ended by an empty one, and that empty entry
    // stops the loop.
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) all.emplace_back(entry);
    FreeEnvironmentStringsW(block);
  }
  for (const std::string& narrow : changes) {
    const std::wstring change = platform::ToWide(narrow);
    // The name keeps its '=', so that a change to PATH= does not match an entry named PATHEXT=.
    const std::wstring name = change.substr(0, change.find(L'=') + 1);
    bool replaced = false;
    for (std::wstring& entry : all) {
      // Names are compared without case, as Windows treats them. Every matching entry is replaced,
      // not only the first.
      if (_wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0) {
        entry = change;
        replaced = true;
      }
    }
    if (!replaced) all.push_back(change);
  }
  std::wstring block;
  for (const std::wstring& entry : all) block += entry + L'\0';
  // The extra NUL after the last entry ends the block.
  return block + L'\0';
}

// A copy of handle that a child inherits; null when there is none.
HANDLE Inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  // A missing standard handle, as in a process without a console, gives the child a null handle in
  // its place.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  // The original handle stays as it is. The caller owns the inheritable copy and must close it.
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

// Inheritable handles exist only while one child is made, so that a child started at the same
// time on another thread does not get them (and hold a pipe open that its reader waits on).
std::mutex& LaunchLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

bool BecomeUser(uid_t) { return false; }

bool PrivateMounts() { return false; }

// Kill waits until the process has ended, so the child does not outlive the object.
ChildProcess::~ChildProcess() {
  if (process_ != nullptr) Kill();
  CloseOutput();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

// A child this object already holds is killed first. Afterwards, other looks like a fresh object
// with pid -1 and no status.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (process_ != nullptr) Kill();
    CloseOutput();
    process_ = std::exchange(other.process_, nullptr);
    out_ = std::exchange(other.out_, nullptr);
    pid_ = std::exchange(other.pid_, -1);
    started_ = std::exchange(other.started_, false);
    status_ = std::exchange(other.status_, std::nullopt);
    pending_ = std::move(other.pending_);
    other.pending_.clear();
  }
  return *this;
}

void ChildProcess::CloseOutput() {
  if (out_ != nullptr) CloseHandle(out_);
  out_ = nullptr;
}

// status_ outlives the closed handle, so that a later Wait can report it again.
void ChildProcess::Reap(int status) {
  CloseHandle(process_);
  process_ = nullptr;
  pid_ = -1;
  status_ = status;
}

bool ChildProcess::Launch(const std::function<void()>&, const ChildOptions&) { return false; }

bool ChildProcess::Start(const std::vector<std::string>& args, const ChildOptions& options) {
  // A second Start discards the previous child together with its buffered output and its status.
  if (process_ != nullptr) Kill();
  CloseOutput();
  started_ = false;
  status_.reset();
  pending_.clear();
  // A requested user cannot be honoured here, so starting fails rather than running the program as
  // the current user.
  if (args.empty() || options.user) return false;

  std::wstring commandLine;
  for (const std::string& arg : args) commandLine += (commandLine.empty() ? L"" : L" ") + Quote(platform::ToWide(arg));
  std::wstring environment = Environment(options.environment);
  // args[0] is also passed as the application name, so CreateProcessW does not search PATH for it
  // and needs the full file name.
  const std::wstring application = platform::ToWide(args[0]);
  const std::wstring directory = platform::ToWide(options.workingDirectory);

  // The lock is held until the inheritable copies are closed below, so they exist only during this
  // one launch.
  std::lock_guard<std::mutex> hold(LaunchLock());
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  // Neither end of the pipe is inheritable. Only the copy of the write end made below reaches the
  // child.
  if (options.captureOutput && !CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return false;
  HANDLE input = INVALID_HANDLE_VALUE;
  if (!options.input.empty()) {
    input = CreateFileW(platform::ToWide(options.input).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  HANDLE null = INVALID_HANDLE_VALUE;
  if (options.quietErrors) {
    null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = Inheritable(input != INVALID_HANDLE_VALUE ? input : GetStdHandle(STD_INPUT_HANDLE));
  startup.hStdOutput = Inheritable(writeEnd ? writeEnd : GetStdHandle(STD_OUTPUT_HANDLE));
  startup.hStdError = Inheritable(null != INVALID_HANDLE_VALUE ? null : GetStdHandle(STD_ERROR_HANDLE));
  // If a requested input file or NUL failed to open, no process is created. This keeps the child
  // from quietly running with this process's own handles instead.
  const bool opened = (options.input.empty() || input != INVALID_HANDLE_VALUE) &&
                      (!options.quietErrors || null != INVALID_HANDLE_VALUE);
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it gets a mutable, NUL-terminated copy.
  std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
  line.push_back(L'\0');
  const bool created =
      opened && CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                               environment.data(), directory.empty() ? nullptr : directory.c_str(), &startup, &info);
  // The copies and this side's write end are closed whether or not the child started. If writeEnd
  // stayed open here, reads would never see end of file.
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError, writeEnd, input, null}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!created) {
    if (readEnd) CloseHandle(readEnd);
    return false;
  }
  // Only the process handle is kept. The thread handle is not needed.
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = static_cast<pid_t>(info.dwProcessId);
  out_ = readEnd;
  started_ = true;
  return true;
}

bool ChildProcess::Fork(const std::function<int()>&, const ChildOptions&) { return false; }

// Anonymous pipes have no overlapped reads: the pipe is looked at every few milliseconds.
std::string ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      // The CR of a CRLF line end is dropped.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Once the pipe is closed, the text left without a newline is returned as the last line. Every
    // call after that returns an empty string.
    if (out_ == nullptr) return std::exchange(pending_, std::string());
    DWORD available = 0;
    // A failed peek, as after the child has closed its end, closes the pipe. The next pass then
    // hands out whatever is buffered.
    if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) {
      CloseOutput();
      continue;
    }
    if (available == 0) {
      // On timeout the result is an empty string, which looks the same as an empty line. Any
      // partial line stays in pending_.
      if (Clock::now() >= deadline) return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    char buffer[4096];
    DWORD n = 0;
    // ReadFile runs only after a peek has seen bytes, so it returns at once and cannot block past
    // the deadline.
    if (!ReadFile(out_, buffer, sizeof buffer, &n, nullptr) || n == 0) {
      CloseOutput();
      continue;
    }
    pending_.append(buffer, n);
  }
}

std::string ChildProcess::ReadAll(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (out_ != nullptr) {
    DWORD available = 0;
    if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) {
      CloseOutput();
      break;
    }
    if (available == 0) {
      // At the deadline it stops with what it has, even while the child is still writing. The pipe
      // stays open for later reads.
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    char buffer[65536];
    DWORD n = 0;
    if (!ReadFile(out_, buffer, sizeof buffer, &n, nullptr) || n == 0) {
      CloseOutput();
      break;
    }
    pending_.append(buffer, n);
  }
  // The result also includes text that ReadLine buffered but did not return.
  std::string all = std::exchange(pending_, std::string());
  std::string out;
  for (size_t i = 0; i < all.size(); ++i) {
    // Only a CR directly before an LF is dropped, and a lone CR is kept: a, CR, LF, b, CR becomes
    // a, LF, b, CR.
    if (!(all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n')) out += all[i];
  }
  return out;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (process_ == nullptr) return status_;
  // The timeout is clamped to the range 0 to 0x7FFFFFFF ms. A negative remainder, as RunProgram
  // may pass, polls just once, and the upper cap stays below INFINITE.
  const auto ms = std::max<long long>(0, std::min<long long>(timeout.count(), 0x7FFFFFFF));
  // A timeout and a failed wait both give no status, and the process is left running.
  if (WaitForSingleObject(process_, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  Reap(static_cast<int>(code));
  return status_;
}

void ChildProcess::Signal(int signal) {
  // There are no signals here. The process is ended with exit code 128 plus the number, the way a
  // shell reports a signalled child.
  if (process_ != nullptr) TerminateProcess(process_, static_cast<UINT>(128 + signal));
}

int ChildProcess::Kill() {
  if (process_ != nullptr) {
    TerminateProcess(process_, 128 + SIGKILL);
    // The wait has no limit, so Reap always gets a final exit code. The result is -1 only when no
    // child has ever ended.
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    Reap(static_cast<int>(code));
  }
  return status_.value_or(-1);
}

// -1 stands for no exit status.
int ExitCode(const std::optional<int>& status) { return status ? *status : -1; }

}  // namespace test_support
