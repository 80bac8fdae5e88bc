/*
 * Test helpers for the bus. Recorder and RawSlot take deliveries on a callback thread and store
 * copies under their mutex. They wake waiters through a condition variable, so a test calls
 * WaitFor with a count and a timeout before it reads Snapshot. WriteRaw, BuildPlain, Encrypt and
 * Decrypt make and inspect datagrams byte by byte, outside the bus's send path. Peer starts the
 * test peer executable and reads its stdout.
 */
#include "bus_test_util.h"

#include "platform/text.h"

namespace bustest {

// Joins the stem, the process id and a per-process counter: stem "echo" in process 1234 gives
// bt_echo_1234_0, then bt_echo_1234_1, and the atomic counter keeps concurrent calls distinct.
std::wstring UniqueName(const char* stem) {
  static std::atomic<int> counter{0};
  return platform::ToWide(std::string("bt_") + stem + "_" + std::to_string(GetCurrentProcessId()) + "_" +
                          std::to_string(counter.fetch_add(1)));
}

std::string Narrow(const std::wstring& text) { return platform::ToUtf8(text); }

// Runs the hook first, outside the lock. The payload is copied only when payloadOffset is nonzero
// and lies inside size. replyTo is read as a NUL-terminated string from its offset.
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

// True once at least count messages are recorded, false when the milliseconds pass first; the
// predicate also absorbs spurious wakeups.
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

// A creation failure is kept in error rather than thrown, so a test checks error after
// constructing.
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

// Opens the existing mailslot for a single write and closes the handle on both paths. Returns the
// open error, 0 when WriteFile succeeds, or its error otherwise.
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
  // Byte 64 holds the sender name, a single zero byte from the zero-filled vector, so the payload
  // starts at 65. A reply-to name, if given, follows the payload with its NUL.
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
  // Rounds up to whole 16-byte blocks with at least one byte to spare: l = 40 gives 48, and l = 32
  // also gives 48.
  uint32_t capacity = 16 * (l / 16 + 1);
  plain.resize(ObEncryptedRegionOffset + capacity);
  auto* h = reinterpret_cast<ObMessageHeader*>(plain.data());
  h->flags = (h->flags & ~ObFlagPlain) | ObFlagEncrypted;
  uint8_t key[32];
  // The header's iv field is passed along here and then serves as the CBC IV.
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
  // No IV is requested here; decryption uses the IV already stored in the header.
  keySource.GetKeyMaterial(key, 32, nullptr);
  auto* h = reinterpret_cast<ObMessageHeader*>(wire.data());
  uint32_t written = static_cast<uint32_t>(wire.size()) - 28;
  if (AesCbcCrypt(ObAesDecrypt, wire.data() + 28, written, wire.data() + 28, &written, key, h->iv) != 0) return {};
  wire.resize(28 + written);
  return wire;
}

Peer::Peer(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {BUS_TEST_PEER_PATH};
  args.insert(args.end(), arguments.begin(), arguments.end());
  child_.Start(args);
}

// An empty string from the child counts as no line; OutputEnded then tells end of output apart
// from a timeout.
std::string Peer::ReadLine(int milliseconds) {
  std::string line = child_.ReadLine(std::chrono::milliseconds(milliseconds));
  if (!line.empty()) return line;
  return child_.OutputEnded() ? "<eof>" : "<timeout>";
}

// Waits up to 60 seconds and gives -1 when no exit status comes.
int Peer::Wait() { return child_.Wait(std::chrono::seconds(60)).value_or(-1); }

}  // namespace bustest
