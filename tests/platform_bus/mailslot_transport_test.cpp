// The Linux mailslot transport under hostile and heavy use: who may write, what a record may
// carry, how deep the queue is and what a writer meets when a reader falls behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "platform/win32.h"
#include "tests/support/child_process.h"
#include "tests/support/sockets.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

std::wstring UniqueName(const wchar_t* tag) {
  static std::atomic<int> n{0};
  return L"\\\\.\\mailslot\\busplat_transport\\" + std::wstring(tag) + L"_" + std::to_wstring(getpid()) + L"_" +
         std::to_wstring(++n);
}

// The socket address of a mailslot, derived as a writer in another language would.
sockaddr_un AddressOf(const std::wstring& name, socklen_t* len) {
  std::string rest;
  for (wchar_t c : name.substr(13)) rest += static_cast<char>(c >= L'a' && c <= L'z' ? c - 32 : c);
  const std::string text = "vessik-mailslot/" + test_support::Sha256Hex20(rest);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, text.data(), text.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  return addr;
}

// Connects as a writer in another language would, sends one record with the given descriptors
// and closes: 0 or errno.
int SendRaw(const std::wstring& name, const void* data, size_t size, std::vector<int> fds = {}) {
  socklen_t len;
  sockaddr_un addr = AddressOf(name, &len);
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    close(s);
    return err;
  }
  int err = test_support::SendRecord(s, data, size, fds, 0) < 0 ? errno : 0;
  close(s);
  return err;
}

struct Descriptor {
  uint32_t magic;
  uint32_t reserved;
  uint64_t length;
};

// A memory file of fileSize bytes (sparse), with the given seals.
int MemoryFile(uint64_t fileSize, int seals) {
  int fd = memfd_create("transport-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(fileSize)) != 0) return -1;
  if (seals && fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
  return fd;
}

constexpr int kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

struct Reader {
  std::wstring name;
  HANDLE h;
  explicit Reader(const wchar_t* tag, DWORD timeout = 5000) : name(UniqueName(tag)) {
    h = CreateMailslotW(name.c_str(), 0, timeout, nullptr);
  }
  ~Reader() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // The next message, or "<error N>".
  std::string Next(DWORD capacity = 1 << 20) {
    std::string buf(capacity, '\0');
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), capacity, &n, nullptr)) return "<error " + std::to_string(GetLastError()) + ">";
    buf.resize(n);
    return buf;
  }
  DWORD NextSize() {
    DWORD next = 0;
    GetMailslotInfo(h, nullptr, &next, nullptr, nullptr);
    return next;
  }
  ULONGLONG Malformed() {
    ULONGLONG refused = 0, malformed = 0;
    GetMailslotDiscards(h, &refused, &malformed);
    return malformed;
  }
};

