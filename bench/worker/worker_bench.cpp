// The whole worker over the bus, timed from the host's side: request-to-notification latency of
// a small PE file and of a script (beside the bus's own round trip), and PE evaluations per second with one request in
// flight, two (both PE workers busy) and all of them at once; a definition load, and a 64 MiB PE with the worker's peak
// memory.
//
//   worker_bench [--requests N] [--worker PATH] [--models DIR]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "tests/pe_fixtures/pe_fixture.h"
#include "tests/support/worker.h"
#include "tools/ostrik-host/host_client.h"

using namespace ostrik_host;
using namespace test_support;
using Clock = std::chrono::steady_clock;

namespace {

// Truncates any earlier file of that name. The path is returned without checking that the write
// succeeded, and the file is closed when out leaves scope.
std::string Write(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A PE32+ program with a few imports and dataSize bytes of data; it ends with a zero byte.
std::string Program(size_t dataSize) {
  // Each data byte is the top eight bits of a multiply-add sequence from a fixed seed, so the same
  // size always yields the same bytes.
  std::string data(dataSize, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  // Three named imports from one library, so the evaluated file has an import table to walk.
  pe_fixtures::import_library_spec kernel;
  kernel.name = "KERNEL32.dll";
  kernel.functions = {pe_fixtures::by_name("CreateFileW"), pe_fixtures::by_name("ReadFile"),
                      pe_fixtures::by_name("CloseHandle")};
  std::string bytes = pe_fixtures::pe_builder()
                          .add_section(".text", std::string(2048, '\x90') + "\xC3", pe_fixtures::scn_text)
                          .add_section(".data", data, pe_fixtures::scn_data)
                          .add_import(kernel)
                          .build()
                          .bytes;
  // Appends a zero byte only when the built image does not already end in one, which keeps the
  // promise in the function comment.
  if (bytes.back() != '\0') bytes.push_back('\0');
  return bytes;
}

// All fields are in microseconds, and all stay zero when there are no samples.
struct Stats {
  double p50 = 0, p99 = 0, mean = 0, max = 0;
};

// Takes the samples by value so sorting leaves the caller's vector untouched.
Stats Summarise(std::vector<double> us) {
  Stats s;
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  // Rounds q*(n-1) to the nearest index and clamps it to the last element. With n = 2000, p99 is
  // index 0.99*1999 + 0.5 = 1979.51, truncated to 1979, and p50 is index 1000.
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * (us.size() - 1) + 0.5))]; };
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  s.max = us.back();
  double sum = 0;
  for (double v : us) sum += v;
  s.mean = sum / us.size();
  return s;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// One client is shared by every lane thread. failures is atomic because those threads increment it
// concurrently.
struct Bench {
  HostClient* client;
  std::atomic<size_t> failures{0};

  // One request and its notification; the time between them in microseconds, or -1.
  double Once(const char* cls, const std::string& path) {
    // A fresh GUID ties the notification to this request alone.
    std::string guid = NewCommandGuid();
    auto start = Clock::now();
    auto n = client->Call(EvaluateRequest(cls, guid, path), guid, 30000);
    auto end = Clock::now();
    // A missing notification, or one whose text lacks "Success":true, counts as a failure and
    // yields -1 instead of a time.
    if (!n || n->text.find("\"Success\":true") == std::string::npos) {
      ++failures;
      return -1;
    }
    return std::chrono::duration<double, std::micro>(end - start).count();
  }

