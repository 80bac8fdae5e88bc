// A host that pauses (a debugger, a long collection, a swapped-out process: here SIGSTOP) while
// its worker sends it results: the kernel keeps every result for the host's endpoint, however
// long the pause and whether or not the worker still runs, and the worker never waits for it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"
#include "tests/support/worker.h"
#include "tools/ostrik-host/host_client.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

constexpr auto kPause = 15s;

// ostrik-host as the host: it starts the worker, then prints every notification as it comes.
struct PausedHost {
  std::string name = test_support::UniqueName("paused");
  std::string log = test_support::TestWorker::TempRootForLogs() + "/" + name + ".log";
  ChildProcess host;
  DWORD workerPid = 0;

  bool Start() {
    if (!host.Start({OSTRIK_HOST_TOOL, "--name", name, "--worker", platform::ToUtf8(test_support::WorkerPath()),
                     "--log", log, "--init-timeout", "60000", "--wait", "600000"}))
      return false;
    std::string line = host.ReadLine(60s);
    const size_t at = line.find("\"OstrikPID\":");
    if (at == std::string::npos) return false;
    workerPid = static_cast<DWORD>(std::strtoul(line.c_str() + at + 12, nullptr, 10));
    return workerPid != 0;
  }
  ~PausedHost() {
    host.Signal(SIGCONT);
    host.Kill();
    std::remove(log.c_str());
  }

  // How often each guid came, reading what the host printed until every one came or its
  // output stays quiet for a minute.
  std::map<std::string, int> Received(const std::vector<std::string>& guids) {
    std::map<std::string, int> seen;
    size_t distinct = 0;
    while (distinct < guids.size()) {
      std::string line = host.ReadLine(60s);
      if (line.empty()) break;
      for (const std::string& g : guids)
        if (line.find(g) != std::string::npos && seen[g]++ == 0) ++distinct;
    }
    return seen;
  }
};

// Requests from an endpoint of the test's own: the results go to the paused host's endpoint.
std::vector<std::string> SendEvaluations(const std::string& to, int count, std::chrono::milliseconds apart) {
  ostrik_host::HostClient sender(platform::ToWide(to + "s"), platform::ToWide(to));
  std::vector<std::string> guids;
  if (sender.Open() != 0) return guids;
  for (int i = 0; i < count; ++i) {
    const std::string guid = ostrik_host::NewCommandGuid();
    const std::string request =
        ostrik_host::EvaluateRequest(ostrik_host::kPeClass, guid, "/nonexistent/paused" + std::to_string(i) + ".exe");
    if (sender.SendCommand(request, true, false) != 0) continue;
    guids.push_back(guid);
    std::this_thread::sleep_for(apart);
  }
  return guids;
}

bool Gone(DWORD pid, std::chrono::milliseconds within) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  const bool ended = poll(&p, 1, static_cast<int>(within.count())) == 1;
  close(fd);
  return ended;
}

// Log lines that hold text.
size_t LinesWith(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : test_support::ReadLogLines(log)) n += line.find(text) != std::string::npos;
  return n;
}

size_t FailedSends(const std::string& log) { return LinesWith(log, "failed to send"); }

// When the log line holding text was written (its local time stamp), if there is one.
std::optional<std::chrono::system_clock::time_point> LoggedAt(const std::string& log, const std::string& text) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    const size_t at = line.find_first_of("0123456789");
    std::tm t{};
    int ms = 0;
    if (at == std::string::npos || std::sscanf(line.c_str() + at, "%d/%d/%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon,
                                               &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
      return std::nullopt;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(ms);
  }
  return std::nullopt;
}

// How many of the requests got no result, and how many got more than one.
std::pair<size_t, size_t> Tally(std::map<std::string, int> seen, const std::vector<std::string>& guids) {
  size_t missing = 0, duplicated = 0;
  for (const std::string& g : guids) {
    missing += seen[g] == 0;
    duplicated += seen[g] > 1;
  }
  return {missing, duplicated};
}

}  // namespace

// 300 results while the host is stopped for 15 s: every one arrives once after it goes on.
TEST(PausedHost, GetsEveryResultOnceAfterItGoesOn) {
  PausedHost h;
  ASSERT_TRUE(h.Start());
  ASSERT_EQ(kill(h.host.pid(), SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  std::vector<std::string> guids = SendEvaluations(h.name, 300, 40ms);
  ASSERT_EQ(guids.size(), 300u);
  std::this_thread::sleep_until(stopped + kPause);
  ASSERT_EQ(kill(h.host.pid(), SIGCONT), 0);
  const auto [missing, duplicated] = Tally(h.Received(guids), guids);
  EXPECT_EQ(missing, 0u) << "results lost while the host was stopped";
  EXPECT_EQ(duplicated, 0u);
  EXPECT_EQ(FailedSends(h.log), 0u) << "the worker gave up on results";
}

// The same while the worker handles "Close" and ends: it ends promptly, within its own bound
// for the evaluation it still runs, and what it sent reaches the host after the worker is gone.
TEST(PausedHost, WorkerEndsPromptlyAndItsResultsStillArrive) {
  PausedHost h;
  ASSERT_TRUE(h.Start());
  ASSERT_EQ(kill(h.host.pid(), SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  std::vector<std::string> guids = SendEvaluations(h.name, 300, 0ms);
  ASSERT_EQ(guids.size(), 300u);
  // Close drops what is still queued: it comes once all 300 have been evaluated.
  const bool evaluated =
      test_support::WaitUntil([&] { return LinesWith(h.log, "Abandon evaluating") >= 300; }, 60s, 20ms);
  ASSERT_TRUE(evaluated);
  {
    ostrik_host::HostClient closer(platform::ToWide(h.name + "c"), platform::ToWide(h.name));
    ASSERT_EQ(closer.Open(), 0u);
    ASSERT_EQ(closer.SendCommand(test_support::CloseCommand(), true, false), 0u);
  }
  // The main loop's second and the 20 s that shutdown gives evaluations in progress; after its
  // last log line the process ends at once, with nothing to hand to its stopped host.
  EXPECT_TRUE(Gone(h.workerPid, 21s)) << "the worker's end waited for its stopped host";
  const auto ended = std::chrono::system_clock::now();
  const auto exiting = LoggedAt(h.log, "Ostrik exiting");
  ASSERT_TRUE(exiting.has_value());
  EXPECT_LT(ended - *exiting, 5s) << "the process lingered after its shutdown";
  std::this_thread::sleep_until(stopped + kPause);
  ASSERT_EQ(kill(h.host.pid(), SIGCONT), 0);
  const auto [missing, duplicated] = Tally(h.Received(guids), guids);
  // Close came after all of them: the worker took each before it.
  EXPECT_EQ(missing, 0u) << "results lost when the worker ended";
  EXPECT_EQ(duplicated, 0u);
  EXPECT_EQ(FailedSends(h.log), 0u) << "the worker gave up on results";
}
