// Another local user against a real worker on the real bus. Every scenario runs in a process of
// its own in a private mount namespace with an empty /tmp (the build bound back into it), so that
// the attacker (uid 65534) may own whatever shared directory it likes there without disturbing
// anything else on the machine.
//   bus_attack_tests                         the tests
//   bus_attack_tests --scenario <name>       one scenario (inside the namespace), prints "ok" or why not
//   bus_attack_tests --attacker <mode> ...   the attacker's side (drops to uid 65534 first)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus/message.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/sockets.h"
#include "tools/ostrik-host/host_client.h"

namespace {

constexpr char kSharedDir[] = "/tmp/.vessik-mailslots";
constexpr uid_t kAttacker = test_support::kOtherUser;

std::string self;

std::string Hash(const std::string& endpoint) {
  std::string text = "VESSIK\\" + endpoint;
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c -= 32;
  return test_support::Sha256Hex20(text);
}

// Where a writer finds the endpoint: the abstract name, and the file that older builds used.
std::vector<std::pair<sockaddr_un, socklen_t>> AddressesOf(const std::string& endpoint) {
  std::vector<std::pair<sockaddr_un, socklen_t>> out;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "vessik-mailslot/" + Hash(endpoint);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  out.push_back({a, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())});
  sockaddr_un f{};
  f.sun_family = AF_UNIX;
  std::string path = std::string(kSharedDir) + "/" + Hash(endpoint);
  std::memcpy(f.sun_path, path.c_str(), path.size() + 1);
  out.push_back({f, static_cast<socklen_t>(sizeof f)});
  return out;
}

// One record with fd passed along, on a connection of its own, to every place the endpoint may
// be: how many took it.
int SendTo(const std::string& endpoint, const void* data, size_t size, int fd = -1) {
  int sent = 0;
  for (auto& [addr, len] : AddressesOf(endpoint)) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      close(s);
      continue;
    }
    if (test_support::SendRecord(s, data, size, fd >= 0 ? std::vector<int>{fd} : std::vector<int>{}, MSG_DONTWAIT) >= 0)
      ++sent;
    close(s);
  }
  return sent;
}

// A listening socket at the endpoint's address, as a reader in another language makes it.
int Listen(const std::string& endpoint) {
  auto [addr, len] = AddressesOf(endpoint)[0];
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s, SOMAXCONN) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The next record that arrives at a listener or one of its connections (kept in conns), within
// the patience: its size, or -1.
ssize_t ReceiveAny(int listener, std::vector<int>& conns, void* buffer, size_t size, int patienceMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
  for (;;) {
    for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) conns.push_back(c);
    for (int c : conns) {
      ssize_t n = recv(c, buffer, size, MSG_DONTWAIT);
      if (n > 0) return n;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (int c : conns) fds.push_back({c, POLLIN, 0});
    poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left.count(), 100)));
  }
}

// A sealed memory file of size bytes (sparse).
int SealedFile(uint64_t size) {
  int fd = memfd_create("attack", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

struct Descriptor {
  uint32_t magic, reserved;
  uint64_t length;
};

// A plain request with payload (its NUL included) whose reply goes to replyTo; no sender name.
std::string PlainRequest(const std::string& payload, const std::string& replyTo, uint64_t id) {
  ObMessageHeader h{};
  h.magic = ObMagicRequest;
  h.version = ObMessageVersion;
  h.flags = ObFlagPlain;
  h.messageId = id;
  h.senderNameOffset = ObHeaderSize;
  h.payloadOffset = ObHeaderSize + 1;
  h.payloadSize = static_cast<uint32_t>(payload.size() + 1);
  h.replyToOffset = static_cast<uint16_t>(h.payloadOffset + h.payloadSize);
  std::string m(reinterpret_cast<const char*>(&h), sizeof h);
  m += '\0';
  m += payload;
  m += '\0';
  m += replyTo;
  m += '\0';
  return m;
}

// Sends on a connected socket, waiting for room while the reader takes messages; false when
// the send failed or found no room for a minute.
bool SendWaiting(int s, const std::string& m) {
  for (int waits = 0; waits < 60;) {
    if (send(s, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, 1000) == 0) ++waits;
  }
  return false;
}

// Plain requests whose replies go to an endpoint that never reads, and the most threads the
// worker may have meanwhile: its pool stops at 512, which a writer tied up per reply reached.
constexpr int kFloodRequests = 3000;
constexpr size_t kThreadsMax = 128;
// After every so many requests the flooder waits for the answer to one of its own: the worker
// is then never far behind, however slowly a loaded machine lets it go, and the threads it has
// are those its replies hold up. One held up a second per reply needs the whole pool.
constexpr int kFloodRequestsPerPing = 20;

// How long each flooder of the flood scenario keeps at it, and the request the host sends
// meanwhile every so often, with the most its answer may take at the 99th percentile.
constexpr int kFloodSeconds = 10;
constexpr auto kProbeEvery = std::chrono::milliseconds(50);
constexpr double kProbeP99Ms = 100;

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; in >> part;) parts.push_back(part);
  return parts;
}