  // A request the worker only routes and answers with a bus reply: the bus's own share.
  std::vector<double> Pings(size_t count) {
    std::vector<double> us;
    for (size_t i = 0; i < count; ++i) {
      uint64_t id = 0;
      auto start = Clock::now();
      // Timed from the send until the bus reply for the id that SendCommand filled in. A failed
      // send or a missing reply skips the sample.
      if (client->SendCommand("{\"request\":\"Command\",\"class\":\"MLD\",\"id\":\"ping\"}", true, true, &id) != 0 ||
          !client->WaitForReply(id, 30000)) {
        ++failures;
        continue;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Drops the collected replies, so later measurements start with an empty message store.
    client->ClearMessages();
    return us;
  }

  // Failed requests are left out, so the vector can hold fewer than count samples; the n that
  // PrintLatency prints shows this.
  std::vector<double> Sequential(const char* cls, const std::string& path, size_t count) {
    std::vector<double> us;
    us.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      double t = Once(cls, path);
      if (t >= 0) us.push_back(t);
    }
    return us;
  }

  // Evaluations per second with `lanes` requests in flight, each lane one at a time.
  double Lanes(const std::string& path, size_t count, int lanes) {
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int l = 0; l < lanes; ++l) {
      threads.emplace_back([&, l] {
        // Lane l takes requests l, l+lanes, l+2*lanes and so on, so the lanes split count evenly.
        // For example, count 4000 over 2 lanes gives 2000 each.
        for (size_t i = l; i < count; i += lanes) Once(kPeClass, path);
      });
    }
    for (auto& t : threads) t.join();
    // The rate divides count by the wall time until every lane has finished, whether or not each
    // request succeeded.
    return count / Seconds(start, Clock::now());
  }

  // Evaluations per second with every request sent at once.
  double Flood(const std::string& path, size_t count) {
    // Clearing first makes GuidNotificationCount count only this flood's notifications.
    client->ClearMessages();
    auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
      std::string guid = NewCommandGuid();
      if (client->SendCommand(EvaluateRequest(kPeClass, guid, path), true, false) != 0) ++failures;
    }
    auto deadline = Clock::now() + std::chrono::seconds(120);
    // Polls every 200 us, for at most 120 s after the last send.
    while (client->GuidNotificationCount() < count && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double rate = client->GuidNotificationCount() / Seconds(start, Clock::now());
    // Each notification still missing at the deadline counts as a failure.
    if (client->GuidNotificationCount() < count) failures += count - client->GuidNotificationCount();
    client->ClearMessages();
    return rate;
  }
};

