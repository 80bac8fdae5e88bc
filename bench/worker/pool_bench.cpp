// What load costs the worker in threads and memory, and whether an endpoint keeps reading while
// the pool is busy: whole runs against the real worker over the real bus (flood, dumps), and one
// endpoint in this process beside blocked work items (blocked).
//
//   pool_bench flood   [--senders 4] [--requests 10000] [--busy 6]
//       senders processes each send requests that ask for a bus reply as fast as they can,
//       beside busy spinning processes; the worker's peak thread count, and every reply counted
//       (lost, duplicated).
//   pool_bench dumps   [--mib 96] [--concurrent 16]
//       that many "PEFeaturesToJson" for one file of that size at once; the worker's resident
//       memory before, at its peak, when the last answer came and 1, 3 and 10 s after it.
//   pool_bench blocked [--items 600] [--seconds 15]
//       that many work items blocked for that long in this process while another process writes
//       to an endpoint of this process every 10 ms; how many messages it took and handled while
//       they blocked, and what the writer was told.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/vessik.h"
#include "platform/text.h"
#include "tests/pe_fixtures/pe_fixture.h"
#include "tests/support/worker.h"
#include "tools/ostrik-host/host_client.h"

using namespace ostrik_host;
using namespace test_support;
using Clock = std::chrono::steady_clock;

