// Helpers shared by the bus tests: endpoints that record what they receive, a raw mailslot that
// keeps the bytes as written, hand-built messages and a peer process driven over its stdout.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bus/vessik.h"
#include "tests/support/child_process.h"

namespace bustest {

// A name no other test run uses at the same time.
std::wstring UniqueName(const char* stem);

struct Received {
  uint32_t magic = 0;
  uint32_t flags = 0;
  uint64_t messageId = 0;
  uint32_t size = 0;
  uint16_t replyToOffset = 0;
  std::string payload;  // payloadSize bytes
  std::string replyTo;
};

class Recorder : public ObVessik {
 public:
  ~Recorder() override { Stop(); }
  void OnReceive(ObMessageHeader* header, uint32_t size, PTP_CALLBACK_INSTANCE delivery) override;
  bool WaitFor(size_t count, int milliseconds);
  std::vector<Received> Snapshot();
  size_t Count();
  // Runs inside OnReceive before the message is recorded.
  std::function<void(ObMessageHeader*, uint32_t)> hook;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Received> received;
};

// A server mailslot under the bus's name scheme that records raw datagrams.
class RawSlot {
 public:
  explicit RawSlot(const std::wstring& endpointName, uint32_t ioFlags = 0);
  ~RawSlot() { mailslot.Close(); }
  DWORD error = 0;
  bool WaitFor(size_t count, int milliseconds);
  std::vector<std::vector<uint8_t>> Snapshot();
  ObMailslot mailslot;

 private:
  static DWORD OnData(uint8_t* bytes, uint32_t size, void* context, ObMailslot*, PTP_CALLBACK_INSTANCE);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> datagrams;
};

// Writes bytes as one datagram to an endpoint: 0 or the error.
DWORD WriteRaw(const std::wstring& endpointName, const void* bytes, uint32_t size);

// A plain message as the bus lays it out, with an optional reply-to name after the payload.
std::vector<uint8_t> BuildPlain(uint32_t magic, uint32_t flags, uint64_t id, const std::string& payloadWithNul,
                                const std::string& replyTo = std::string());
// Encrypts bytes 28.. of a plain message under the bus key (sets ObFlagEncrypted and a new IV).
std::vector<uint8_t> Encrypt(std::vector<uint8_t> plain);

// Decrypts an encrypted datagram the way a receiver does; empty when it does not decrypt.
std::vector<uint8_t> Decrypt(std::vector<uint8_t> wire);

// A child process running the test peer; its stdout is read line by line.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& arguments);
  // A line, "<timeout>" or "<eof>".
  std::string ReadLine(int milliseconds);
  void Kill(int signal) { child_.Signal(signal); }
  int Wait();  // exit status
  int pid() const { return child_.pid(); }

 private:
  test_support::ChildProcess child_;
};

std::string Narrow(const std::wstring& text);

}  // namespace bustest