// The process's peak resident memory so far, in KiB (0 when it cannot be read).
size_t PeakMemoryKb(DWORD pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

void PrintLatency(const char* what, const std::vector<double>& us) {
  Stats s = Summarise(us);
  std::printf("%-34s n=%-6zu p50 %8.1f us   p99 %8.1f us   mean %8.1f us   max %8.1f us\n", what, us.size(), s.p50,
              s.p99, s.mean, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  size_t requests = 2000;
  std::string worker = OSTRIK_WORKER_PATH;
  std::string models = OSTRIK_BENCH_MODELS;
  const char* usage =
      "usage: worker_bench [--requests N] [--worker PATH] [--models DIR]\n"
      "Starts the worker (PATH, default this build's) and times it from the host's side: the\n"
      "bus round trip, request-to-notification latency of a small PE, a script and a 1 MiB PE,\n"
      "PE evaluations per second with 1, 2 and all requests in flight, a definition load, and\n"
      "a 64 MiB PE with the worker's peak memory. N requests per measurement (default 2000);\n"
      "DIR holds pe and script definitions (default: those the tests generate).\n";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    // Every option needs a following value. An unknown flag, or a known one at the end of the
    // command line, exits with status 2.
    if ((a != "--requests" && a != "--worker" && a != "--models") || i + 1 >= argc) {
      std::fprintf(stderr, "worker_bench: unknown option or no value: %s\n%s", a.c_str(), usage);
      return 2;
    }
    const std::string value = argv[++i];
    if (a == "--requests") {
      char* end = nullptr;
      requests = std::strtoull(value.c_str(), &end, 10);
      // Rejects an empty value, trailing characters such as "12x", and zero.
      if (value.empty() || *end != '\0' || requests == 0) {
        std::fprintf(stderr, "worker_bench: --requests needs a positive number\n%s", usage);
        return 2;
      }
    } else if (a == "--worker") {
      worker = value;
    } else {
      models = value;
    }
  }
  // The process id in the directory name keeps concurrent runs from sharing files.
  std::string dir = "/tmp/ostrik-worker-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string small = Write(dir, "small.exe", Program(4096));
  std::string medium = Write(dir, "medium.exe", Program(1 << 20));
  std::string script = Write(dir, "s.js", "function f(a){return a.split('').reverse().join('');}\nf('abc');\n");

  TestWorker host("wbench", dir);
  // Must be set before Start so that the chosen worker binary is launched.
  host.workerPath = platform::ToWide(worker);
  if (!host.Start()) {
    std::fprintf(stderr, "worker_bench: %s\n", host.startError.c_str());
    return 1;
  }
  HostClient& client = *host.client;
  Bench bench{&client};
  bool loaded = true;
  // Loads the pe and script definitions from models/pe and models/script, passing false where the
  // encrypted load below passes true.
  for (auto [cls, base] : {std::pair{kPeClass, "pe"}, std::pair{kScriptClass, "script"}}) {
    std::string guid = NewCommandGuid();
    auto n = client.Call(DefinitionLoadRequest(cls, guid, models + "/" + base, false), guid, 30000);
    // Stays true only if every load reported "Success":true.
    loaded = loaded && n && n->text.find("\"Success\":true") != std::string::npos;
  }
  if (!loaded) {
    std::fprintf(stderr, "worker_bench: the definitions in %s did not load\n", models.c_str());
    return 1;
  }
  std::printf("worker_bench: %zu requests per measurement, %s\n", requests, worker.c_str());
  // Results discarded: these runs only warm up the worker before anything is measured.
  bench.Sequential(kPeClass, small, 200);  // warm-up: pool threads, sockets, caches
  bench.Sequential(kScriptClass, script, 200);
  PrintLatency("bus round trip (routed, bus reply)", bench.Pings(requests));
  PrintLatency("latency small PE (4 KiB data)", bench.Sequential(kPeClass, small, requests));
  PrintLatency("latency script", bench.Sequential(kScriptClass, script, requests));
  // A quarter as many requests, because each file carries 1 MiB of data.
  PrintLatency("latency PE with 1 MiB data", bench.Sequential(kPeClass, medium, requests / 4));

  // The small PE gets twice the request count. Each row compares 2 in flight and all at once
  // against the single-lane rate.
  for (auto [label, path, count] : {std::tuple{"small PE", small, requests * 2}, std::tuple{"1 MiB PE", medium, requests}}) {
    double one = bench.Lanes(path, count, 1);
    double two = bench.Lanes(path, count, 2);
    double all = bench.Flood(path, count);
    std::printf("throughput %-9s  1 in flight %8.0f/s   2 in flight %8.0f/s (x%.2f)   all %zu at once %8.0f/s (x%.2f)\n",
                label, one, two, two / one, count, all, all / one);
  }
  // What a host should be ready to wait for: a definition load as a product ships it
  // (encrypted), and a large PE; and what the worker holds while it evaluates one.
  std::vector<double> loads;
  for (int i = 0; i < 20; ++i) {
    std::string guid = NewCommandGuid();
    auto start = Clock::now();
    // Twenty loads of the encrypted set in models/pe_enc; a failed load adds to the shared failure
    // count.
    auto n = client.Call(DefinitionLoadRequest(kPeClass, guid, models + "/pe_enc", true), guid, 30000);
    if (!n || n->text.find("\"Success\":true") == std::string::npos) {
      ++bench.failures;
      continue;
    }
    loads.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  PrintLatency("definition load (PE, encrypted)", loads);
  // VmHWM only rises, so each later reading includes every earlier peak. The three readings
  // therefore show how much further each step raised the high-water mark.
  const size_t peakBefore = PeakMemoryKb(client.WorkerPid());
  // 64u << 20 is 67108864 bytes of data.
  const std::string big = Write(dir, "big.exe", Program(64u << 20));
  PrintLatency("latency PE with 64 MiB data", bench.Sequential(kPeClass, big, 5));
  const size_t peakOne = PeakMemoryKb(client.WorkerPid());
  // Six requests over two lanes keep two 64 MiB evaluations in flight at once. The rate is
  // ignored; only the resulting memory peak is used.
  bench.Lanes(big, 6, 2);
  const size_t peakTwo = PeakMemoryKb(client.WorkerPid());
  std::printf(
      "worker peak memory (VmHWM): %zu MiB before, %zu MiB after 64 MiB PEs one at a time, %zu MiB two at once\n",
      peakBefore / 1024, peakOne / 1024, peakTwo / 1024);
  host.Close(30000);
  std::filesystem::remove_all(dir);
  if (bench.failures) std::printf("worker_bench: %zu requests failed or went unanswered\n", bench.failures.load());
  // Exits 1 if any request in any measurement failed or went unanswered.
  return bench.failures ? 1 : 0;
}
