#include "bus_test_util.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/text.h"

extern char** environ;

namespace bustest {

std::wstring UniqueName(const char* stem) {
  static std::atomic<int> counter{0};
  return platform::ToWide(std::string("bt_") + stem + "_" + std::to_string(getpid()) + "_" +
                          std::to_string(counter.fetch_add(1)));
}

std::string Narrow(const std::wstring& text) { return platform::ToUtf8(text); }

void Recorder::OnReceive(ObMessageHeader* header, uint32_t size, PTP_CALLBACK_INSTANCE) {
  if (hook) hook(header, size);
  Received r;
  r.magic = header->magic;
  r.flags = header->flags;
  r.messageId = header->messageId;
  r.size = size;
  r.replyToOffset = header->replyToOffset;
  const auto* bytes = reinterpret_cast<const char*>(header);
  if (header->payloadOffset && ObPayloadInside(header, size))
    r.payload.assign(bytes + header->payloadOffset, header->payloadSize);
  if (header->replyToOffset) r.replyTo = bytes + header->replyToOffset;
  std::lock_guard<std::mutex> lock(mutex);
  received.push_back(std::move(r));
  changed.notify_all();
}

bool Recorder::WaitFor(size_t count, int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return received.size() >= count; });
}

std::vector<Received> Recorder::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex);
  return received;
}

size_t Recorder::Count() {
  std::lock_guard<std::mutex> lock(mutex);
  return received.size();
}

RawSlot::RawSlot(const std::wstring& endpointName, uint32_t ioFlags) {
  wchar_t path[ObMaxEndpointName];
  ExpandMailslotName(endpointName.c_str(), path);
  error = mailslot.Create(path, nullptr, OnData, this, 0, ioFlags, nullptr);
}

DWORD RawSlot::OnData(uint8_t* bytes, uint32_t size, void* context, ObMailslot*, PTP_CALLBACK_INSTANCE) {
  auto* self = static_cast<RawSlot*>(context);
  std::lock_guard<std::mutex> lock(self->mutex);
  self->datagrams.emplace_back(bytes, bytes + size);
  self->changed.notify_all();
  return 0;
}

bool RawSlot::WaitFor(size_t count, int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return datagrams.size() >= count; });
}

std::vector<std::vector<uint8_t>> RawSlot::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex);
  return datagrams;
}

DWORD WriteRaw(const std::wstring& endpointName, const void* bytes, uint32_t size) {
  wchar_t path[ObMaxEndpointName];
  ExpandMailslotName(endpointName.c_str(), path);
  HANDLE h = CreateFileW(path, FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  DWORD result = WriteFile(h, bytes, size, &written, nullptr) ? 0 : GetLastError();
  CloseHandle(h);
  return result;
}

std::vector<uint8_t> BuildPlain(uint32_t magic, uint32_t flags, uint64_t id, const std::string& payload,
                                const std::string& replyTo) {
  const uint32_t payloadOffset = 65;  // empty sender name
  std::vector<uint8_t> m(payloadOffset + payload.size() + (replyTo.empty() ? 0 : replyTo.size() + 1), 0);
  auto* h = reinterpret_cast<ObMessageHeader*>(m.data());
  h->magic = magic;
  h->version = ObMessageVersion;
  h->flags = flags;
  h->messageId = id;
  h->senderNameOffset = 64;
  h->payloadOffset = static_cast<uint16_t>(payloadOffset);
  h->payloadSize = static_cast<uint32_t>(payload.size());
  std::memcpy(m.data() + payloadOffset, payload.data(), payload.size());
  if (!replyTo.empty()) {
    h->replyToOffset = static_cast<uint16_t>(payloadOffset + payload.size());
    std::memcpy(m.data() + h->replyToOffset, replyTo.c_str(), replyTo.size() + 1);
  }
  return m;
}

std::vector<uint8_t> Encrypt(std::vector<uint8_t> plain) {
  ObVessik keySource;
  uint32_t l = static_cast<uint32_t>(plain.size()) - ObEncryptedRegionOffset;
  uint32_t capacity = 16 * (l / 16 + 1);
  plain.resize(ObEncryptedRegionOffset + capacity);
  auto* h = reinterpret_cast<ObMessageHeader*>(plain.data());
  h->flags = (h->flags & ~ObFlagPlain) | ObFlagEncrypted;
  uint8_t key[32];
  keySource.GetKeyMaterial(key, 32, h->iv);
  uint32_t written = capacity;
  AesCbcCrypt(ObAesEncrypt, plain.data() + 28, l, plain.data() + 28, &written, key, h->iv);
  plain.resize(28 + written);
  return plain;
}

std::vector<uint8_t> Decrypt(std::vector<uint8_t> wire) {
  if (wire.size() < 64) return {};
  ObVessik keySource;
  uint8_t key[32];
  keySource.GetKeyMaterial(key, 32, nullptr);
  auto* h = reinterpret_cast<ObMessageHeader*>(wire.data());
  uint32_t written = static_cast<uint32_t>(wire.size()) - 28;
  if (AesCbcCrypt(ObAesDecrypt, wire.data() + 28, written, wire.data() + 28, &written, key, h->iv) != 0) return {};
  wire.resize(28 + written);
  return wire;
}

Peer::Peer(const std::vector<std::string>& arguments) {
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  std::string program = BUS_TEST_PEER_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = child;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  out_ = fds[0];
}

Peer::~Peer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

std::string Peer::ReadLine(int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    size_t eol = pending_.find('\n');
    if (eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "<timeout>";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    ssize_t n = read(out_, buffer, sizeof(buffer));
    if (n <= 0) return "<eof>";
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

void Peer::Kill(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

int Peer::Wait() {
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
  return status;
}

}  // namespace bustest
