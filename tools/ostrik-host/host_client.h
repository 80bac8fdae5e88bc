// Plays the host of a worker: starts it (or attaches to a running one), owns the host endpoint,
// sends JSON commands encrypted or plain, with or without a reply-to name, and collects every
// message that comes back (notifications and bus-level replies).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/mailslot.h"
#include "bus/message.h"
#include "platform/win32.h"

namespace ostrik_host {

// One message as it arrived on the host endpoint, decrypted.
struct ReceivedMessage {
  bool reply = false;      // magic ObMagicReply
  bool encrypted = false;  // ObFlagEncrypted
  uint32_t flags = 0;
  uint64_t messageId = 0;
  uint32_t payloadSize = 0;
  std::string text;        // the payload up to its first NUL
  bool valid = true;       // false when the header could not be read
};

// A message built byte by byte. Fields left unset get the values a correct sender writes.
struct RawMessage {
  std::string payload;            // the bytes after the names; no NUL is added
  bool encrypted = true;
  std::string senderName = "ostrik-host";
  std::optional<std::string> replyTo;  // the reply-to name, NUL-terminated in the message
  uint32_t magic = ObMagicRequest;
  uint32_t version = 2;
  uint64_t messageId = 0;
  std::optional<uint16_t> payloadOffset;  // override
  std::optional<uint32_t> payloadSize;    // override
  std::optional<uint32_t> plainSize;      // cut (or pad with zeros) the plain message to this size
};

struct WorkerOptions {
  std::wstring path;            // the worker binary
  std::wstring logPath;         // empty: no log
  int verbosity = 0;            // 0: not passed
  std::optional<DWORD> parentPid;  // none: this process
  std::vector<std::wstring> prefix;  // run the worker under another program (valgrind ...)
};

// The request classes of the two ML servers.
inline constexpr const char* kPeClass = "ML";
inline constexpr const char* kScriptClass = "MLSCRIPTOBFUSCATION";

// A fresh "CommandGUID" text ("{8-4-4-4-12}" upper-case hex digits, 122 random bits): unique
// across processes without coordination.
std::string NewCommandGuid();
// An "Evaluate" request of the class cls; "PidUnique" only when pidUnique is not 0.
std::string EvaluateRequest(const std::string& cls, const std::string& guid, const std::string& filePath,
                            uint64_t pidUnique = 0);
// A "DefinitionLoad" request; "LoadEncrypted" is always written.
std::string DefinitionLoadRequest(const std::string& cls, const std::string& guid, const std::string& modelPath,
                                  bool encrypted);
// The "CommandGUID" string of a JSON object text; none when the text is not an object or the
// member is missing or not a string.
std::optional<std::string> CommandGuidOf(const std::string& text);

// Builds the wire form of a message (encrypted when asked).
std::vector<uint8_t> BuildMessage(const RawMessage& message);
// A JSON text as a well-formed request payload (text and its NUL).
inline std::string TextPayload(const std::string& json) { return json + std::string(1, '\0'); }

class HostClient {
 public:
  // hostName: the endpoint this client owns. target: the host endpoint name the worker was
  // started with (requests go to "OstrikServer_<target>"); empty: hostName.
  explicit HostClient(std::wstring hostName, std::wstring target = L"");
  ~HostClient();

  // Opens the host endpoint "Vessik\<hostName>". 0 or the error.
  DWORD Open();
  void Close();

  // Starts the worker as a child: <path> <hostName> <parentPid> [<log> [<verbosity>]].
  bool StartWorker(const WorkerOptions& options);
  // Waits for the worker's "InitializationComplete"; its "OstrikPID" in *pid.
  bool WaitForInitialization(DWORD timeoutMs, uint32_t* pid = nullptr);
  // Waits for the child to end; its exit code in *exitCode.
  bool WaitForWorkerExit(DWORD timeoutMs, DWORD* exitCode = nullptr);
  bool HasWorker() const { return process != nullptr; }
  DWORD WorkerPid() const { return workerPid; }
  void KillWorker();

  // Sends a JSON command to "OstrikServer_<hostName>". With wantReply the request names the
  // host endpoint as reply-to and *messageId receives its id.
  DWORD SendCommand(const std::string& json, bool encrypted = true, bool wantReply = true,
                    uint64_t* messageId = nullptr);
  DWORD SendRaw(const RawMessage& message);
  // openTimeoutMs 0xFFFFFFFF: the client's open time-out (SetOpenTimeout, 2000 ms at first).
  DWORD SendBytes(const std::vector<uint8_t>& bytes, DWORD openTimeoutMs = 0xFFFFFFFFu);
  void SetOpenTimeout(DWORD milliseconds) { openTimeout = milliseconds; }

  // The reply to messageId, if one comes within timeoutMs.
  std::optional<std::string> WaitForReply(uint64_t messageId, DWORD timeoutMs);
  // The first collected message for which match is true (searching from the oldest).
  std::optional<ReceivedMessage> WaitFor(const std::function<bool(const ReceivedMessage&)>& match, DWORD timeoutMs);
  std::vector<ReceivedMessage> Messages();
  void ClearMessages();

  // The first notification whose "CommandGUID" is guid, if one comes within timeoutMs.
  std::optional<ReceivedMessage> WaitForNotification(const std::string& guid, DWORD timeoutMs);
  // Every notification carrying guid so far, oldest first.
  std::vector<ReceivedMessage> NotificationsFor(const std::string& guid);
  // Number of notifications carrying any "CommandGUID" (each counted once per arrival).
  size_t GuidNotificationCount();
  // Sends an encrypted request without reply-to and waits for its notification. On a send
  // failure *sendError (when given) holds the code and nothing is waited for.
  std::optional<ReceivedMessage> Call(const std::string& json, const std::string& guid, DWORD timeoutMs,
                                      DWORD* sendError = nullptr);

  // Called on a pool thread for every message, as it arrives, before the waits can see it.
  void SetObserver(std::function<void(const ReceivedMessage&)> observer);

  uint64_t NextMessageId() { return ++sequence; }
  const std::wstring& HostName() const { return hostName; }
  std::string HostNameNarrow() const;
  // The host name as a reply-to field carries it: in the ANSI code page.
  std::string ReplyToName() const;
  std::wstring WorkerEndpoint() const { return L"OstrikServer_" + target; }

  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

 private:
  static DWORD OnData(uint8_t* bytes, uint32_t size, void* receiveContext, ObMailslot* mailslot,
                      PTP_CALLBACK_INSTANCE delivery);
  void Deliver(const uint8_t* bytes, uint32_t size);

  std::wstring hostName;
  std::wstring target;
  ObMailslot mailslot;
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<ReceivedMessage> messages;
  std::unordered_map<std::string, std::vector<ReceivedMessage>> byGuid;
  size_t guidNotifications = 0;
  std::function<void(const ReceivedMessage&)> observer;
  HANDLE process = nullptr;
  DWORD workerPid = 0;
  std::atomic<uint64_t> sequence{0x10000};
  std::atomic<DWORD> openTimeout{2000};
};

// "error N (NAME: what it means here)" for the codes the bus returns, "error N (the system's
// text)" for others.
std::string DescribeError(DWORD code);

// JSON line describing a received message, for people and scripts.
std::string DescribeMessage(const ReceivedMessage& message);

}  // namespace ostrik_host
