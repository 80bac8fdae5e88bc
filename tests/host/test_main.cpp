// The test binary doubles as a log-writing child for the several-processes test, and as a
// parent process that the watch tests kill.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string>

#include "host/log.h"
#include "platform/text.h"

namespace {

// --append-child <log path> <child id> <line count>
int RunAppendChild(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::wstring path = platform::ToWide(argv[2]);
  const int id = std::atoi(argv[3]);
  const int count = std::atoi(argv[4]);
  Logger::GetInstance().SetDefaultLogFile(path.c_str());
  const std::wstring padding(150, L'p');
  for (int i = 0; i < count; ++i) LogMessage(L"[i] child %d line %d %s", id, i, padding.c_str());
  Logger::GetInstance().CloseAllLogFiles();
  return 0;
}

// --log-at-exit <log path>: threads keep logging while the process exits.
int RunLogAtExit(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::wstring path = platform::ToWide(argv[2]);
  Logger::GetInstance().SetDefaultLogFile(path.c_str());
  LogMessage(L"[i] before exit");
  for (int i = 0; i < 4; ++i) {
    std::thread([i] {
      for (;;) LogMessage(L"[i] late line from thread %d", i);
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::exit(0);
}

// --wait-forever: a process that runs until it is killed (a parent to watch).
int RunWaitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--wait-forever") == 0) return RunWaitForever();
  if (argc > 1 && std::strcmp(argv[1], "--append-child") == 0) return RunAppendChild(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--log-at-exit") == 0) return RunLogAtExit(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
