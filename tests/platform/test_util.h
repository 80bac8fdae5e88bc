// Starting helper processes from tests.
#pragma once
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace platform_test {

using Child = test_support::ChildProcess;

// args[0] with args, its stdout to be read.
inline Child Start(const std::vector<std::string>& args) {
  Child c;
  c.Start(args);
  return c;
}

// The unprivileged account that attacks in the tests.
constexpr uid_t kOtherUser = 65534;

// Starts a child that has become uid/gid 65534 and runs body with its stdout; it dies by itself
// after two minutes at the latest, so a broken test never leaves it behind.
inline Child StartAsOtherUser(const std::function<void()>& body) {
  Child c;
  c.Fork([&] {
    alarm(120);
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) return 3;
    body();
    for (;;) pause();
  });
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
