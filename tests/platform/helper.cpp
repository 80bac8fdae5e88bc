// Helper process for the platform tests. Modes:
//   mutex NAME              create the named mutex, print "ready", wait to be killed
//   file PATH ACCESS SHARE  open (OPEN_ALWAYS) with hex access/share, print "ready" or "error N", wait
//   exit CODE               exit with CODE
//   sleep                   wait to be killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"
#include "platform/win32.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "mutex") == 0) {
    HANDLE h = CreateMutexW(nullptr, FALSE, platform::ToWide(argv[2]).c_str());
    if (!h) {
      std::printf("error %u\n", GetLastError());
      return 1;
    }
    std::printf("ready %u\n", GetLastError());
  } else if (argc >= 5 && std::strcmp(argv[1], "file") == 0) {
    HANDLE h = CreateFileW(platform::ToWide(argv[2]).c_str(), std::strtoul(argv[3], nullptr, 16),
                           std::strtoul(argv[4], nullptr, 16), nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      std::printf("error %u\n", GetLastError());
      std::fflush(stdout);
      return 1;
    }
    std::printf("ready\n");
  } else if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) {
    return std::atoi(argv[2]);
  } else if (argc >= 2 && std::strcmp(argv[1], "sleep") == 0) {
    std::printf("ready\n");
  } else {
    return 2;
  }
  std::fflush(stdout);
  for (;;) pause();
}
