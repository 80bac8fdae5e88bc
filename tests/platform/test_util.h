// Starting helper processes from tests.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace platform_test {

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's stdout

  Child() = default;
  Child(Child&& o) noexcept : pid(o.pid), out(o.out) {
    o.pid = -1;
    o.out = -1;
  }
  Child& operator=(Child&&) = delete;

  // Reads one line (without the newline); empty at end of output.
  std::string ReadLine() const {
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Reads one line, giving up (empty result) when none is complete within ms milliseconds.
  std::string ReadLineFor(int ms) const {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string();
      struct pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      if (read(out, &c, 1) != 1) return std::string();
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  // Reads everything until the child closes its output.
  std::string ReadAll() const {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  int Kill9AndWait() {
    kill(pid, SIGKILL);
    return Wait();
  }
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    if (out >= 0) close(out);
    out = -1;
    pid = -1;
    return status;
  }
  ~Child() {
    if (pid > 0) Kill9AndWait();
  }
};

inline Child Start(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return Child();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  c.out = fds[0];
  return c;
}

// The unprivileged account that attacks in the tests.
constexpr uid_t kOtherUser = 65534;

// Starts a child that has become uid/gid 65534 and runs body with its stdout; it dies by itself
// after two minutes at the latest, so a broken test never leaves it behind.
inline Child StartAsOtherUser(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return Child();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    alarm(120);
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(3);
    body();
    for (;;) pause();
  }
  close(fds[1]);
  c.out = fds[0];
  return c;
}

// The same for a program: args[0] runs as uid/gid 65534.
inline Child StartProgramAsOtherUser(const std::vector<std::string>& args) {
  return StartAsOtherUser([&] {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  });
}

inline void Say(const char* text) {
  std::string line = std::string(text) + "\n";
  if (write(1, line.data(), line.size()) < 0) _exit(4);
}

// Gives this thread, and every process it starts, a /dev/shm of its own, so that the tests can
// plant there what another user could, without touching the machine's. False when not possible.
inline bool PrivateSharedMemory() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0;
}

inline std::string UniqueName(const char* base) {
  return std::string(base) + "." + std::to_string(getpid()) + "." + std::to_string(rand());
}

}  // namespace platform_test
