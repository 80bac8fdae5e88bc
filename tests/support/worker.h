// The real worker for process-level tests and benchmarks: started by a test host (the test
// host client) on a host endpoint of its own, with its log where the test can read it, and
// stopped with "Close" (killed when that fails) when the object goes.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/ostrik-host/host_client.h"

namespace test_support {

// The worker binary: OSTRIK_TEST_WORKER when set (the leak-checking build, say), else the
// one this build made.
std::wstring WorkerPath();

// tag, this process's id and a counter: a host endpoint name (or a CommandGUID) that no other
// test, in this process or another, uses at the same time.
std::string UniqueName(const std::string& tag);

// A JSON string literal of text; bytes above 0x7F pass as they are.
std::string JsonQuote(const std::string& text);

// {"request":"Command","class":"PELLAM","id":"Close"}
std::string CloseCommand();

// The text of every log line after its time stamp; with the rotated copy (<log>A.log), its
// lines come first.
std::vector<std::string> ReadLogLines(const std::string& path, bool withRotatedCopy = true);
// How many of lines are wanted.
size_t CountLines(const std::vector<std::string>& lines, const std::string& wanted);

class TestWorker {
 public:
  // name: UniqueName(tag). The log goes to <logDir>/<name>.log; none without logDir.
  explicit TestWorker(const std::string& tag, std::optional<std::string> logDir = TempRootForLogs());
  // Stops a worker that still runs (Close, then kill after 20 s) and removes the log unless
  // keepLog.
  ~TestWorker();
  TestWorker(const TestWorker&) = delete;
  TestWorker& operator=(const TestWorker&) = delete;

  // Opens the host endpoint, starts the worker and waits for "InitializationComplete"; its
  // "OstrikPID" in pid. False at the first step that fails, which startError names.
  bool Start(DWORD timeoutMs = 30000);
  // The steps of Start, for a test that puts something between them.
  bool Open();
  bool Launch();
  bool WaitForInitialization(DWORD timeoutMs = 30000);

  bool Running();
  // Sends "Close" (encrypted, no reply-to) and waits for the worker to end: its exit code.
  std::optional<DWORD> Close(DWORD timeoutMs = 30000);
  // Close for a worker that still runs; killed when it does not end in time (none then). The
  // exit code of a worker that had ended already.
  std::optional<DWORD> Stop(DWORD timeoutMs = 30000);

  // Sends an encrypted request without reply-to and waits for the notification with its
  // CommandGUID.
  std::optional<ostrik_host::ReceivedMessage> Call(const std::string& json, const std::string& guid,
                                                   DWORD timeoutMs = 30000);
  // Notifications whose "CommandGUID" member is guid, by their text: malformed ones count too.
  size_t CountNotifications(const std::string& guid);

  std::vector<std::string> Log() const { return ReadLogLines(logPath); }
  bool WaitForLogLine(const std::string& wanted, DWORD timeoutMs = 5000) const;

  static std::string TempRootForLogs();

  std::wstring workerPath = WorkerPath();
  std::string name;
  std::string logPath;  // empty: no log
  std::unique_ptr<ostrik_host::HostClient> client;
  uint32_t pid = 0;
  bool keepLog = false;
  std::string startError;
};

}  // namespace test_support