DWORD Write(const std::wstring& name, const std::string& text) {
  HANDLE w = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (w == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  DWORD err = WriteFile(w, text.data(), (DWORD)text.size(), &written, nullptr) ? 0 : GetLastError();
  CloseHandle(w);
  return err;
}

// Each record is not a message the reader may take: it is dropped, counted, and the message
// after it arrives as if nothing had happened.
TEST(MailslotTransport, MalformedRecordsAreDroppedAndReadingGoesOn) {
  struct Case {
    const char* what;
    uint64_t length;    // in the descriptor
    uint64_t fileSize;  // of the memory file
    int seals;
    uint32_t magic = 0x4D534C56u;
    int files = 1;
    bool pipeInstead = false;
  };
  const Case cases[] = {
      {"length 0xFFFFFFFF", 0xFFFFFFFFull, 0xFFFFFFFFull, kAllSeals},
      {"length 0xFFFFF000", 0xFFFFF000ull, 0xFFFFF000ull, kAllSeals},
      {"length 2^32", 1ull << 32, 1ull << 32, kAllSeals},
      {"above 64 MiB", (64ull << 20) + 1, (64ull << 20) + 1, kAllSeals},
      {"length is not the file size", 100, 200, kAllSeals},
      {"no seals", 70000, 70000, 0},
      {"writable", 70000, 70000, F_SEAL_SHRINK | F_SEAL_GROW},
      {"other magic", 70000, 70000, kAllSeals, 0x12345678u},
      {"two files", 70000, 70000, kAllSeals, 0x4D534C56u, 2},
      {"a pipe", 10, 10, 0, 0x4D534C56u, 1, true},
  };
  Reader r(L"malformed");
  ASSERT_NE(r.h, INVALID_HANDLE_VALUE);
  ULONGLONG dropped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> fds;
    for (int i = 0; i < c.files; ++i) {
      if (c.pipeInstead) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fds.push_back(p[0]);
        close(p[1]);
      } else {
        fds.push_back(MemoryFile(c.fileSize, c.seals));
        ASSERT_GE(fds.back(), 0);
      }
    }
    Descriptor d{c.magic, 0, c.length};
    ASSERT_EQ(SendRaw(r.name, &d, sizeof d, fds), 0);
    for (int fd : fds) close(fd);
    ASSERT_EQ(Write(r.name, "after"), 0u);
    EXPECT_EQ(r.Next(), "after");
    EXPECT_EQ(r.Malformed(), ++dropped);
  }
  // Inline records longer than any writer of ours sends.
  std::string big(100000, 'b');
  ASSERT_EQ(SendRaw(r.name, big.data(), big.size()), 0);
  ASSERT_EQ(Write(r.name, "after"), 0u);
  EXPECT_EQ(r.Next(), "after");
  EXPECT_EQ(r.Malformed(), ++dropped);
  EXPECT_EQ(r.NextSize(), MAILSLOT_NO_MESSAGE);

  // A well-formed memory file passes, also for a small message.
  int fd = MemoryFile(0, 0);
  ASSERT_EQ(write(fd, "small", 5), 5);
  ASSERT_EQ(fcntl(fd, F_ADD_SEALS, kAllSeals), 0);
  Descriptor d{0x4D534C56u, 0, 5};
  ASSERT_EQ(SendRaw(r.name, &d, sizeof d, {fd}), 0);
  close(fd);
  EXPECT_EQ(r.Next(), "small");
}

// The reader queues far more than a connection holds: a writer that outruns it loses nothing and
// waits for nothing, however slow the reader, while it stays within its share of the reader
// (64 connections, some 17000 messages this small).
TEST(MailslotTransport, QueueIsFarDeeperThanTheSocket) {
  Reader r(L"deep");
  ASSERT_NE(r.h, INVALID_HANDLE_VALUE);
  HANDLE w = CreateFileW(r.name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  const int kMessages = 10000;
  for (int i = 0; i < kMessages; ++i) {
    std::string text = "m" + std::to_string(i);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(w, text.data(), (DWORD)text.size(), &written, nullptr)) << i << ": " << GetLastError();
  }
  CloseHandle(w);
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(r.Next(4096), "m" + std::to_string(i));
  DWORD count = 5;
  ASSERT_TRUE(GetMailslotInfo(r.h, nullptr, nullptr, &count, nullptr));
  EXPECT_EQ(count, 0u);
}