// ---- The attacker's side.

int RunAttacker(const std::string& mode, const std::string& arg) {
  if (mode != "as-root" && !test_support::BecomeUser(kAttacker)) return 3;
  std::string what = mode == "as-root" ? arg.substr(0, arg.find(' ')) : mode;
  std::string target = mode == "as-root" ? arg.substr(arg.find(' ') + 1) : arg;
  if (what == "plant-dir" || what == "racer" || what == "fifo") {
    mkdir(kSharedDir, 01777);
    chmod(kSharedDir, 01777);
  }
  if (what == "plant-dir") return 0;
  if (what == "fifo") {
    // Named like the lock file of a mailslot: a creator that opens it blocking hangs.
    std::string fifo = std::string(kSharedDir) + "/" + std::string(40, 'a') + ".lock";
    return mkfifo(fifo.c_str(), 0666) == 0 ? 0 : 4;
  }
  if (what == "racer") {
    // Swaps every socket that appears for a link to the victim, hoping for a chmod by path.
    int in = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(in, kSharedDir, IN_MOVED_TO | IN_CREATE);
    std::printf("ready\n");
    std::fflush(stdout);
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        std::string name = e->len ? e->name : "";
        if (name == target.substr(target.find('|') + 1)) {
          std::string link = std::string(kSharedDir) + "/.l" + name;
          symlink(target.substr(0, target.find('|')).c_str(), link.c_str());
          rename(link.c_str(), (std::string(kSharedDir) + "/" + name).c_str());
        }
        at += sizeof(inotify_event) + e->len;
      }
    }
  }
  if (what == "hijack") {
    // Takes the place of the worker's socket wherever it can, then listens for the host.
    std::vector<int> mine, conns;
    for (auto& [addr, len] : AddressesOf(target)) {
      if (addr.sun_path[0]) unlink(addr.sun_path);
      int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(s, SOMAXCONN) == 0) {
        if (addr.sun_path[0]) chmod(addr.sun_path, 0666);
        mine.push_back(s);
      } else {
        close(s);
      }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int got = 0;
    for (int i = 0; i < 300; ++i) {
      char b[65536];
      for (int s : mine)
        for (int c; (c = accept4(s, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) conns.push_back(c);
      for (int c : conns)
        while (recv(c, b, sizeof b, 0) > 0) ++got;
      usleep(10000);
    }
    std::printf("got %d\n", got);
    return 0;
  }
  if (what == "linger") {
    // Records that pass loopback TCP sockets with unsent data, a peer that never reads and
    // SO_LINGER on: whoever drops the last reference to one waits out the linger time.
    std::vector<int> peers;  // kept open and unread while the attacker lives
    int sent = 0;
    for (int i = 0; i < 16; ++i) {
      int tcp = -1, peer = -1;
      if (!test_support::LingeringSocket(&tcp, &peer, 60)) return 6;
      peers.push_back(peer);
      for (const std::string& endpoint : Split(target)) sent += SendTo(endpoint, "x", 1, tcp);
      // Whichever side lets go last waits out the linger: off this thread, so that the sending
      // goes on when it is this side.
      std::thread([tcp] { close(tcp); }).detach();
    }
    std::printf("sent %d\n", sent);
    std::fflush(stdout);
    for (;;) pause();
  }
  if (what == "flood") {
    // As fast as the endpoint takes them: a connection, a record of 200 bytes or 64 KiB, its end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kFloodSeconds);
    auto [addr, len] = AddressesOf(target)[0];
    static char record[64 * 1024];
    long connections = 0;
    std::printf("ready\n");
    std::fflush(stdout);
    while (std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 100; ++i, ++connections) {
        int c = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0)
          send(c, record, connections % 2 ? sizeof record : 200, MSG_DONTWAIT | MSG_NOSIGNAL);
        close(c);
      }
    }
    std::printf("flooded %ld\n", connections);
    return 0;
  }
  if (what == "squat") {
    // Takes a name first and reads whatever comes, until root says "done".
    int listener = Listen(target);
    if (listener < 0) return 6;
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<int> conns;
    int got = 0;
    char b[1 << 16];
    for (ssize_t n; (n = ReceiveAny(listener, conns, b, sizeof b, 120000)) >= 0; ++got)
      if (n == 4 && std::memcmp(b, "done", 4) == 0) break;
    std::printf("got %d\n", got);
    return 0;
  }
  if (what == "bogus") {
    // The length reads as "no message" and overflows the buffer growth.
    int fd = SealedFile(0xFFFFFFFFull);
    Descriptor d{0x4D534C56u, 0, 0xFFFFFFFFull};
    std::printf("sent %d\n", SendTo(target, &d, sizeof d, fd));
    return 0;
  }
  if (what == "memory") {
    int big = SealedFile(1ull << 30);
    Descriptor d{0x4D534C56u, 0, 1ull << 30};
    int sent = SendTo(target, &d, sizeof d, big);
    int shared = SealedFile(4u << 20);
    Descriptor s{0x4D534C56u, 0, 4u << 20};
    for (int i = 0; i < 300; ++i) {
      for (int tries = 0; tries < 200 && SendTo(target, &s, sizeof s, shared) == 0; ++tries) usleep(1000);
      ++sent;
    }
    std::printf("sent %d\n", sent);
    return 0;
  }
  if (what == "reply-flood") {
    // target: "<worker endpoint> <reply-to endpoint> <requests>". The reply-to endpoint is a
    // socket bound under the mailslot's name and never read: its queue is full after a few
    // replies, and stays full.
    std::istringstream in(target);
    std::string worker, stuck;
    int count = 0;
    in >> worker >> stuck >> count;
    // Never accepts: what the worker sends there stays in its backlog.
    int sink = Listen(stuck);
    if (sink < 0) return 6;
    const std::string pinged = stuck + "p";
    int ping = Listen(pinged);
    if (ping < 0) return 6;
    std::vector<int> pingConns;
    auto [addr, len] = AddressesOf(worker)[0];
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) return 7;
    std::printf("ready\n");
    std::fflush(stdout);
    const std::string payload = R"({"request":"Command","class":"MLD","id":"flood"})";
    int sent = 0;
    for (int i = 1; i <= count; ++i) {
      sent += SendWaiting(s, PlainRequest(payload, stuck, static_cast<uint64_t>(i)));
      if (i % kFloodRequestsPerPing == 0 &&
          SendWaiting(s, PlainRequest(payload, pinged, static_cast<uint64_t>(count + i)))) {
        static char reply[1 << 16];
        if (ReceiveAny(ping, pingConns, reply, sizeof reply, 30000) < 0) {
          std::printf("no answer to the flooder\n");
          return 8;
        }
      }
      if (i == count / 2) {
        std::printf("half\n");
        std::fflush(stdout);
      }
    }
    std::printf("sent %d\n", sent);
    std::fflush(stdout);
    for (;;) pause();  // the endpoint stays stuck until the scenario is done with the worker
  }
  if (what == "drive") {
    // Derives the bus key as anyone can and asks the worker to stop.
    ostrik_host::HostClient client(platform::ToWide("intruder" + std::to_string(getpid())), platform::ToWide(target));
    if (client.Open() != 0) return 5;
    uint64_t id = 0;
    client.SendCommand(R"({"request":"Command","class":"PELLAM","id":"Close"})", true, true, &id);
    auto reply = client.WaitForReply(id, 3000);
    std::printf("%s\n", reply ? reply->c_str() : "none");
    return 0;
  }
  return 2;
}

