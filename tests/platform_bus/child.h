// Helper processes: the test binary started again in a child mode.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace busplat_test {

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's stdout
};

// Starts "<this binary> --child <mode> <arg>".
Child StartChild(const std::string& mode, const std::string& arg);
// One line of the child's output, without the newline ("" at end of file).
std::string ReadLine(const Child& c);
// Waits for the child to end; its exit status or -1.
int WaitChild(Child& c);

std::string Narrow(const std::wstring& w);

// The names (abstract ones start with '@') of the Unix sockets with these inode numbers.
std::vector<std::string> UnixSocketNames(const std::vector<std::string>& inodes);
// The inode numbers of the sockets a process holds open.
std::vector<std::string> SocketInodesOf(pid_t pid);

}  // namespace busplat_test
