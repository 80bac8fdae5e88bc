// The Linux mailslot's receive path on arbitrary traffic: connections opened and closed in any
// order, records of any size, empty ones, passed memory files that are sealed or not and whose
// descriptor says anything, other descriptors, and reads with buffers of any size. Every record
// that is a message arrives once, each connection's in the order they were sent; nothing else
// arrives.
// Input: a script of steps, each one byte of operation and its operands from the bytes after it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "tests/support/sockets.h"

namespace {

// Of this process: fuzzing with -fork runs several at once.
const std::string& NameAfterPrefix() {
  static const std::string name = "fuzz_mailslot_records_" + std::to_string(getpid());
  return name;
}

struct Input {
  const uint8_t* p;
  size_t left;
  uint8_t Byte() {
    if (!left) return 0;
    --left;
    return *p++;
  }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
};

sockaddr_un Address(socklen_t* len) {
  // As docs/bus.md derives it: SHA-256 of the upper-cased path after \\.\mailslot\.
  std::string text = NameAfterPrefix();
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c -= 32;
  const std::string name = "vessik-mailslot/" + test_support::Sha256Hex20(text);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

int SendRecord(int s, const void* data, size_t size, const std::vector<int>& fds) {
  return test_support::SendRecord(s, data, size, fds, MSG_DONTWAIT) >= 0 ? 0 : -1;
}

struct Descriptor {
  uint32_t magic, reserved;
  uint64_t length;
};

// A message's bytes: its connection, its number there, then filler.
std::string Message(uint8_t conn, uint16_t number, size_t size) {
  std::string m(std::max<size_t>(size, 3), '\0');
  m[0] = static_cast<char>(conn);
  m[1] = static_cast<char>(number & 0xFF);
  m[2] = static_cast<char>(number >> 8);
  for (size_t i = 3; i < m.size(); ++i) m[i] = static_cast<char>(i * 31 + conn);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::wstring path =
      L"\\\\.\\mailslot\\" + std::wstring(NameAfterPrefix().begin(), NameAfterPrefix().end());
  static HANDLE reader = CreateMailslotW(path.c_str(), 0, 0, nullptr);
  if (reader == INVALID_HANDLE_VALUE) std::abort();
  socklen_t len;
  static const sockaddr_un addr = Address(&len);
  static socklen_t addrLen = len;

  Input in{data, size};
  std::map<uint8_t, int> conns;
  std::map<uint8_t, uint16_t> sentCount;
  std::multimap<std::string, int> expected;  // message -> times still due
  std::map<uint8_t, int> lastSeen;
  std::vector<char> buffer(1 << 17);
  auto take = [&](DWORD capacity) {
    DWORD got = 0;
    if (!ReadFile(reader, buffer.data(), capacity, &got, nullptr)) {
      const DWORD e = GetLastError();
      if (e != ERROR_SEM_TIMEOUT && e != ERROR_INSUFFICIENT_BUFFER) std::abort();
      return false;
    }
    std::string m(buffer.data(), got);
    auto it = expected.find(m);
    if (it == expected.end()) std::abort();  // nothing that was no message, and nothing twice
    expected.erase(it);
    const uint8_t conn = static_cast<uint8_t>(m[0]);
    const int number = static_cast<uint8_t>(m[1]) | (static_cast<uint8_t>(m[2]) << 8);
    if (lastSeen.count(conn) && number <= lastSeen[conn]) std::abort();  // out of order
    lastSeen[conn] = number;
    return true;
  };
  uint8_t generation = 0;  // connection ids are never reused within one input
  std::map<uint8_t, uint8_t> idOf;
  for (int steps = 0; in.left && steps < 64; ++steps) {
    const uint8_t op = in.Byte() % 8;
    const uint8_t slot = in.Byte() % 4;
    auto conn = [&]() -> int {
      auto it = conns.find(slot);
      if (it != conns.end()) return it->second;
      int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (connect(s, reinterpret_cast<const sockaddr*>(&addr), addrLen) != 0) std::abort();
      conns[slot] = s;
      idOf[slot] = ++generation;
      return s;
    };
    switch (op) {
      case 0:
      case 1: {  // an inline record, a message when it is no longer than 64 KiB
        const size_t n = op == 0 ? in.Byte() : in.Word() + (in.Byte() & 1 ? 65536 : 0);
        int s = conn();
        const uint8_t id = idOf[slot];
        std::string m = Message(id, sentCount[id], n);
        if (SendRecord(s, m.data(), m.size(), {}) == 0) {
          ++sentCount[id];
          if (m.size() <= 65536) expected.emplace(m, 1);
        }
        break;
      }
      case 2: {  // a memory file: a message only when sealed, alone and as long as it says
        const uint8_t flags = in.Byte();
        const size_t n = in.Word();
        int s = conn();
        const uint8_t id = idOf[slot];
        std::string m = Message(id, sentCount[id], n);
        int fd = memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0 || write(fd, m.data(), m.size()) != static_cast<ssize_t>(m.size())) std::abort();
        const bool sealed = !(flags & 1);
        if (sealed) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
        const bool rightLength = !(flags & 2);
        const bool rightMagic = !(flags & 4);
        const bool twoFiles = flags & 8;
        Descriptor d{rightMagic ? 0x4D534C56u : 0x12345678u, 0, rightLength ? m.size() : m.size() + 1 + flags};
        std::vector<int> fds{fd};
        if (twoFiles) fds.push_back(fd);
        if (SendRecord(s, &d, sizeof d, fds) == 0) {
          ++sentCount[id];
          if (sealed && rightLength && rightMagic && !twoFiles) expected.emplace(m, 1);
        }
        close(fd);
        break;
      }
      case 3: {  // a pipe passed along: never a message
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) std::abort();
        Descriptor d{0x4D534C56u, 0, 1};
        SendRecord(conn(), &d, sizeof d, {p[0]});
        close(p[0]);
        close(p[1]);
        break;
      }
      case 4: {  // an empty record: an empty message, which the reader cannot tell apart; skipped
        break;
      }
      case 5: {  // the end of a connection; what it sent still arrives
        auto it = conns.find(slot);
        if (it != conns.end()) {
          close(it->second);
          conns.erase(it);
        }
        break;
      }
      case 6:  // a read, into a buffer that may be too small
        take(static_cast<DWORD>(in.Word()) * 2);
        break;
      case 7: {  // the size of the next message, as a reader asks before it reads
        DWORD next = 0, count = 0;
        if (!GetMailslotInfo(reader, nullptr, &next, &count, nullptr)) std::abort();
        if ((next == MAILSLOT_NO_MESSAGE) != (count == 0)) std::abort();
        break;
      }
    }
  }
  for (auto& [slot, s] : conns) close(s);
  while (!expected.empty())
    if (!take(static_cast<DWORD>(buffer.size()))) std::abort();  // a message that was sent is missing
  DWORD next = 0;
  GetMailslotInfo(reader, nullptr, &next, nullptr, nullptr);
  if (next != MAILSLOT_NO_MESSAGE) std::abort();  // something arrived that was no message
  return 0;
}