// ---- One scenario, inside the namespace.

using Process = test_support::ChildProcess;

Process StartAttacker(const std::string& mode, const std::string& arg) {
  Process p;
  p.Start({self, "--attacker", mode, arg});
  return p;
}

// The attacker's last line, once it has ended.
std::string Finished(Process& p) {
  std::string last, line;
  while (!(line = p.ReadLine()).empty()) last = line;
  p.Wait(std::chrono::seconds(60));
  return last;
}

// The most threads that pid had while the object lived, sampled every few milliseconds.
class ThreadPeak {
 public:
  explicit ThreadPeak(DWORD pid)
      : sampler_([this, path = "/proc/" + std::to_string(pid) + "/status"] {
          while (!stop_.load()) {
            std::ifstream status(path);
            for (std::string line; std::getline(status, line);)
              if (line.rfind("Threads:", 0) == 0) peak_ = std::max(peak_.load(), std::stoul(line.substr(8)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~ThreadPeak() { Stop(); }
  size_t Stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  std::thread sampler_;
};

size_t PeakMemoryKb(DWORD pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// Root's "done" to an attacker that listens under endpoint: it then says what it got.
void SayDone(const std::string& endpoint) { SendTo(endpoint, "done", 4); }

// Another user holds the host's endpoint name (the worker's results would go there) or the
// worker's (the host's requests would): whoever sends checks the owner first and sends nothing.
std::string Squatted(const std::string& name, const std::string& host) {
  const bool worker = name == "squat-worker";
  const std::string taken = worker ? "OstrikServer_" + host : host;
  Process squatter = StartAttacker("squat", taken);
  if (squatter.ReadLine() != "ready") return "squatter did not start";
  const std::string log = "/tmp/" + host + ".log";
  const std::string refusal = "belongs to S-1-22-1-" + std::to_string(kAttacker);
  std::string verdict;
  if (!worker) {
    // A worker started for that host name by its host (this process): its start-up notice
    // and an evaluation's result would carry paths to the squatter.
    Process ostrik;
    ostrik.Start({OSTRIK_WORKER_PATH, host, std::to_string(getpid()), log});
    auto logged = [&](const std::string& text) {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) return true;
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!logged("Initialization finished") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Requests still come from root's own endpoint; the result goes to the host name.
    ostrik_host::HostClient other(platform::ToWide(host + "x"), platform::ToWide(host));
    uint64_t id = 0;
    bool answered = other.Open() == 0 &&
                    other.SendCommand(R"({"request":"Command","class":"ML","id":"Evaluate","CommandGUID":"{G}",)"
                                      R"("FilePath":"/secret/missing.exe"})",
                                      true, true, &id) == 0 &&
                    other.WaitForReply(id, 30000).has_value();
    while (!logged("failed to send evaluate response = 5") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!logged("Initialization finished"))
      verdict = "worker start-up hung";
    else if (!answered)
      verdict = "worker did not answer";
    else if (!logged("[e] Not sending to \\\\.\\mailslot\\Vessik\\" + host + ": it " + refusal))
      verdict = "the worker's log names no refused owner";
    else if (!logged("failed to send evaluate response = 5"))
      verdict = "the result was not refused";
    other.SendCommand(R"({"request":"Command","class":"PELLAM","id":"Close"})", true, false);
    if (!ostrik.Wait(std::chrono::seconds(20))) ostrik.Kill();
  } else {
    // The worker ends at start-up, its name being taken; the real host tool, which then finds
    // the squatter under the worker's name, sends it nothing and says whose the name is.
    Process ostrik;
    ostrik.Start({OSTRIK_WORKER_PATH, host, std::to_string(getpid())});
    const std::optional<int> ended = ostrik.Wait(std::chrono::seconds(60));
    Process tool;
    tool.Start({"/bin/sh", "-c",
                "exec \"$0\" --name \"$1\" --send '{\"request\":\"Command\",\"class\":\"MLD\",\"id\":\"probe\"}' 2>&1",
                OSTRIK_HOST_TOOL, host});
    std::string out = tool.ReadAll(std::chrono::seconds(60));
    tool.Wait(std::chrono::seconds(30));
    if (!ended || !WIFEXITED(*ended) || WEXITSTATUS(*ended) != 1)
      verdict = "the worker did not end at start-up";
    else if (out.find("ostrik-host: not sending to") == std::string::npos || out.find(refusal) == std::string::npos)
      verdict = "the host did not see who holds the worker's name: " + out;
  }
  SayDone(taken);
  const std::string got = Finished(squatter);
  if (got != "got 0") return "the squatter received " + got;
  return verdict.empty() ? "ok" : verdict;
}

// Held while a flood runs: an abstract name, which every mount namespace shares and which goes
// with the process.
class FloodTurn {
 public:
  FloodTurn() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const char name[] = "ostrik-tests/flood-turn";
    std::memcpy(addr.sun_path + 1, name, sizeof name - 1);
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof name);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      if (errno != EADDRINUSE || std::chrono::steady_clock::now() > until) {
        close(fd_);
        fd_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~FloodTurn() {
    if (fd_ >= 0) close(fd_);
  }
  bool Taken() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string Scenario(const std::string& name) {
  using ostrik_host::HostClient;
  const std::string host = "atk" + std::to_string(getpid());
  const std::string workerEndpoint = "OstrikServer_" + host;
  Process racer;
  std::string victim = "/tmp/victim";
  if (name == "chmod-race") {
    int v = open(victim.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    close(v);
    racer = StartAttacker("racer", victim + "|" + Hash(workerEndpoint));
    if (racer.ReadLine() != "ready") return "racer did not start";
  } else if (name == "fifo-lock" || name == "hijack") {
    Process p = StartAttacker(name == "fifo-lock" ? "fifo" : "plant-dir", "");
    if (!Finished(p).empty()) return "planting failed";
  }

  if (name == "squat-host" || name == "squat-worker") return Squatted(name, host);

  HostClient client(platform::ToWide(host));
  if (client.Open() != 0) return "host endpoint did not open";
  ostrik_host::WorkerOptions options;
  options.path = platform::ToWide(OSTRIK_WORKER_PATH);
  if (!client.StartWorker(options)) return "worker did not start";
  std::string verdict;
  // A send refused while the worker's queue is still full (it drains behind large messages) is
  // tried again: what counts is that the worker answers before the deadline.
  auto ask = [&](DWORD timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint64_t id = 0;
    while (client.SendCommand(R"({"request":"Command","class":"MLD","id":"probe"})", true, true, &id) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return client.WaitForReply(id, static_cast<DWORD>(std::max<int64_t>(left.count(), 1))).has_value();
  };
  if (!client.WaitForInitialization(60000)) {
    verdict = "worker start-up hung";
  } else if (name == "chmod-race") {
    bool answered = ask(10000);
    struct stat st{};
    stat(victim.c_str(), &st);
    if ((st.st_mode & 07777) != 0600)
      verdict = "the victim file became mode " + std::to_string(st.st_mode & 07777);
    else if (!answered)
      verdict = "worker did not answer";
  } else if (name == "fifo-lock") {
    if (!ask(10000)) verdict = "worker did not answer";
  } else if (name == "hijack") {
    Process thief = StartAttacker("hijack", workerEndpoint);
    if (thief.ReadLine() != "ready") return "hijacker did not start";
    bool answered = ask(10000);
    std::string got = Finished(thief);
    if (got != "got 0") verdict = "the attacker received the host's requests (" + got + ")";
    else if (!answered) verdict = "worker did not answer";
  } else if (name == "bogus" || name == "bogus-as-root") {
    Process p = name == "bogus" ? StartAttacker("bogus", workerEndpoint)
                                : StartAttacker("as-root", "bogus " + workerEndpoint);
    Finished(p);
    if (!ask(10000)) verdict = "worker went deaf";
  } else if (name == "memory" || name == "memory-as-root") {
    Process p = name == "memory" ? StartAttacker("memory", workerEndpoint)
                                 : StartAttacker("as-root", "memory " + workerEndpoint);
    Finished(p);
    bool answered = ask(60000);  // it waits behind every large message queued before it
    size_t peak = PeakMemoryKb(client.WorkerPid());
    if (peak > 800 * 1024) verdict = "worker grew to " + std::to_string(peak / 1024) + " MiB";
    else if (!answered) verdict = "worker did not answer";
  } else if (name == "reply-flood") {
    // The flood comes from a user whose requests the worker takes (its own); every reply goes
    // to the attacker's stuck endpoint, whose connections fill and then refuse: no reply may
    // hold up a thread of the worker, nor its end.
    const std::string stuck = "stuck" + std::to_string(getpid());
    Process p =
        StartAttacker("as-root", "reply-flood " + workerEndpoint + " " + stuck + " " + std::to_string(kFloodRequests));
    if (p.ReadLine() != "ready") return "flooder did not start";
    ThreadPeak threads(client.WorkerPid());
    const bool halfSent = p.ReadLine(std::chrono::seconds(60)) == "half";
    const bool answeredDuring = ask(30000);
    const std::string sent = p.ReadLine(std::chrono::seconds(60));
    // Read behind every request of the flood: once answered, the worker has taken them all.
    const bool answeredAfter = ask(30000);
    const size_t peak = threads.Stop();
    DWORD code = 0;
    client.SendCommand(R"({"request":"Command","class":"PELLAM","id":"Close"})", true, false);
    const bool exited = client.WaitForWorkerExit(30000, &code);
    if (!halfSent || sent != "sent " + std::to_string(kFloodRequests))
      verdict = "the flood did not reach the worker (" + sent + ")";
    else if (peak > kThreadsMax)
      verdict = "the worker grew to " + std::to_string(peak) + " threads";
    else if (!answeredDuring)
      verdict = "worker did not answer during the flood";
    else if (!answeredAfter)
      verdict = "worker did not answer after the flood";
    else if (!exited)
      verdict = "worker did not end on Close";
    else if (code != 1)  // what the worker returns after a stop
      verdict = "worker ended with exit code " + std::to_string(code);
  } else if (name == "linger") {
    // Against the worker's endpoint and the host's: both keep answering, and the worker still
    // acts on Close, while the attacker holds the lingering sockets for a minute.
    Process p = StartAttacker("linger", workerEndpoint + " " + host);
    if (p.ReadLine().rfind("sent ", 0) != 0) return "attacker did not start";
    int answered = 0;
    for (int i = 0; i < 10; ++i) answered += ask(10000);
    DWORD code = 0;
    client.SendCommand(R"({"request":"Command","class":"PELLAM","id":"Close"})", true, false);
    const bool exited = client.WaitForWorkerExit(21000, &code);
    p.Kill();
    if (answered != 10)
      verdict = "the worker answered " + std::to_string(answered) + " of 10";
    else if (!exited)
      verdict = "worker did not end on Close";
  } else if (name == "flood" || name == "flood-host") {
    // Two processes of the attacker connect and send as fast as the endpoint takes them; the
    // host asks every 50 ms meanwhile. Its answers stay prompt and the worker stays small.
    // One flood on the machine at a time, whichever build's tests run beside: two flooders are
    // the attack, not four or six.
    FloodTurn turn;
    if (!turn.Taken()) return "no turn for the flood";
    const std::string target = name == "flood" ? workerEndpoint : host;
    Process flooders[2] = {StartAttacker("flood", target), StartAttacker("flood", target)};
    for (Process& f : flooders)
      if (f.ReadLine() != "ready") return "flooder did not start";
    ThreadPeak threads(client.WorkerPid());
    std::vector<double> ms;
    int unanswered = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kFloodSeconds);
    for (auto next = std::chrono::steady_clock::now(); next < until; next += kProbeEvery) {
      std::this_thread::sleep_until(next);
      const auto sent = std::chrono::steady_clock::now();
      if (!ask(10000)) ++unanswered;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    }
    const size_t peak = threads.Stop();
    std::string flooded[2] = {Finished(flooders[0]), Finished(flooders[1])};
    std::sort(ms.begin(), ms.end());
    const double p99 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    std::fprintf(stderr, "%s: %zu requests, p50 %.1f ms, p99 %.1f ms, slowest %.1f ms, %zu threads at most, %s, %s\n",
                 name.c_str(), ms.size(), ms.empty() ? 0 : ms[ms.size() / 2], p99, ms.empty() ? 0 : ms.back(), peak,
                 flooded[0].c_str(), flooded[1].c_str());
    size_t memoryKb = PeakMemoryKb(client.WorkerPid());
    if (flooded[0].rfind("flooded ", 0) != 0 || flooded[1].rfind("flooded ", 0) != 0)
      verdict = "a flooder failed";
    else if (unanswered)
      verdict = std::to_string(unanswered) + " requests unanswered";
    else if (p99 > kProbeP99Ms)
      verdict = "p99 of the host's requests " + std::to_string(p99) + " ms";
    else if (peak > kThreadsMax)
      verdict = "the worker grew to " + std::to_string(peak) + " threads";
    else if (memoryKb > 400 * 1024)
      verdict = "worker grew to " + std::to_string(memoryKb / 1024) + " MiB";
  } else if (name == "drive") {
    Process p = StartAttacker("drive", host);
    std::string reply = Finished(p);
    DWORD code = 0;
    if (reply != "none") verdict = "the worker answered another user: " + reply;
    else if (client.WaitForWorkerExit(0, &code)) verdict = "another user stopped the worker";
    else if (!ask(10000)) verdict = "worker did not answer";
  } else {
    verdict = "no such scenario";
  }
  racer.Kill();
  client.SendCommand(R"({"request":"Command","class":"PELLAM","id":"Close"})", true, false);
  if (!client.WaitForWorkerExit(20000)) client.KillWorker();
  return verdict.empty() ? "ok" : verdict;
}

// The entry of /tmp that holds path ("/tmp/clone" for "/tmp/clone/build/bin/x"); empty when
// path lies elsewhere.
std::string TopOfTmp(const std::string& path) {
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real) || std::strncmp(real, "/tmp/", 5) != 0) return "";
  const char* end = std::strchr(real + 5, '/');
  return end ? std::string(real, static_cast<size_t>(end - real)) : std::string(real);
}

// Mounts an empty /tmp, with the entries of the old one that hold the build bound back into it
// (the tests, the worker and what they load may all live under /tmp, as a fresh clone there does).
bool PrivateTmp() {
  std::vector<std::string> keep;
  auto add = [&keep](const std::string& path) {
    std::string top = TopOfTmp(path);
    if (!top.empty() && std::find(keep.begin(), keep.end(), top) == keep.end()) keep.push_back(top);
  };
  add(self);
  add(OSTRIK_WORKER_PATH);
  // The libraries that the test maps; the worker's come from the same trees.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (size_t at = line.find(" /"); at != std::string::npos) add(line.substr(at + 1));
  std::vector<int> held;
  for (const std::string& top : keep) {
    int fd = open(top.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    held.push_back(fd);
  }
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return false;
  for (size_t i = 0; i < keep.size(); ++i) {
    struct stat st{};
    fstat(held[i], &st);
    const std::string from = "/proc/self/fd/" + std::to_string(held[i]);
    if (S_ISDIR(st.st_mode) ? mkdir(keep[i].c_str(), 0755) != 0 : close(open(keep[i].c_str(), O_CREAT | O_WRONLY, 0644)) != 0)
      return false;
    if (mount(from.c_str(), keep[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    close(held[i]);
  }
  return true;
}

// Runs a scenario in a new mount namespace with a private /tmp; its verdict.
std::string RunIsolated(const std::string& name) {
  Process scenario;
  const bool forked = scenario.Fork([&] {
    setpgid(0, 0);
    if (!test_support::PrivateMounts() || !PrivateTmp()) {
      std::printf("no namespace\n");
      std::fflush(stdout);  // the copy ends with _exit, which would drop it
      return 0;
    }
    execl(self.c_str(), self.c_str(), "--scenario", name.c_str(), (char*)nullptr);
    return 127;
  });
  if (!forked) return "fork";
  const pid_t pid = scenario.pid();
  setpgid(pid, pid);
  // A scenario that hangs (as start-up did on a planted FIFO) is ended with everything it started.
  std::string out = scenario.ReadAll(std::chrono::seconds(180));
  if (!scenario.OutputEnded()) out += "\nscenario hung";
  kill(-pid, SIGKILL);
  scenario.Kill();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  size_t last = out.rfind('\n');
  return last == std::string::npos ? out : out.substr(last + 1);
}

class Attack : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the attacker as another user (CI runs the tests as root)";
  }
};

TEST_P(Attack, Fails) {
  std::string verdict = RunIsolated(GetParam());
  if (verdict == "no namespace") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(verdict, "ok");
}

// chmod-race: a chmod by path through a planted link made a root file writable by everyone.
// fifo-lock: a FIFO named like a lock file hung every mailslot creation.
// hijack: the owner of a pre-created shared directory replaced the worker's socket.
// bogus: a large-message descriptor of length 0xFFFFFFFF made the worker deaf for good.
// memory: large messages sharing one memory file took the worker past a gigabyte.
// drive: any user could stop the worker or get its answers.
// reply-flood: replies to a full endpoint each tied up a pool thread, until the pool was at its cap.
// linger: one record passing a lingering TCP socket blocked the endpoint for the linger time.
// flood, flood-host: two flooding processes slowed the host's requests to seconds and took the
// worker to the pool's cap.
// squat-host: another user bound the host's name first and received the worker's results.
// squat-worker: another user bound the worker's name first and received the host's requests.
INSTANTIATE_TEST_SUITE_P(OtherUser, Attack,
                         ::testing::Values("chmod-race", "fifo-lock", "hijack", "bogus", "bogus-as-root", "memory",
                                           "memory-as-root", "drive", "reply-flood", "linger", "flood", "flood-host",
                                           "squat-host", "squat-worker"));

// ---- Many senders that all want replies: none may be lost.

// One sender: count requests with a reply-to name to the worker of host, then waits for every
// reply; prints "lost <n>".
int RunSender(const std::string& host, int count) {
  ostrik_host::HostClient client(platform::ToWide(host + "s" + std::to_string(getpid())), platform::ToWide(host));
  if (client.Open() != 0) return 5;
  std::vector<uint64_t> ids(static_cast<size_t>(count));
  int failed = 0;
  for (uint64_t& id : ids)
    if (client.SendCommand(R"({"request":"Command","class":"MLD","id":"flood"})", true, true, &id) != 0) ++failed;
  int lost = failed;
  for (uint64_t id : ids)
    if (id && !client.WaitForReply(id, lost ? 1 : 30000)) ++lost;
  if (failed) std::fprintf(stderr, "sends failed: %d (last error %lu)\n", failed, (unsigned long)GetLastError());
  std::printf("lost %d\n", lost);
  return 0;
}

TEST(Flood, FourSendersLoseNoReply) {
  const std::string host = "fld" + std::to_string(getpid());
  ostrik_host::HostClient client(platform::ToWide(host));
  ASSERT_EQ(client.Open(), 0u);
  ostrik_host::WorkerOptions options;
  options.path = platform::ToWide(OSTRIK_WORKER_PATH);
  ASSERT_TRUE(client.StartWorker(options));
  ASSERT_TRUE(client.WaitForInitialization(60000));
  const char* env = std::getenv("OSTRIK_FLOOD_REQUESTS");
  const int perSender = env ? std::atoi(env) : 2000;
  std::vector<Process> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(StartAttacker("sender", host + " " + std::to_string(perSender)));
  for (Process& p : senders) EXPECT_EQ(Finished(p), "lost 0");
  client.SendCommand(R"({"request":"Command","class":"PELLAM","id":"Close"})", true, false);
  if (!client.WaitForWorkerExit(20000)) client.KillWorker();
}

}  // namespace

int main(int argc, char** argv) {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  self = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string(argv[0]);
  if (argc >= 3 && std::strcmp(argv[1], "--scenario") == 0) {
    std::printf("%s\n", Scenario(argv[2]).c_str());
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--attacker") == 0 && std::strcmp(argv[2], "sender") == 0) {
    std::string arg = argv[3];
    return RunSender(arg.substr(0, arg.find(' ')), std::atoi(arg.substr(arg.find(' ') + 1).c_str()));
  }
  if (argc >= 3 && std::strcmp(argv[1], "--attacker") == 0) return RunAttacker(argv[2], argc >= 4 ? argv[3] : "");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