// A reader that holds its maximum fails a writer's writes at once, once the writer's share of it
// is full too, instead of stalling them, and takes writes again once it has caught up; nothing it
// accepted is lost or reordered.
TEST(MailslotTransport, FullReaderFailsWritesAtOnceAndRecovers) {
  Reader r(L"full");
  ASSERT_NE(r.h, INVALID_HANDLE_VALUE);
  HANDLE w = CreateFileW(r.name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  std::string message(1 << 20, 'f');
  int accepted = 0;
  DWORD err = 0;
  auto fill = [&] {
    for (; accepted < 1000; ++accepted) {
      std::memcpy(message.data(), &accepted, sizeof accepted);
      DWORD written = 0;
      if (!WriteFile(w, message.data(), (DWORD)message.size(), &written, nullptr)) {
        err = GetLastError();
        return;
      }
    }
  };
  // The writer's share of a reader that is behind fills first; the reader, once it has taken
  // all it holds (its own look takes it in at once), keeps it.
  fill();
  DWORD count = 0;
  ASSERT_TRUE(GetMailslotInfo(r.h, nullptr, nullptr, &count, nullptr));
  fill();
  EXPECT_LT(accepted, 1000) << "the queue has no bound";
  EXPECT_GE(accepted, 128) << "the queue holds less than a host may need";
  EXPECT_EQ(err, (DWORD)ERROR_NO_SYSTEM_RESOURCES);
  // Still full: a new handle opens (the mailslot exists) and its write fails the same way.
  EXPECT_EQ(Write(r.name, message), (DWORD)ERROR_NO_SYSTEM_RESOURCES) << "accepted " << accepted;

  for (int i = 0; i < accepted; ++i) {
    std::string got = r.Next(message.size());
    ASSERT_EQ(got.size(), message.size()) << i;
    int index = -1;
    std::memcpy(&index, got.data(), sizeof index);
    ASSERT_EQ(index, i);
    if (i == accepted * 3 / 4) {
      // Below half: writers are welcome again.
      EXPECT_EQ(Write(r.name, "again"), 0u);
    }
  }
  EXPECT_EQ(r.Next(), "again");
  CloseHandle(w);
}

// A reader that takes nothing (here: its process is stopped) ties up no writer and costs a
// bounded amount: writes are taken, each at once, until the writer's share of that reader is
// full (its 64 connections), then fail at once with 1450, never because time passed. Once it
// reads again, all that was taken arrives, in order, and writes go through again.
TEST(MailslotTransport, StuckReaderDoesNotTieUpWriters) {
  std::wstring name = UniqueName(L"stuck");
  busplat_test::Child reader = busplat_test::StartChild("collect", busplat_test::Narrow(name));
  ASSERT_EQ(reader.ReadLine(), "0");
  ASSERT_EQ(kill(reader.pid(), SIGSTOP), 0);
  HANDLE w = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  auto write = [&](const std::string& text) {
    DWORD written = 0;
    return WriteFile(w, text.data(), (DWORD)text.size(), &written, nullptr) ? 0u : GetLastError();
  };
  long taken = 0;
  DWORD err = 0;
  const auto start = std::chrono::steady_clock::now();
  while (taken < 1000000 && (err = write(std::to_string(taken))) == 0) ++taken;
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err, (DWORD)ERROR_NO_SYSTEM_RESOURCES);
  EXPECT_GT(taken, 1000) << "nothing was queued beyond one connection's few places";
  EXPECT_LT(taken, 1000000) << "a stopped reader took writes without bound";
  // Far less than the connect wait a write may spend once for each of its connections.
  EXPECT_LT(spent, std::chrono::seconds(6)) << "writes to a stopped reader waited";
  EXPECT_EQ(write(std::to_string(taken)), (DWORD)ERROR_NO_SYSTEM_RESOURCES);

  ASSERT_EQ(kill(reader.pid(), SIGCONT), 0);
  const bool through = test_support::WaitUntil(
      [&] {
        if (write(std::to_string(taken)) != 0) return false;
        ++taken;
        return true;
      },
      30s, 10ms);
  EXPECT_TRUE(through) << "the reader took messages again but writes kept failing";
  EXPECT_EQ(write("end"), 0u);
  EXPECT_EQ(reader.ReadLine(), std::to_string(taken) + " in order");
  CloseHandle(w);
  reader.Kill();
}