namespace {

std::string selfPath;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A field of /proc/<pid>/status ("Threads", "VmRSS" in kB); -1 when the process is gone.
long StatusField(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

// Samples a field of a process on a thread of its own until stopped: the highest value seen.
class Sampler {
 public:
  Sampler(pid_t pid, const char* field) : pid_(pid), field_(field), thread_([this] { Run(); }) {}
  ~Sampler() { Stop(); }
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }
  long Peak() const { return peak_; }

 private:
  void Run() {
    while (!stop_) {
      const long v = StatusField(pid_, field_);
      if (v > peak_) peak_ = v;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  pid_t pid_;
  const char* field_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

pid_t SpinForever() {
  const pid_t pid = fork();
  if (pid == 0) {
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  return pid;
}

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// ---- flood

// One sender: count requests with a reply-to name to the worker of host, as fast as they go,
// then every reply awaited; prints "sent <n> failed <n> lost <n> duplicated <n>".
int RunSender(const std::string& host, int count) {
  HostClient client(platform::ToWide(host + "s" + std::to_string(getpid())), platform::ToWide(host));
  if (client.Open() != 0) return 5;
  std::vector<uint64_t> ids(static_cast<size_t>(count));
  int failed = 0;
  for (uint64_t& id : ids)
    if (client.SendCommand(R"({"request":"Command","class":"MLD","id":"flood"})", true, true, &id) != 0) ++failed;
  int lost = 0;
  for (uint64_t id : ids)
    if (id && !client.WaitForReply(id, 60000)) ++lost;
  // A second copy of a reply would come right behind the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::map<uint64_t, int> replies;
  for (const ReceivedMessage& m : client.Messages())
    if (m.reply) ++replies[m.messageId];
  int duplicated = 0;
  for (const auto& [id, n] : replies) duplicated += n - 1;
  std::printf("sent %d failed %d lost %d duplicated %d\n", count - failed, failed, lost, duplicated);
  return 0;
}

int Flood(int senders, int requests, int busy) {
  const std::string dir = "/tmp/ostrik-pool-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  TestWorker host("pbflood", dir);
  if (!host.Start()) {
    std::fprintf(stderr, "pool_bench: %s\n", host.startError.c_str());
    return 1;
  }
  const pid_t worker = static_cast<pid_t>(host.pid);
  const long idle = StatusField(worker, "Threads");
  std::vector<pid_t> spinners;
  for (int i = 0; i < busy; ++i) spinners.push_back(SpinForever());
  std::vector<int> outputs;
  std::vector<pid_t> children;
  const auto start = Clock::now();
  Sampler threads(worker, "Threads");
  for (int i = 0; i < senders; ++i) {
    int out[2];
    if (pipe(out) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(selfPath.c_str(), selfPath.c_str(), "--sender", host.name.c_str(), std::to_string(requests).c_str(),
            (char*)nullptr);
      _exit(127);
    }
    close(out[1]);
    outputs.push_back(out[0]);
    children.push_back(pid);
  }
  std::vector<std::string> reports;
  for (size_t i = 0; i < children.size(); ++i) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(outputs[i], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(outputs[i]);
    Reap(children[i]);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    reports.push_back(text.empty() ? "no report" : text);
  }
  const double took = Seconds(start, Clock::now());
  const long peak = threads.Stop();
  for (pid_t p : spinners) kill(p, SIGKILL);
  for (pid_t p : spinners) Reap(p);
  std::printf("flood: %d senders x %d requests beside %d busy loops, %.1f s\n", senders, requests, busy, took);
  std::printf("worker threads: %ld idle, %ld at the peak\n", idle, peak);
  for (size_t i = 0; i < reports.size(); ++i) std::printf("sender %zu: %s\n", i, reports[i].c_str());
  host.Close(30000);
  std::filesystem::remove_all(dir);
  return 0;
}

// ---- dumps

std::string Program(size_t dataSize) {
  std::string data(dataSize, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return pe_fixtures::pe_builder()
      .add_section(".text", std::string(2048, '\x90') + "\xC3", pe_fixtures::scn_text)
      .add_section(".data", data, pe_fixtures::scn_data)
      .build()
      .bytes;
}

int Dumps(size_t mib, int concurrent) {
  const std::string dir = "/tmp/ostrik-pool-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/large.exe";
  {
    const std::string bytes = Program(mib << 20);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  TestWorker host("pbdumps", dir);
  if (!host.Start()) {
    std::fprintf(stderr, "pool_bench: %s\n", host.startError.c_str());
    return 1;
  }
  const pid_t worker = static_cast<pid_t>(host.pid);
  HostClient& client = *host.client;
  const long before = StatusField(worker, "VmRSS");
  std::vector<std::string> guids;
  Sampler rss(worker, "VmRSS");
  Sampler threads(worker, "Threads");
  const auto start = Clock::now();
  for (int i = 0; i < concurrent; ++i) {
    guids.push_back(NewCommandGuid());
    const std::string json =
        std::string(R"({"request":"Command","class":"ML","id":"PEFeaturesToJson","CommandGUID":")") + guids.back() +
        R"(","FilePath":)" + JsonQuote(file) + R"(,"JsonPath":)" + JsonQuote(dir + "/f" + std::to_string(i) + ".json") +
        "}";
    if (client.SendCommand(json, true, false) != 0) std::fprintf(stderr, "pool_bench: send %d failed\n", i);
  }
  int answered = 0;
  for (const std::string& g : guids)
    if (client.WaitForNotification(g, 600000)) ++answered;
  const auto last = Clock::now();
  const long atLast = StatusField(worker, "VmRSS");
  const long peak = rss.Stop();
  const long peakThreads = threads.Stop();
  std::printf(
      "dumps: %d x PEFeaturesToJson of one %zu MiB file, %d answered in %.1f s, worker threads at the peak %ld\n",
      concurrent, mib, answered, Seconds(start, last), peakThreads);
  std::printf("worker resident: before %ld MiB, peak %ld MiB, at the last answer %ld MiB", before >> 10, peak >> 10,
              atLast >> 10);
  for (int after : {1, 3, 10}) {
    std::this_thread::sleep_until(last + std::chrono::seconds(after));
    std::printf(", +%ds %ld MiB", after, StatusField(worker, "VmRSS") >> 10);
  }
  std::printf("\n");
  host.Close(30000);
  std::filesystem::remove_all(dir);
  return 0;
}

// ---- blocked

// Writes one message every 10 ms to the endpoint for the seconds given, each carrying its
// send time; prints "written <n> failed <n> last error <e>".
int RunWriter(const std::string& target, int seconds) {
  ObVessik sender;
  sender.SetEncryptByDefault(true);
  int written = 0, failed = 0;
  DWORD lastError = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (auto next = Clock::now(); next < end; next += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_until(next);
    const std::string text = std::to_string(Clock::now().time_since_epoch().count());
    ObSendOptions options;
    options.openTimeout = ObOpenTimeoutOnce;
    DWORD e = sender.Send(platform::ToWide(target).c_str(), text.c_str(), ObSizeText, options, 0);
    if (e) {
      ++failed;
      lastError = e;
    } else {
      ++written;
    }
  }
  std::printf("written %d failed %d last error %lu\n", written, failed, static_cast<unsigned long>(lastError));
  return 0;
}

class Counting : public ObVessik {
 public:
  ~Counting() override { Stop(); }
  void OnReceive(ObMessageHeader* header, uint32_t size, PTP_CALLBACK_INSTANCE) override {
    const char* text = reinterpret_cast<const char*>(header) + header->payloadOffset;
    const auto sent = Clock::time_point(Clock::duration(std::atoll(text)));
    const auto now = Clock::now();
    std::lock_guard lk(m);
    ++handled;
    if (now < blockedUntil) ++duringBlock;
    if (now - sent > std::chrono::milliseconds(100)) ++late;
  }
  std::mutex m;
  int handled = 0, duringBlock = 0, late = 0;
  Clock::time_point blockedUntil;
};

int Blocked(int items, int seconds) {
  const std::string name = "pbblk" + std::to_string(getpid());
  Counting endpoint;
  if (DWORD e = endpoint.Open(platform::ToWide(name).c_str(), nullptr, 0, ObIoWorkItems, nullptr)) {
    std::fprintf(stderr, "pool_bench: open %lu\n", static_cast<unsigned long>(e));
    return 1;
  }
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> ended{0};
  const auto start = Clock::now();
  // Each blocks until the same moment, whether it ran at once or waited for a thread.
  struct Blocker {
    HANDLE release;
    Clock::time_point until;
    std::atomic<int>* ended;
  } blocker{release, start + std::chrono::seconds(seconds), &ended};
  Sampler threads(getpid(), "Threads");
  {
    std::lock_guard lk(endpoint.m);
    endpoint.blockedUntil = start + std::chrono::seconds(seconds);
  }
  for (int i = 0; i < items; ++i)
    TrySubmitThreadpoolCallback(
        [](PTP_CALLBACK_INSTANCE, PVOID p) {
          auto* b = static_cast<Blocker*>(p);
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(b->until - Clock::now()).count();
          if (left > 0) WaitForSingleObject(b->release, static_cast<DWORD>(left));
          ++*b->ended;
        },
        &blocker, nullptr);
  int out[2];
  if (pipe(out) != 0) return 1;
  const pid_t writer = fork();
  if (writer == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(selfPath.c_str(), selfPath.c_str(), "--writer", name.c_str(), std::to_string(seconds).c_str(),
          (char*)nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string report;
  char buffer[256];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  Reap(writer);
  while (!report.empty() && report.back() == '\n') report.pop_back();
  // What is still queued is handled once the items have ended.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds + 60);
  while (ended.load() < items && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const long peak = threads.Stop();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::lock_guard lk(endpoint.m);
  std::printf(
      "blocked: %d work items blocked for %d s, a message every 10 ms; this process's threads at the peak %ld\n", items,
      seconds, peak);
  std::printf("writer: %s\n", report.c_str());
  std::printf("endpoint: %d handled while the items blocked, %d in all, %d more than 100 ms after they were sent\n",
              endpoint.duringBlock, endpoint.handled, endpoint.late);
  SetEvent(release);
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: pool_bench flood|dumps|blocked [options] (see the source)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  selfPath = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv[0]);
  if (argc == 4 && std::strcmp(argv[1], "--sender") == 0) return RunSender(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "--writer") == 0) return RunWriter(argv[2], std::atoi(argv[3]));
  if (argc < 2) return Usage();
  std::map<std::string, long> options;
  for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = std::atol(argv[i + 1]);
  auto option = [&](const char* name, long fallback) { return options.count(name) ? options[name] : fallback; };
  const std::string mode = argv[1];
  if (mode == "flood")
    return Flood(static_cast<int>(option("--senders", 4)), static_cast<int>(option("--requests", 10000)),
                 static_cast<int>(option("--busy", 6)));
  if (mode == "dumps")
    return Dumps(static_cast<size_t>(option("--mib", 96)), static_cast<int>(option("--concurrent", 16)));
  if (mode == "blocked")
    return Blocked(static_cast<int>(option("--items", 600)), static_cast<int>(option("--seconds", 15)));
  return Usage();
}
