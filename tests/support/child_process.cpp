/*
 * Runs child processes for tests on POSIX. Launch is the one fork path: it clears the previous
 * state, opens the pipe and the redirections, forks, and in the child runs a function and then
 * _exit. Start builds execve's arguments before the fork, and Fork builds a replacement
 * environment, each passing Launch a function to run in the child. The child's output is read from
 * a pipe into pending_, and the exit status is reaped by polling waitpid in Wait or by waiting on
 * it in Kill. The destructor and move assignment kill and reap any child not yet reaped.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "tests/support/wait_until.h"

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, clamped to the range 0 to 2^30 so it fits poll's int timeout; a
// past deadline gives 0, so poll only checks.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Each change's name keeps its '=': "PATH=/x" gives "PATH=", which matches "PATH=..." but not
// "PATHEXT=...". Every matching entry is replaced, and a change that matches none is appended.
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> all;
  for (char** entry = environ; *entry; ++entry) all.emplace_back(*entry);
  for (const std::string& change : changes) {
    const std::string name = change.substr(0, change.find('=') + 1);
    bool replaced = false;
    for (std::string& entry : all) {
      if (entry.compare(0, name.size(), name) == 0) {
        entry = change;
        replaced = true;
      }
    }
    if (!replaced) all.push_back(change);
  }
  return all;
}

// The pointers refer into texts, which must outlive the pointers and stay unchanged; the final
// null ends the list, as execve needs.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// Groups and gid are changed first, because once the uid has changed the process may no longer be
// allowed to change them.
bool BecomeUser(uid_t id) { return setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0; }

bool PrivateMounts() {
  // Mounts propagate to the namespace they came from unless the tree is made private first.
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A child not yet reaped is killed and reaped, so none outlives the object.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) Kill();
  CloseOutput();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

// Kills this object's own child first; the moved-from object is left with pid -1 and no pipe, so
// its destructor does nothing.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) Kill();
    CloseOutput();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    started_ = std::exchange(other.started_, false);
    status_ = std::exchange(other.status_, std::nullopt);
    pending_ = std::move(other.pending_);
    other.pending_.clear();
  }
  return *this;
}

void ChildProcess::CloseOutput() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

bool ChildProcess::Launch(const std::function<void()>& inChild, const ChildOptions& options) {
  if (pid_ > 0) Kill();
  CloseOutput();
  started_ = false;
  status_.reset();
  pending_.clear();
  int out[2] = {-1, -1};
  // The pipe is close-on-exec, so an exec'd program keeps only the copy that dup2 makes of it.
  if (options.captureOutput && pipe2(out, O_CLOEXEC) != 0) return false;
  const int input = options.input.empty() ? -1 : open(options.input.c_str(), O_RDONLY | O_CLOEXEC);
  const int null = options.quietErrors ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  // If any requested file failed to open, no fork happens; pid stays -1 and the code below closes
  // what did open and returns false.
  const bool opened = (options.input.empty() || input >= 0) && (!options.quietErrors || null >= 0);
  // Whatever this process still buffers would otherwise be written a second time by a forked copy.
  std::fflush(nullptr);
  const pid_t pid = opened ? fork() : -1;
  if (pid == 0) {
    // dup2 leaves the copies open across exec; every other descriptor of ours closes there.
    if (input >= 0) dup2(input, 0);
    if (out[1] >= 0) dup2(out[1], 1);
    if (null >= 0) dup2(null, 2);
    // A working folder the child cannot enter ends it with 127 before anything runs.
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(127);
    if (options.lifetime.count() > 0) alarm(static_cast<unsigned>(options.lifetime.count()));
    if (options.user && !BecomeUser(*options.user)) _exit(kNotBecomeUser);
    inChild();
    // Reached only when inChild returns, for instance when execve fails.
    _exit(127);
  }
  if (input >= 0) close(input);
  if (null >= 0) close(null);
  // The parent must close its write end; otherwise reads would never see end of file after the
  // child exits.
  if (out[1] >= 0) close(out[1]);
  if (pid < 0) {
    if (out[0] >= 0) close(out[0]);
    return false;
  }
  pid_ = pid;
  out_ = out[0];
  started_ = true;
  return true;
}

bool ChildProcess::Start(const std::vector<std::string>& args, const ChildOptions& options) {
  if (args.empty()) return false;
  // Made before the fork: the test has threads, so the child may only exec.
  std::vector<std::string> arguments = args;
  std::vector<std::string> environment = Environment(options.environment);
  std::vector<char*> argv = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);
  // The child runs in a copy of this memory, so the references the lambda captures still point at
  // the prepared vectors.
  return Launch([&] { execve(argv[0], argv.data(), envp.data()); }, options);
}

bool ChildProcess::Fork(const std::function<int()>& body, const ChildOptions& options) {
  std::vector<std::string> environment = Environment(options.environment);
  std::vector<char*> envp = Pointers(environment);
  return Launch(
      [&] {
        // The environment is swapped only when changes were given; otherwise the child keeps the
        // inherited one.
        if (!options.environment.empty()) environ = envp.data();
        // _exit ends the child without running the copied process's exit handlers or static
        // destructors.
        _exit(body());
      },
      options);
}

// A complete buffered line is returned first, without reading more. After the output ends, what is
// left comes back as it is, possibly empty; at the deadline the result is empty and the partial
// text stays for the next call.
std::string ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) return std::exchange(pending_, std::string());
    pollfd ready{out_, POLLIN, 0};
    const int polled = poll(&ready, 1, MillisecondsLeft(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::string();  // the deadline: what came so far stays for the next read
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error closes the pipe, and the loop returns to hand back the rest.
    if (n <= 0) {
      CloseOutput();
      continue;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// Reads until the pipe ends or the deadline passes, and returns everything read so far, clearing
// pending_ in either case.
std::string ChildProcess::ReadAll(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (out_ >= 0) {
    pollfd ready{out_, POLLIN, 0};
    const int polled = poll(&ready, 1, MillisecondsLeft(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char buffer[65536];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      CloseOutput();
      break;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
  return std::exchange(pending_, std::string());
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // After reaping, the saved status is returned again; with no child ever started, that is
  // nullopt.
  if (pid_ <= 0) return status_;
  int status = 0;
  // Polls every 5 ms with WNOHANG; a waitpid error other than EINTR ends the wait with status -1.
  const bool ended = WaitUntil(
      [&] {
        const pid_t reaped = waitpid(pid_, &status, WNOHANG);
        if (reaped < 0 && errno != EINTR) status = -1;  // not ours to wait for: nothing to tell
        return reaped == pid_ || (reaped < 0 && errno != EINTR);
      },
      timeout, std::chrono::milliseconds(5));
  // At the deadline pid_ is kept, so a later Wait or Kill can still reap the child.
  if (!ended) return std::nullopt;
  pid_ = -1;
  status_ = status;
  return status_;
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int ChildProcess::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    // waitpid is retried while a signal interrupts it, so the child is always reaped before pid_
    // is cleared.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = status;
  }
  // -1 when no child was ever reaped.
  return status_.value_or(-1);
}

int ExitCode(const std::optional<int>& status) {
  // -1 when there is no status, when the status is -1, or when a signal ended the child; otherwise
  // the exit code.
  return status && *status != -1 && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace test_support