// Many writers of one process outrun one reader: nothing is lost and each writer's messages
// arrive in the order it wrote them.
TEST(MailslotTransport, ManyWritersToOneSlowReaderKeepEachOrder) {
  Reader r(L"many");
  ASSERT_NE(r.h, INVALID_HANDLE_VALUE);
  constexpr int kWriters = 8, kEach = 3000;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      HANDLE w = CreateFileW(r.name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (w == INVALID_HANDLE_VALUE) {
        ++failures;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        DWORD written = 0;
        if (!WriteFile(w, text.data(), (DWORD)text.size(), &written, nullptr)) ++failures;
      }
      CloseHandle(w);
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kEach; ++n) {
    std::string got = r.Next(64);
    size_t colon = got.find(':');
    ASSERT_NE(colon, std::string::npos) << n << ": " << got;
    int t = std::stoi(got.substr(0, colon)), i = std::stoi(got.substr(colon + 1));
    ASSERT_TRUE(t >= 0 && t < kWriters) << got;
    ASSERT_EQ(i, next[t]) << "writer " << t << " out of order";
    ++next[t];
  }
}

// What a writer's process wrote to a reader that is behind reaches it after the process has
// ended, whether main returns or ExitProcess ends it: the kernel keeps it, not the writer.
class WrittenBeforeExit : public ::testing::TestWithParam<const char*> {};

TEST_P(WrittenBeforeExit, ReachesTheReader) {
  std::wstring name = UniqueName(L"atexit");
  busplat_test::Child reader = busplat_test::StartChild("collect", busplat_test::Narrow(name));
  ASSERT_EQ(reader.ReadLine(), "0");
  ASSERT_EQ(kill(reader.pid(), SIGSTOP), 0);
  busplat_test::Child writer =
      busplat_test::StartChild("write", "2000|" + std::string(GetParam()) + "|" + busplat_test::Narrow(name));
  EXPECT_EQ(writer.ReadLine(), "written");
  // It ends while its reader is still stopped: nothing of it waits for the reader.
  std::optional<int> status = writer.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  ASSERT_EQ(kill(reader.pid(), SIGCONT), 0);
  EXPECT_EQ(reader.ReadLine(), "2000 in order");
  reader.Kill();
}

INSTANTIATE_TEST_SUITE_P(Ends, WrittenBeforeExit, ::testing::Values("return", "exit"));

// A reader in another language that follows docs/bus.md: accept, read the credentials, empty
// each connection in the order it was accepted, a record at a time. It starts only after the
// writer's process has ended, so every message comes out of the kernel's keeping, in order.
TEST(MailslotTransport, ReaderOfAnotherLanguageGetsAllOfAnEndedWriter) {
  std::wstring name = UniqueName(L"slow");
  socklen_t len;
  sockaddr_un addr = AddressOf(name, &len);
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0) << errno;
  ASSERT_EQ(listen(listener, SOMAXCONN), 0);
  constexpr int kCount = 1000;  // several connections' worth
  busplat_test::Child writer =
      busplat_test::StartChild("write", std::to_string(kCount) + "|return|" + busplat_test::Narrow(name));
  EXPECT_EQ(writer.ReadLine(), "written");
  std::optional<int> status = writer.Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  fcntl(listener, F_SETFL, O_NONBLOCK);
  int taken = 0, connections = 0;
  bool inOrder = true, ended = false;
  for (int c; !ended && (c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(c)) {
    ++connections;
    ucred cred{};
    socklen_t credLen = sizeof cred;
    ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &credLen), 0);
    EXPECT_EQ(cred.uid, geteuid());
    char buffer[64];
    ssize_t n;
    while (!ended && (n = recv(c, buffer, sizeof buffer - 1, 0)) > 0) {
      buffer[n] = '\0';
      if (std::strcmp(buffer, "end") == 0) {
        ended = true;
        break;
      }
      if (std::atoi(buffer) != taken) inOrder = false;
      ++taken;
    }
  }
  close(listener);
  EXPECT_TRUE(ended) << "lost after " << taken;
  EXPECT_EQ(taken, kCount);
  EXPECT_TRUE(inOrder);
  EXPECT_GT(connections, 1) << "the writer never had to move on to a new connection";
}

