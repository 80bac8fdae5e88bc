/*
 * Builds bus messages for a test host and collects what comes back. Outgoing JSON is assembled
 * with rapidjson and laid out as header, sender name, optional reply-to and payload. When asked,
 * the part after ObEncryptedRegionOffset is encrypted with key material from one shared ObVessik,
 * and each send goes through a fresh ObVessik. Incoming data arrives on a pool thread through
 * OnData and Deliver. Deliver decrypts it, cuts out the payload text, shows it to the observer and
 * then files it under the mutex. The wait methods sleep on the condition variable that Deliver
 * signals and rescan the stored messages, which stay until ClearMessages.
 */
#include "tools/ostrik-host/host_client.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bus/vessik.h"
#include "platform/text.h"

namespace ostrik_host {

namespace {

// Function-local static, created on first use and shared by Encrypt and Deliver, so sending and
// receiving draw key material from the same endpoint object.
ObVessik& KeySource() {
  static ObVessik endpoint;
  return endpoint;
}

// Encrypts in place everything after ObEncryptedRegionOffset, writing the fresh IV into the header
// first. The result is the unencrypted head followed by exactly as many bytes as the cipher
// reports. Callers only pass messages longer than the offset, so length is at least 1.
void Encrypt(std::vector<uint8_t>& message) {
  uint32_t plain = static_cast<uint32_t>(message.size());
  uint32_t length = plain - ObEncryptedRegionOffset;
  // Rounds up to the next multiple of 16 and always leaves room for one more block. A length of 30
  // gives 32, and a length of exactly 32 gives 48.
  uint32_t capacity = 16 * (length / 16 + 1);
  message.resize(ObEncryptedRegionOffset + capacity);
  ObMessageHeader* header = reinterpret_cast<ObMessageHeader*>(message.data());
  uint8_t key[ObBusKeySize];
  uint8_t iv[ObIvSize];
  KeySource().GetKeyMaterial(key, sizeof(key), iv);
  std::memcpy(header->iv, iv, sizeof(iv));
  // On input this is the room available; on output it is the ciphertext size that decides the
  // final length.
  uint32_t written = capacity;
  NTSTATUS status = AesCbcCrypt(ObAesEncrypt, message.data() + ObEncryptedRegionOffset, length,
                                message.data() + ObEncryptedRegionOffset, &written, key, iv);
  // The key is wiped from the stack as soon as the call is done, whether it succeeded or not.
  std::memset(key, 0, sizeof(key));
  // A failed encryption leaves only the head of the message, so nothing unencrypted after the
  // offset is sent.
  if (status != 0) written = 0;
  message.resize(ObEncryptedRegionOffset + written);
}

// Escapes text as a JSON string literal, quotes included, for DescribeMessage when a payload is
// not JSON.
std::string JsonString(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
  return buffer.GetString();
}

// Writes the four members every command starts with, in this order: request, class, id,
// CommandGUID. The caller must already have opened the object.
void WriteCommandHead(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& cls, const char* id,
                      const std::string& guid) {
  writer.Key("request");
  writer.String("Command");
  writer.Key("class");
  writer.String(cls.c_str(), static_cast<rapidjson::SizeType>(cls.size()));
  writer.Key("id");
  writer.String(id);
  writer.Key("CommandGUID");
  writer.String(guid.c_str(), static_cast<rapidjson::SizeType>(guid.size()));
}

}  // namespace

// Codes in the table get their name plus what they mean on this bus. Any other code falls back to
// the system message text, and to just "error N" when there is none. For example, 109 gives "error
// 109 (ERROR_BROKEN_PIPE: the reader went away)".
std::string DescribeError(DWORD code) {
  struct Known {
    DWORD code;
    const char* text;
  };
  static const Known kKnown[] = {
      {0, "ERROR_SUCCESS"},
      {2, "ERROR_FILE_NOT_FOUND: no endpoint of that name is open"},
      {5, "ERROR_ACCESS_DENIED"},
      {13, "ERROR_INVALID_DATA: a text without its NUL"},
      {14, "ERROR_OUTOFMEMORY"},
      {87, "ERROR_INVALID_PARAMETER"},
      {109, "ERROR_BROKEN_PIPE: the reader went away"},
      {121, "ERROR_SEM_TIMEOUT: the reader has taken nothing for 10 s"},
      {123, "ERROR_INVALID_NAME: the name leaves the mailslot namespace"},
      {183, "ERROR_ALREADY_EXISTS: another process has this endpoint open"},
      {1223, "ERROR_CANCELLED: the endpoint is closing or the send was aborted"},
      {1450, "ERROR_NO_SYSTEM_RESOURCES: the reader's queue is full"},
      {1460, "ERROR_TIMEOUT: no reply in time"},
  };
  for (const Known& known : kKnown)
    if (known.code == code) return "error " + std::to_string(code) + " (" + known.text + ")";
  std::string text;
  wchar_t* message = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text into message, which is why
  // it is released with LocalFree below.
  if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr) != 0 &&
      message) {
    // System texts end in a line break, which would split the one-line error report, so trailing
    // CR, LF and spaces are trimmed.
    text = platform::ToUtf8(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (message) LocalFree(message);
  return "error " + std::to_string(code) + (text.empty() ? std::string() : " (" + text + ")");
}

// Produces a version-4 style GUID text: 16 random bytes, with the version and variant bits forced,
// printed upper-case in braces.
std::string NewCommandGuid() {
  uint8_t bytes[16];
  if (BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    // Never the same text twice in one process, and unlikely across processes.
    static std::atomic<uint64_t> fallback{0};
    // Seeded from the tick count, the process id in the high half and a process-wide counter. Two
    // fallback calls in one process therefore never get the same seed.
    std::mt19937_64 mix(GetTickCount64() ^ (uint64_t(GetCurrentProcessId()) << 32) ^ ++fallback);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(mix());
  }
  // Sets the high nibble to 4 (the version), so 0xAB becomes 0x4B.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10 (the variant), so 0xFF becomes 0xBF.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  // The formatted text is 38 characters plus the NUL, which fits in 40.
  char text[40];
  std::snprintf(text, sizeof(text), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Produces the members request, class, id "Evaluate", CommandGUID and FilePath. PidUnique is added
// last, and only when it is nonzero.
std::string EvaluateRequest(const std::string& cls, const std::string& guid, const std::string& filePath,
                            uint64_t pidUnique) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  WriteCommandHead(writer, cls, "Evaluate", guid);
  writer.Key("FilePath");
  writer.String(filePath.c_str(), static_cast<rapidjson::SizeType>(filePath.size()));
  if (pidUnique != 0) {
    writer.Key("PidUnique");
    writer.Uint64(pidUnique);
  }
  writer.EndObject();
  return buffer.GetString();
}

// Produces the same command head with id "DefinitionLoad", followed by ModelPath and
// LoadEncrypted.
std::string DefinitionLoadRequest(const std::string& cls, const std::string& guid, const std::string& modelPath,
                                  bool encrypted) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  WriteCommandHead(writer, cls, "DefinitionLoad", guid);
  writer.Key("ModelPath");
  writer.String(modelPath.c_str(), static_cast<rapidjson::SizeType>(modelPath.size()));
  writer.Key("LoadEncrypted");
  writer.Bool(encrypted);
  writer.EndObject();
  return buffer.GetString();
}

std::optional<std::string> CommandGuidOf(const std::string& text) {
  rapidjson::Document document;
  // Iterative parsing keeps stack use flat on deeply nested input. The explicit length keeps the
  // parse from reading past the string.
  document.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
  if (document.HasParseError() || !document.IsObject()) return std::nullopt;
  auto member = document.FindMember("CommandGUID");
  if (member == document.MemberEnd() || !member->value.IsString()) return std::nullopt;
  return std::string(member->value.GetString(), member->value.GetStringLength());
}

// Lays out the zeroed header, sender name and NUL, optional reply-to and NUL, then the payload
// unchanged. The header is filled in last, once the offsets are known. With the default sender
// "ostrik-host" (11 bytes), the reply-to starts at sizeof(ObMessageHeader)+12.
std::vector<uint8_t> BuildMessage(const RawMessage& m) {
  std::vector<uint8_t> bytes(sizeof(ObMessageHeader), 0);
  bytes.insert(bytes.end(), m.senderName.begin(), m.senderName.end());
  bytes.push_back(0);
  uint16_t replyToOffset = 0;
  if (m.replyTo) {
    // Offsets are stored in 16 bits, as the header field holds them; zero means no reply-to.
    replyToOffset = static_cast<uint16_t>(bytes.size());
    bytes.insert(bytes.end(), m.replyTo->begin(), m.replyTo->end());
    bytes.push_back(0);
  }
  uint16_t payloadOffset = static_cast<uint16_t>(bytes.size());
  bytes.insert(bytes.end(), m.payload.begin(), m.payload.end());

  ObMessageHeader header{};
  header.magic = m.magic;
  header.version = m.version;
  header.flags = m.encrypted ? ObFlagEncrypted : ObFlagPlain;
  header.messageId = m.messageId;
  header.threadId = GetCurrentThreadId();
  header.senderNameOffset = sizeof(ObMessageHeader);
  header.replyToOffset = replyToOffset;
  // The overrides let a test claim an offset or size that differs from where the payload really
  // is.
  header.payloadOffset = m.payloadOffset ? *m.payloadOffset : payloadOffset;
  header.payloadSize = m.payloadSize ? *m.payloadSize : static_cast<uint32_t>(m.payload.size());
  std::memcpy(bytes.data(), &header, sizeof(header));
  // Cuts or zero-pads the finished message after the header was copied in, so the header may
  // describe bytes that are no longer there.
  if (m.plainSize) bytes.resize(*m.plainSize, 0);
  // A message that does not reach past the encrypted region is sent as it is, even though its
  // header says it is encrypted.
  if (m.encrypted && bytes.size() > ObEncryptedRegionOffset) Encrypt(bytes);
  return bytes;
}

HostClient::HostClient(std::wstring name, std::wstring targetName)
    : hostName(std::move(name)), target(std::move(targetName)) {
  // An empty target means the worker was started for this client's own host name.
  if (target.empty()) target = hostName;
}

HostClient::~HostClient() {
  Close();
  // The endpoint is closed before the child's handle is released.
  if (process != nullptr) CloseHandle(process);
}

// Registers OnData with this object as the receive context. The object must therefore stay alive
// while the endpoint is open, and the destructor closes it first. Returns 0 or the error from
// Create.
DWORD HostClient::Open() {
  wchar_t path[ObMaxEndpointName];
  ExpandMailslotName(hostName.c_str(), path);
  return mailslot.Create(path, nullptr, &HostClient::OnData, this, 0, ObIoWorkItems, nullptr);
}

void HostClient::Close() { mailslot.Close(); }

std::string HostClient::HostNameNarrow() const { return platform::ToUtf8(hostName); }

// With -1 as the length, the returned size includes the NUL. A result of 1 or less means an empty
// name or a failed conversion, and both give an empty string. The final resize removes the NUL.
std::string HostClient::ReplyToName() const {
  // The receiver reads the name in its ANSI code page (UTF-8 on Linux): so is it written.
  const int size = WideCharToMultiByte(CP_ACP, 0, hostName.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string name(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, hostName.c_str(), -1, name.data(), size, nullptr, nullptr);
  name.resize(static_cast<size_t>(size - 1));
  return name;
}

// Static trampoline for the mailslot: receiveContext is the HostClient passed to Create in Open.
DWORD HostClient::OnData(uint8_t* bytes, uint32_t size, void* receiveContext, ObMailslot*,
                         PTP_CALLBACK_INSTANCE) {
  static_cast<HostClient*>(receiveContext)->Deliver(bytes, size);
  return 0;
}

// Runs on a pool thread. It works on a copy because decryption happens in place and the result is
// stored. A message shorter than a header, or one that fails to decrypt, is still recorded, but
// with valid false.
void HostClient::Deliver(const uint8_t* bytes, uint32_t size) {
  std::vector<uint8_t> message(bytes, bytes + size);
  ReceivedMessage received;
  if (size < sizeof(ObMessageHeader)) {
    received.valid = false;
  } else {
    ObMessageHeader* header = reinterpret_cast<ObMessageHeader*>(message.data());
    if (header->flags & ObFlagEncrypted) {
      uint8_t key[ObBusKeySize];
      KeySource().GetKeyMaterial(key, sizeof(key), nullptr);
      // The whole tail after the region offset is decrypted; the cipher reports the plain length
      // back through written.
      uint32_t written = size - ObEncryptedRegionOffset;
      NTSTATUS status = AesCbcCrypt(ObAesDecrypt, message.data() + ObEncryptedRegionOffset, written,
                                    message.data() + ObEncryptedRegionOffset, &written, key, header->iv);
      std::memset(key, 0, sizeof(key));
      // Keeps only the head on failure, and valid false keeps the fields below from being read.
      if (status != 0) {
        received.valid = false;
        written = 0;
      }
      message.resize(ObEncryptedRegionOffset + written);
      header = reinterpret_cast<ObMessageHeader*>(message.data());
    }
    if (received.valid && message.size() >= sizeof(ObMessageHeader)) {
      received.reply = header->magic == ObMagicReply;
      received.encrypted = (header->flags & ObFlagEncrypted) != 0;
      received.flags = header->flags;
      received.messageId = header->messageId;
      received.payloadSize = header->payloadSize;
      uint32_t delivered = static_cast<uint32_t>(message.size());
      // The text is taken only when the header's offset and size lie inside the delivered bytes.
      // It stops at the first NUL or after payloadSize bytes, whichever comes first.
      if (header->payloadOffset != 0 && ObPayloadInside(header, delivered)) {
        const char* start = reinterpret_cast<const char*>(message.data()) + header->payloadOffset;
        received.text.assign(start, strnlen(start, header->payloadSize));
      }
    } else {
      received.valid = false;
    }
  }
  // Parsed outside the lock: only notifications can carry a request's GUID.
  std::optional<std::string> guid;
  // A cheap substring test comes before the full parse. Replies are never indexed by GUID, only
  // notifications are.
  if (received.valid && !received.reply && received.text.find("\"CommandGUID\"") != std::string::npos) {
    guid = CommandGuidOf(received.text);
  }
  // The observer sees a message before any waiter can: whoever waited for a notification and
  // prints what the observer printed finds it already there, in the order of the waits.
  std::function<void(const ReceivedMessage&)> watcher;
  {
    // The observer is copied under the lock but called outside it. It can therefore call back into
    // the client, even SetObserver, without deadlocking on the non-recursive mutex.
    std::lock_guard<std::mutex> guard(lock);
    watcher = observer;
  }
  if (watcher) watcher(received);
  {
    std::lock_guard<std::mutex> guard(lock);
    // Each message goes to the full list. Those with a GUID also go to that GUID's list and the
    // counter, all in one locked step, so waiters never see half of it.
    messages.push_back(received);
    if (guid) {
      byGuid[*guid].push_back(received);
      ++guidNotifications;
    }
  }
  // All waiters are woken because each waits for a different match; those that find nothing go
  // back to waiting.
  arrived.notify_all();
}

void HostClient::SetObserver(std::function<void(const ReceivedMessage&)> callback) {
  std::lock_guard<std::mutex> guard(lock);
  observer = std::move(callback);
}

// Each part is quoted and the parts are joined with spaces, prefix first. With path C:\w.exe,
// target demo, parent 1234, log l.txt and verbosity 3 this gives "C:\w.exe" "demo" 1234 "l.txt" 3.
// The verbosity is passed only together with a log.
bool HostClient::StartWorker(const WorkerOptions& options) {
  auto quote = [](const std::wstring& arg) { return L"\"" + arg + L"\""; };
  std::wstring commandLine;
  for (const std::wstring& part : options.prefix) commandLine += quote(part) + L" ";
  commandLine += quote(options.path) + L" " + quote(target);
  DWORD parent = options.parentPid ? *options.parentPid : GetCurrentProcessId();
  commandLine += L" " + std::to_wstring(static_cast<int32_t>(parent));
  if (!options.logPath.empty()) {
    commandLine += L" " + quote(options.logPath);
    if (options.verbosity != 0) commandLine += L" " + std::to_wstring(options.verbosity);
  }
  // With a prefix, the program started is the prefix's first part and the worker path becomes one
  // of its arguments.
  std::wstring application = options.prefix.empty() ? options.path : options.prefix.front();
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into its command line, so it gets a writable NUL-terminated copy.
  std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back(L'\0');
  if (!CreateProcessW(application.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return false;
  }
  // Only the process handle is kept; it backs WaitForWorkerExit and KillWorker.
  CloseHandle(info.hThread);
  process = info.hProcess;
  workerPid = info.dwProcessId;
  return true;
}

// Takes the first notification whose text contains "InitializationComplete". When OstrikPID is
// missing or not an unsigned integer, *pid is set to 0.
bool HostClient::WaitForInitialization(DWORD timeoutMs, uint32_t* pid) {
  auto found = WaitFor(
      [](const ReceivedMessage& m) {
        return !m.reply && m.text.find("\"InitializationComplete\"") != std::string::npos;
      },
      timeoutMs);
  if (!found) return false;
  if (pid != nullptr) {
    rapidjson::Document document;
    document.Parse(found->text.c_str());
    *pid = 0;
    if (document.IsObject() && document.HasMember("OstrikPID") && document["OstrikPID"].IsUint()) {
      *pid = document["OstrikPID"].GetUint();
    }
  }
  return true;
}

// Returns false when no child was started or it has not ended within timeoutMs; a timeout of 0
// just polls.
bool HostClient::WaitForWorkerExit(DWORD timeoutMs, DWORD* exitCode) {
  if (process == nullptr) return false;
  if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  if (exitCode != nullptr) *exitCode = code;
  return true;
}

void HostClient::KillWorker() {
  if (process != nullptr) {
    TerminateProcess(process, 9);
    // Waits up to 10 s so the process has really ended before the caller goes on.
    WaitForSingleObject(process, 10000);
  }
}

// Without wantReply, no reply-to is written and the message id stays 0, which is what *messageId
// then receives.
DWORD HostClient::SendCommand(const std::string& json, bool encrypted, bool wantReply, uint64_t* messageId) {
  RawMessage message;
  message.payload = TextPayload(json);
  message.encrypted = encrypted;
  if (wantReply) {
    message.replyTo = ReplyToName();
    message.messageId = NextMessageId();
  }
  if (messageId != nullptr) *messageId = message.messageId;
  return SendRaw(message);
}

DWORD HostClient::SendRaw(const RawMessage& message) { return SendBytes(BuildMessage(message)); }

// The bytes go out exactly as built. They are copied into a process-heap block that Transmit takes
// over, and each send uses its own fresh ObVessik.
DWORD HostClient::SendBytes(const std::vector<uint8_t>& bytes, DWORD openTimeoutMs) {
  if (bytes.empty()) return ERROR_INVALID_PARAMETER;
  // Transmit takes the block over; a fresh endpoint per send keeps senders independent.
  uint8_t* block = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, bytes.size()));
  if (block == nullptr) return ERROR_OUTOFMEMORY;
  std::memcpy(block, bytes.data(), bytes.size());
  ObVessik sender;
  ObSendOptions options;
  options.flags = ObFlagPlain;
  // 0xFFFFFFFF picks the client's current open time-out; any other value is used as it is.
  options.openTimeout = openTimeoutMs == 0xFFFFFFFFu ? openTimeout.load() : openTimeoutMs;
  // The bytes are final: Transmit writes them as they are.
  std::wstring target = WorkerEndpoint();
  return sender.Transmit(target.c_str(), 0, block, static_cast<uint32_t>(bytes.size()), options, nullptr);
}

// Matches only bus replies carrying messageId and returns their text.
std::optional<std::string> HostClient::WaitForReply(uint64_t messageId, DWORD timeoutMs) {
  auto found = WaitFor([messageId](const ReceivedMessage& m) { return m.reply && m.messageId == messageId; },
                       timeoutMs);
  if (!found) return std::nullopt;
  return found->text;
}

// Rescans every stored message, oldest first, on each wake-up. A message that came before the call
// is found at once, and spurious wake-ups only cause a rescan. Matches are not removed, so the
// same message can satisfy later waits again.
std::optional<ReceivedMessage> HostClient::WaitFor(const std::function<bool(const ReceivedMessage&)>& match,
                                                   DWORD timeoutMs) {
  std::unique_lock<std::mutex> guard(lock);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (const ReceivedMessage& m : messages) {
      if (match(m)) return m;
    }
    // After the deadline one last scan runs, in case a message was filed just as the wait ran out.
    if (arrived.wait_until(guard, deadline) == std::cv_status::timeout) {
      for (const ReceivedMessage& m : messages) {
        if (match(m)) return m;
      }
      return std::nullopt;
    }
  }
}

