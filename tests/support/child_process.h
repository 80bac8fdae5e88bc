// Child processes for tests: a program (the worker, a tool, this test binary in a child mode)
// or a function in a forked copy of the test, its output read with deadlines, its end waited
// for with a deadline, and killed and reaped at the latest when the object goes. Also what a
// child needs to play another local user or to mount what it likes unseen.
// On Windows a child is a program alone: no fork, no other user, no private mounts, and
// signals end it (TerminateProcess with 128 + the signal as its exit code), and the CR of a
// CR LF that a program writes in text mode is dropped from what is read.
#pragma once
#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef SIGKILL
#define SIGKILL 9
#endif
#endif

namespace test_support {

#ifdef _WIN32
using uid_t = unsigned int;
#endif

// The unprivileged account that plays another local user (nobody).
inline constexpr uid_t kOtherUser = 65534;
// The exit code of a child that could not become ChildOptions::user.
inline constexpr int kNotBecomeUser = 126;

// Makes this process uid and gid id, with no supplementary groups; false when it cannot (a
// process that is not root cannot).
bool BecomeUser(uid_t id);
// Gives this process a mount namespace of its own: what it mounts from then on no other
// process sees. False when the system refuses (not root, no namespaces).
bool PrivateMounts();

struct ChildOptions {
  // "NAME=value" entries that replace or add to this process's environment.
  std::vector<std::string> environment;
  // The child's stdout on a pipe that ReadLine and ReadAll read; otherwise it shares the test's.
  bool captureOutput = true;
  // The child's stderr to /dev/null; otherwise it shares the test's.
  bool quietErrors = false;
  // A file to read as stdin; empty: the test's stdin.
  std::string input;
  // The child's working folder; empty: the test's.
  std::string workingDirectory;
  // The child becomes this user (BecomeUser) before it runs; it ends with kNotBecomeUser when
  // it cannot.
  std::optional<uid_t> user;
  // The child ends (SIGALRM) after this long, even when the test that started it dies first;
  // zero: no limit.
  std::chrono::seconds lifetime{0};
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs args[0] (a path) with args. False when no process could be made; a program that
  // cannot be executed ends with exit code 127.
  bool Start(const std::vector<std::string>& args, const ChildOptions& options = ChildOptions());
  // Runs body in a forked copy of this process, which ends with body's result as exit code.
  // False on Windows.
  bool Fork(const std::function<int()>& body, const ChildOptions& options = ChildOptions());

  // The child's process id; -1 before a start and once it has been reaped.
  pid_t pid() const { return pid_; }
  bool Started() const { return started_; }

  // One line of output without its newline. Empty when none came before the deadline or the
  // output ended (OutputEnded tells which); a last line without a newline comes as it is.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything until the child closes its output or the deadline passes.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // True once the output has been read to its end and nothing of it is left unread.
  bool OutputEnded() const { return !OutputOpen() && pending_.empty(); }

  // The status as waitpid gives it (on Windows the exit code), once the child has ended; none while it still runs at
  // the deadline. Asked again after the end, it gives the same status.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running() { return Started() && !Wait(std::chrono::milliseconds(0)); }
  // Sends signal to a child that has not been reaped.
  void Signal(int signal);
  // SIGKILL, then reaps it: the status.
  int Kill();

 private:
  bool Launch(const std::function<void()>& inChild, const ChildOptions& options);
  void CloseOutput();
#ifdef _WIN32
  bool OutputOpen() const { return out_ != nullptr; }
  void Reap(int status);

  void* process_ = nullptr;  // handles: the process, its output pipe's reading end
  void* out_ = nullptr;
#else
  bool OutputOpen() const { return out_ >= 0; }

  int out_ = -1;
#endif
  pid_t pid_ = -1;
  bool started_ = false;
  std::optional<int> status_;
  std::string pending_;
};

// The exit code of a child that ended by exit; -1 when it has not ended or a signal ended it.
int ExitCode(const std::optional<int>& status);

struct RunResult {
  std::optional<int> status;  // none: still running at the deadline, and killed
  std::string output;
  int exitCode() const { return ExitCode(status); }
};
// Runs a program to its end, collecting its output; killed when it outlasts timeout.
RunResult RunProgram(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
              ChildOptions options = ChildOptions());

// Splits output into lines at '\n'; a last line without one is kept.
std::vector<std::string> SplitLines(const std::string& output);

}  // namespace test_support
