// Round trips between two processes: an encrypted 1 KiB request with a reply-to name, answered
// by the other process with a bus reply, as the host server answers its host; beside it, in the
// same run, the same exchange as a plain Unix datagram ping-pong, the floor the bus is held to.
//   bus_bench                 run the benchmarks (starts its own peer)
//   bus_bench --round-trips N encrypted|plain|datagram
//                             exactly N round trips of one kind and their rate, nothing else: a
//                             fixed amount of work for perf stat or strace -c to count per round trip
//   bus_bench --peer <name>   the answering process
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus/vessik.h"
#include "platform/text.h"

extern char** environ;

namespace {

std::string selfPath;

// Runs in the --peer process. A message that carries a reply-to offset gets a short JSON reply. A
// message without one sets quit, which ends RunPeer's wait.
class Answerer : public ObVessik {
 public:
  HANDLE quit = nullptr;
  ~Answerer() override { Stop(); }
  void OnReceive(ObMessageHeader* header, uint32_t, PTP_CALLBACK_INSTANCE) override {
    if (header->replyToOffset) {
      Reply(header, "{ \"error\":0 }");
    } else {
      SetEvent(quit);
    }
  }
};

// Opens the named vessik and reports the Open result on stdout as "ready <code>".
// PeerProcess::Start reads that line from its pipe and accepts only code 0. It then blocks until a
// message without reply-to arrives, and returns 1 if Open failed.
int RunPeer(const char* name) {
  Answerer answerer;
  // The event is created before Open, so a message that arrives right after Open always finds a
  // valid event to set.
  answerer.quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD error = answerer.Open(platform::ToWide(name).c_str(), nullptr, 0, 2, nullptr);
  std::printf("ready %u\n", static_cast<unsigned>(error));
  // stdout is a pipe here and so fully buffered. Without the flush the parent, which polls for
  // this line for at most 10 s, could miss it.
  std::fflush(stdout);
  if (error) return 1;
  WaitForSingleObject(answerer.quit, INFINITE);
  answerer.Stop();
  return 0;
}

void Reap(pid_t pid);
void Report(benchmark::State& state, std::vector<double>& latencies);

// The answering process. Start spawns this same executable with --peer and a name built from this
// process id, and Stop tells it to quit and reaps it. name is the address BusExchange sends its
// requests to.
struct PeerProcess {
  pid_t pid = -1;
  std::wstring name;
  bool Start() {
    // The pid in the name keeps two runs at the same time from sharing a peer name, e.g.
    // bench_peer_4242.
    std::string narrow = "bench_peer_" + std::to_string(getpid());
    name = platform::ToWide(narrow);
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and its copy of the read end is closed, so
    // the ready line comes back here.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string flag = "--peer";
    char* argv[] = {selfPath.data(), flag.data(), narrow.data(), nullptr};
    bool ok = posix_spawn(&pid, selfPath.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end at once, so if the child dies, read sees end of file instead
    // of hanging.
    close(fds[1]);
    char line[64] = {};
    pollfd p{fds[0], POLLIN, 0};
    // Waits up to 10 s for the line. line is zeroed and read never touches its last byte, so it
    // stays terminated. Only "ready 0" passes, since a nonzero %u code never begins with 0. If
    // posix_spawn failed, the short-circuit skips poll and read.
    ok = ok && poll(&p, 1, 10000) > 0 && read(fds[0], line, sizeof(line) - 1) > 0 && std::strncmp(line, "ready 0", 7) == 0;
    close(fds[0]);
    return ok;
  }
  // Sends a plain "quit" through the caller's opened vessik and then reaps the child. The send's
  // result is not checked, because Reap ends the child either way.
  void Stop(ObVessik& from) {
    ObSendOptions o;
    o.flags = ObFlagPlain;
    o.openTimeout = 1000;
    from.Send(name.c_str(), "quit", ObSizeText, o, 0);
    if (pid > 0) Reap(pid);
  }
};

// Waits a while for the child to end after it was told to (a peer that missed the word or
// hangs must not hang the benchmark), then kills it.
void Reap(pid_t pid) {
  int status = 0;
  // Checks 500 times, 10 ms apart, for about five seconds in all. The blocking waitpid after
  // SIGKILL collects the killed child so that no zombie remains.
  for (int waited = 0; waited < 5000; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// One requester with its peer: each Once() is a request and its bus reply.
class BusExchange {
 public:
  // 1024 bytes of 'r' whose last byte is NUL, so the request is a 1023-character text sent with
  // its terminator.
  explicit BusExchange(uint32_t flags) : flags_(flags), request_(1024, 'r') { request_.back() = '\0'; }
  ~BusExchange() {
    // The peer is told to quit through me_, so this must run before me_.Stop. started_ is already
    // set once the peer runs, even if Open fails after that.
    if (started_) peer_.Stop(me_);
    me_.Stop();
    if (done_) CloseHandle(done_);
  }
  const char* Start() {
    if (!peer_.Start()) return "peer did not start";
    started_ = true;
    if (me_.Open(nullptr, nullptr, 0, 0, nullptr) != 0) return "open failed";
    // Auto-reset: each completed wait resets it, so each Once waits for its own reply and not for
    // a leftover signal.
    done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return nullptr;
  }
  // One round trip. The entry asks for the reply to be copied into reply_ (at most 64 bytes, with
  // its size in replySize_) and for done_ to be set. Returns false on a send error or if no reply
  // comes within 5 s.
  bool Once() {
    ObReplyEntry entry;
    entry.kind = ObReplyKindCopy;
    entry.u.copy.buffer = reply_;
    entry.u.copy.capacity = sizeof(reply_);
    entry.u.copy.payloadSize = &replySize_;
    entry.event = done_;
    ObSendOptions options;
    options.flags = flags_;
    options.openTimeout = 1000;
    return me_.SendRequest(peer_.name.c_str(), request_.data(), 1024, options, entry) == 0 &&
           WaitForSingleObject(done_, 5000) == WAIT_OBJECT_0;
  }

 private:
  const uint32_t flags_;
  PeerProcess peer_;
  bool started_ = false;
  ObVessik me_;
  HANDLE done_ = nullptr;
  std::vector<char> request_;
  char reply_[64];
  uint32_t replySize_ = 0;
};

// The floor: a 1 KiB datagram to another process and a short one back, over a socket pair.
class DatagramExchange {
 public:
  DatagramExchange() : request_(1024, 'r') {}
  ~DatagramExchange() {
    if (pid_ > 0) {
      // Datagrams keep their boundaries, so the child sees exactly the 4 bytes "quit" and exits.
      // If it does not, Reap kills it.
      send(socket_, "quit", 4, 0);
      Reap(pid_);
    }
    if (socket_ >= 0) close(socket_);
  }
  const char* Start() {
    int pair[2];
    // Message boundaries let the child tell "quit" (4 bytes) from a request (1024 bytes) by
    // length. SOCK_CLOEXEC keeps these ends out of processes spawned later.
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return "socketpair failed";
    pid_ = fork();
    if (pid_ < 0) {
      close(pair[0]);
      close(pair[1]);
      return "fork failed";
    }
    // The child answers each datagram with 14 bytes (13 characters and NUL) until a read fails,
    // the pair closes or "quit" arrives. _exit skips the exit handlers and destructors inherited
    // from the parent.
    if (pid_ == 0) {
      close(pair[0]);
      char buffer[2048];
      for (;;) {
        ssize_t n = recv(pair[1], buffer, sizeof buffer, 0);
        if (n <= 0 || (n == 4 && std::memcmp(buffer, "quit", 4) == 0)) _exit(0);
        if (send(pair[1], "{ \"error\":0 }", 14, 0) < 0) _exit(1);
      }
    }
    close(pair[1]);
    socket_ = pair[0];
    return nullptr;
  }
  bool Once() {
    // Sends, waits up to 5 s for the answer, then reads it. Any failure or timeout returns false.
    pollfd p{socket_, POLLIN, 0};
    return send(socket_, request_.data(), request_.size(), 0) >= 0 && poll(&p, 1, 5000) == 1 &&
           recv(socket_, reply_, sizeof reply_, 0) > 0;
  }

 private:
  pid_t pid_ = -1;
  int socket_ = -1;
  std::vector<char> request_;
  char reply_[64];
};

// Shared loop for both exchange kinds. Start runs untimed, each Once is timed with steady_clock in
// microseconds, and Report runs at the end. A failed Start skips the benchmark, while a failed
// trip stops it but still reports the samples taken.
template <typename Exchange>
void Measure(benchmark::State& state, Exchange& exchange) {
  if (const char* error = exchange.Start()) {
    state.SkipWithError(error);
    return;
  }
  std::vector<double> latencies;
  // Reserves room for 1,048,576 samples up front, so runs up to that length never reallocate
  // during the loop.
  latencies.reserve(1 << 20);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!exchange.Once()) {
      state.SkipWithError("round trip failed");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Report(state, latencies);
}

void RoundTrip(benchmark::State& state, uint32_t flags) {
  BusExchange exchange(flags);
  Measure(state, exchange);
}

// Sorts the samples and picks the median at index size/2 and p99 at size*99/100, capped at the
// last index. With 1000 samples these are 500 and 990; with 50 they are 25 and 49; with one sample
// both are 0.
void Report(benchmark::State& state, std::vector<double>& latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  // kIsRate divides the sample count by the run's time, giving round trips per second.
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
}

void BM_UnixDatagramPingPong(benchmark::State& state) {
  DatagramExchange exchange;
  Measure(state, exchange);
}

void BM_EncryptedRequestAndBusReply(benchmark::State& state) { RoundTrip(state, ObFlagEncrypted); }
void BM_PlainRequestAndBusReply(benchmark::State& state) { RoundTrip(state, ObFlagPlain); }

// The sending half alone: build, encrypt, open, write and close, into a mailslot of this process.
void BM_SendEncrypted1KiB(benchmark::State& state) {
  // A second vessik in this process serves only as the destination. The loop never waits for
  // delivery, so each iteration times the sending alone.
  ObVessik sink;
  if (sink.Open(nullptr, nullptr, 0, 0, nullptr) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  ObVessik sender;
  std::vector<char> request(1024, 's');
  request.back() = '\0';
  for (auto _ : state) {
    ObSendOptions options;
    options.flags = ObFlagEncrypted;
    options.openTimeout = 1000;
    if (sender.Send(sink.OwnName().c_str(), request.data(), 1024, options, 0) != 0) {
      state.SkipWithError("send failed");
      break;
    }
  }
  sink.Stop();
}

void BM_EncryptInPlace1KiB(benchmark::State& state) {
  ObVessik e;
  uint8_t key[32], iv[16];
  e.GetKeyMaterial(key, 32, iv);
  // 16 bytes beyond the 1024 that are encrypted. size starts at the whole buffer and is reset each
  // iteration, because the call takes it by pointer.
  std::vector<uint8_t> buffer(1024 + 16, 'x');
  for (auto _ : state) {
    uint32_t size = static_cast<uint32_t>(buffer.size());
    AesCbcCrypt(ObAesEncrypt, buffer.data(), 1024, buffer.data(), &size, key, iv);
    benchmark::DoNotOptimize(buffer.data());
  }
  // Wipes the key copied out of e before it goes out of scope.
  SecureZeroMemory(key, sizeof(key));
}

// Real time is used because most of a round trip is the other process's work and this thread's
// waiting, which CPU time would not count.
BENCHMARK(BM_UnixDatagramPingPong)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EncryptedRequestAndBusReply)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainRequestAndBusReply)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SendEncrypted1KiB)->UseRealTime();
BENCHMARK(BM_EncryptInPlace1KiB);

template <typename Exchange>
int CountedRoundTrips(Exchange& exchange, long count, const char* kind) {
  if (const char* error = exchange.Start()) {
    std::fprintf(stderr, "%s\n", error);
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    if (!exchange.Once()) {
      std::fprintf(stderr, "round trip %ld failed\n", i);
      return 1;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %ld round trips in %.3f s, %.0f/s\n", kind, count, seconds, static_cast<double>(count) / seconds);
  return 0;
}

int RunCounted(const char* countText, const char* kind) {
  char* end = nullptr;
  // Rejects trailing characters such as "10x", as well as zero and negative counts. An empty
  // string parses to 0 and is rejected too. Usage errors return 2.
  long count = std::strtol(countText, &end, 10);
  if (!end || *end || count <= 0) {
    std::fprintf(stderr, "--round-trips wants a positive count\n");
    return 2;
  }
  if (std::strcmp(kind, "datagram") == 0) {
    DatagramExchange exchange;
    return CountedRoundTrips(exchange, count, kind);
  }
  if (std::strcmp(kind, "encrypted") == 0 || std::strcmp(kind, "plain") == 0) {
    // Only "encrypted" and "plain" reach this point, so the first letter tells them apart.
    BusExchange exchange(kind[0] == 'e' ? ObFlagEncrypted : ObFlagPlain);
    return CountedRoundTrips(exchange, count, kind);
  }
  std::fprintf(stderr, "--round-trips N encrypted|plain|datagram\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  char buffer[4096];
  // readlink does not terminate its result, so the string is built from the returned length, with
  // argv[0] as the fallback. PeerProcess spawns selfPath with --peer.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  selfPath = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string(argv[0]);
  // Both modes are checked before benchmark::Initialize, so their flags never reach the library's
  // argument parser.
  if (argc >= 3 && std::strcmp(argv[1], "--peer") == 0) return RunPeer(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "--round-trips") == 0) return RunCounted(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
