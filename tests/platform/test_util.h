// Starting helper processes from tests.
#pragma once
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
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
using test_support::kOtherUser;

// The other user, ended after two minutes at the latest so that a broken test never leaves it
// behind.
inline test_support::ChildOptions AsOtherUser() {
  test_support::ChildOptions options;
  options.user = kOtherUser;
  options.lifetime = std::chrono::minutes(2);
  return options;
}

// Starts a child that has become uid/gid 65534 and runs body with its stdout, then waits to be
// ended.
inline Child StartAsOtherUser(const std::function<void()>& body) {
  Child c;
  c.Fork(
      [&] {
        body();
        for (;;) pause();
        return 0;
      },
      AsOtherUser());
  return c;
}

// The same for a program: args[0] runs as uid/gid 65534.
inline Child StartProgramAsOtherUser(const std::vector<std::string>& args) {
  Child c;
  c.Start(args, AsOtherUser());
  return c;
}

inline void Say(const char* text) {
  std::string line = std::string(text) + "\n";
  if (write(1, line.data(), line.size()) < 0) _exit(4);
}

// Gives this thread, and every process it starts, a /dev/shm of its own, so that the tests can
// plant there what another user could, without touching the machine's. False when not possible.
inline bool PrivateSharedMemory() {
  return test_support::PrivateMounts() && mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0;
}

inline std::string UniqueName(const char* base) {
  return std::string(base) + "." + std::to_string(getpid()) + "." + std::to_string(rand());
}

}  // namespace platform_test