// Like WaitFor, but looks directly in the per-GUID index and returns the first notification that
// arrived for guid.
std::optional<ReceivedMessage> HostClient::WaitForNotification(const std::string& guid, DWORD timeoutMs) {
  std::unique_lock<std::mutex> guard(lock);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto found = byGuid.find(guid);
    if (found != byGuid.end() && !found->second.empty()) return found->second.front();
    if (arrived.wait_until(guard, deadline) == std::cv_status::timeout) {
      found = byGuid.find(guid);
      if (found != byGuid.end() && !found->second.empty()) return found->second.front();
      return std::nullopt;
    }
  }
}

std::vector<ReceivedMessage> HostClient::NotificationsFor(const std::string& guid) {
  std::lock_guard<std::mutex> guard(lock);
  auto found = byGuid.find(guid);
  return found == byGuid.end() ? std::vector<ReceivedMessage>{} : found->second;
}

size_t HostClient::GuidNotificationCount() {
  std::lock_guard<std::mutex> guard(lock);
  return guidNotifications;
}

// Sends encrypted without a reply-to, so the only answer to wait for is the notification. On a
// send error nothing is waited for and the result is empty.
std::optional<ReceivedMessage> HostClient::Call(const std::string& json, const std::string& guid, DWORD timeoutMs,
                                                DWORD* sendError) {
  DWORD rc = SendCommand(json, true, false);
  if (sendError != nullptr) *sendError = rc;
  if (rc != 0) return std::nullopt;
  return WaitForNotification(guid, timeoutMs);
}

std::vector<ReceivedMessage> HostClient::Messages() {
  std::lock_guard<std::mutex> guard(lock);
  return messages;
}

// Clears the list, the index and the counter together, so they keep agreeing.
void HostClient::ClearMessages() {
  std::lock_guard<std::mutex> guard(lock);
  messages.clear();
  byGuid.clear();
  guidNotifications = 0;
}

// Writes the line by hand: bus kind, encrypted, messageId, then either the payload re-serialized
// compactly when it parses as JSON, or the text as an escaped string. An empty text fails to parse
// and gives "text":"".
std::string DescribeMessage(const ReceivedMessage& m) {
  std::string line = "{\"bus\":\"";
  line += !m.valid ? "invalid" : (m.reply ? "reply" : "notification");
  line += "\",\"encrypted\":";
  line += m.encrypted ? "true" : "false";
  line += ",\"messageId\":" + std::to_string(m.messageId);
  rapidjson::Document document;
  document.Parse(m.text.c_str());
  if (!document.HasParseError()) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    line += ",\"payload\":";
    line += buffer.GetString();
  } else {
    line += ",\"text\":" + JsonString(m.text);
  }
  line += "}";
  return line;
}

}  // namespace ostrik_host
