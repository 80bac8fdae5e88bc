// Starting helper processes from tests.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

inline std::string UniqueName(const char* base) {
  return std::string(base) + "." + std::to_string(getpid()) + "." + std::to_string(rand());
}

}  // namespace platform_test