// A creator killed with SIGKILL leaves nothing behind: its name is gone with its socket, and no
// file of any mailslot exists for another user to plant, replace or link.
TEST(MailslotTransport, KilledCreatorLeavesNoName) {
  std::wstring name = UniqueName(L"killed");
  busplat_test::Child holder = busplat_test::StartChild("hold", busplat_test::Narrow(name));
  ASSERT_EQ(holder.ReadLine(), "0");
  std::vector<std::string> names;
  for (const std::string& n : busplat_test::UnixSocketNames(busplat_test::SocketInodesOf(holder.pid())))
    if (n.starts_with("@vessik-mailslot/")) names.push_back(n);
  ASSERT_EQ(names.size(), 1u);
  kill(holder.pid(), SIGKILL);
  holder.Wait(std::chrono::seconds(60));
  bool listed = true;
  test_support::WaitUntil(
      [&] {
        listed = false;
        std::ifstream table("/proc/net/unix");
        std::string line;
        while (std::getline(table, line))
          if (line.ends_with(names[0])) listed = true;
        return !listed;
      },
      2s, 20ms);
  EXPECT_FALSE(listed) << names[0] << " outlived its process";
  HANDLE again = CreateMailslotW(name.c_str(), 0, 0, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(again);
}

// Who may write: the creator's user and root always; with the INTERACTIVE grant also the users of
// the process that started the creator (the session that started it, here as sudo does: real
// user 65534, effective root); nobody else, grant or not. Refused connections are closed unread
// and counted.
TEST(MailslotTransport, OnlyOwnerRootAndTheGrantedSessionAreHeard) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users (CI runs the tests as root)";
  struct Case {
    const char* mode;
    const char* expected;  // lines between "sent" and the refused count
    int refused;
  } cases[] = {
      {"nogrant", "root", 2},  // session (65534) and other (65533) refused
      {"grant", "session root", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::wstring name = UniqueName(L"rights");
    std::string narrow = busplat_test::Narrow(name);
    busplat_test::Child session = busplat_test::StartChild("session", std::string(c.mode) + ":" + narrow);
    ASSERT_EQ(session.ReadLine(), "ready");
    ASSERT_EQ(session.ReadLine(), "sent");
    busplat_test::Child other = busplat_test::StartChild("writeas", "65533:other:" + narrow);
    // The connection is closed unread: the write went into it, or found it closed already.
    const std::string refusedWrite = other.ReadLine();
    EXPECT_TRUE(refusedWrite == "0" || refusedWrite == "109") << refusedWrite;
    other.Wait(std::chrono::seconds(60));
    busplat_test::Child self = busplat_test::StartChild("writeas", "0:root:" + narrow);
    EXPECT_EQ(self.ReadLine(), "0");
    self.Wait(std::chrono::seconds(60));
    busplat_test::Child end = busplat_test::StartChild("writeas", "0:end:" + narrow);
    EXPECT_EQ(end.ReadLine(), "0");
    end.Wait(std::chrono::seconds(60));
    std::string heard, line;
    while ((line = session.ReadLine()).rfind("refused ", 0) != 0 && !line.empty())
      heard += (heard.empty() ? "" : " ") + line;
    EXPECT_EQ(heard, c.expected);
    EXPECT_EQ(line, "refused " + std::to_string(c.refused));
    session.Wait(std::chrono::seconds(60));
  }
}

// The INTERACTIVE grant admits the users the process that started the reader had then. When
// that process ends, the kernel hands the reader to the nearest subreaper; one that then becomes
// another user is still refused.
TEST(MailslotTransport, SubreaperThatAdoptsTheReaderIsNotItsSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users (CI runs the tests as root)";
  std::wstring name = UniqueName(L"adopted");
  std::string narrow = busplat_test::Narrow(name);
  busplat_test::Child adopter = busplat_test::StartChild("adopter", narrow);
  ASSERT_EQ(adopter.ReadLine(), "ready");
  ASSERT_EQ(adopter.ReadLine(), "sent");
  busplat_test::Child end = busplat_test::StartChild("writeas", "0:end:" + narrow);
  EXPECT_EQ(end.ReadLine(), "0");
  end.Wait(std::chrono::seconds(60));
  EXPECT_EQ(adopter.ReadLine(), "refused 1") << "the subreaper's user was heard";
  adopter.Wait(std::chrono::seconds(60));
}

// Another user's connections that pass lingering sockets are closed on a thread set apart for
// it, one linger at a time. While too many wait there, the reader takes no new connections: what
// they hold waits in the kernel; a writer that was in before is read as usual. Once the
// lingering ends, the new connections are taken in.
TEST(MailslotTransport, LingeringDescriptorsHoldUpNoReader) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (CI runs the tests as root)";
  std::wstring name = UniqueName(L"lingering");
  const std::string narrow = busplat_test::Narrow(name);
  busplat_test::Child reader = busplat_test::StartChild("grantee", "nogrant:" + narrow);
  ASSERT_EQ(reader.ReadLine(), "ready");
  HANDLE before = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(before, INVALID_HANDLE_VALUE);
  auto write = [&](const std::string& text) {
    DWORD written = 0;
    return WriteFile(before, text.data(), (DWORD)text.size(), &written, nullptr) ? 0u : GetLastError();
  };
  ASSERT_EQ(write("in before"), 0u);
  ASSERT_EQ(reader.ReadLine(), "in before");
  // Stopped while the attacker sends, the reader holds the last reference to every socket.
  ASSERT_EQ(kill(reader.pid(), SIGSTOP), 0);
  constexpr int kLingering = 300;  // more than the closing thread may hold
  test_support::ChildProcess attacker;
  test_support::ChildOptions as;
  as.user = test_support::kOtherUser;
  as.lifetime = std::chrono::seconds(120);
  attacker.Fork(
      [name] {
        socklen_t len;
        sockaddr_un addr = AddressOf(name, &len);
        std::vector<int> peers;  // open and unread while this process lives
        int sent = 0;
        for (int i = 0; i < kLingering; ++i) {
          int tcp = -1, peer = -1;
          if (!test_support::LingeringSocket(&tcp, &peer, 600)) return 1;
          peers.push_back(peer);
          int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
          if (connect(s, reinterpret_cast<sockaddr*>(&addr), len) == 0)
            sent += test_support::SendRecord(s, "x", 1, {tcp}, 0) == 1;
          close(s);
          close(tcp);  // the record in the reader's backlog holds it now
        }
        std::printf("sent %d\n", sent);
        std::fflush(stdout);
        for (;;) pause();
      },
      as);
  ASSERT_EQ(attacker.ReadLine(), "sent " + std::to_string(kLingering));
  ASSERT_EQ(kill(reader.pid(), SIGCONT), 0);

  // The closing thread holds its most, one at a time: so many sockets, and no more.
  auto held = [&] { return busplat_test::SocketInodesOf(reader.pid()).size(); };
  EXPECT_TRUE(test_support::WaitUntil([&] { return held() >= 256; }, 20s, 1ms)) << held();
  // A writer that was in before is read as usual; a new one's record waits in the kernel.
  EXPECT_EQ(write("established"), 0u);
  EXPECT_EQ(reader.ReadLine(), "established");
  busplat_test::Child newcomer = busplat_test::StartChild("writeas", "0:newcomer:" + narrow);
  EXPECT_EQ(newcomer.ReadLine(), "0");
  newcomer.Wait(std::chrono::seconds(60));
  EXPECT_LE(held(), 256u + 16) << "refused connections were held without bound";
  // The attacker's end: its peers go, each lingering close ends at once, and the new connection
  // is taken in.
  attacker.Kill();
  EXPECT_EQ(reader.ReadLine(), "newcomer");
  EXPECT_EQ(write("end"), 0u);
  EXPECT_EQ(reader.ReadLine(), "refused " + std::to_string(kLingering));
  reader.Wait(std::chrono::seconds(60));
  CloseHandle(before);
}

}  // namespace
