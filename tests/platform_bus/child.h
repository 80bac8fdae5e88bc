// Helper processes: the test binary started again in a child mode.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace busplat_test {

using Child = test_support::ChildProcess;

// Starts "<this binary> --child <mode> <arg>", its stdout to be read.
Child StartChild(const std::string& mode, const std::string& arg);

std::string Narrow(const std::wstring& w);

// The names (abstract ones start with '@') of the Unix sockets with these inode numbers.
std::vector<std::string> UnixSocketNames(const std::vector<std::string>& inodes);
// The inode numbers of the sockets a process holds open.
std::vector<std::string> SocketInodesOf(pid_t pid);

}  // namespace busplat_test
