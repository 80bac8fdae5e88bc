// An endpoint of the Vessik message bus: a server mailslot named after the endpoint, encrypted
// sends with connect retries, bus-level replies and the map of replies waited for.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bus/connections.h"
#include "bus/endpoint_name.h"
#include "bus/mailslot.h"
#include "bus/message.h"
#include "bus/pool_io.h"
#include "platform/win32.h"

class ObVessik;
class HeapMessage;

// phase 1: an asynchronous send failed; phase 2: a reply did not come in time (ERROR_TIMEOUT).
typedef void (*ObErrorCallback)(ObVessik* endpoint, DWORD error, DWORD phase, void* context);
typedef void (*ObReplyCallback)(ObVessik* endpoint, ObMessageHeader* reply, uint32_t size,
                                PTP_CALLBACK_INSTANCE delivery, void* context);
typedef void (*ObListenerCallback)(ObVessik* endpoint, ObMessageHeader* header, uint32_t size,
                                   PTP_CALLBACK_INSTANCE delivery, void* context);

inline constexpr uint32_t ObOpenTimeoutOnce = 0;
inline constexpr uint32_t ObOpenTimeoutForever = 0xFFFFFFFFu;
inline constexpr uint32_t ObSendOnceTimeoutMs = 10000;
inline constexpr uint32_t ObConnectRetryMs = 10;
// Size argument of Send for NUL-terminated narrow text.
inline constexpr uint32_t ObSizeText = 0xFFFFFFFFu;
inline constexpr uint32_t ObMaxTextScan = 0xFFFFFF;

struct ObSendOptions {
  uint32_t flags = 0;  // resolved flags are written back
  uint32_t openTimeout = 0;
  ObErrorCallback errorCallback = nullptr;
  void* context = nullptr;
};

inline constexpr uint32_t ObReplyKindCallback = 1;
inline constexpr uint32_t ObReplyKindCopy = 2;
inline constexpr uint32_t ObReplyKindAllocate = 3;
inline constexpr uint64_t ObNoDeadline = 0xFFFFFFFFull;

struct ObReplyEntry {
  uint32_t kind = 0;
  uint32_t flags = 0;  // set by Transmit to the request's flags
  union Words {
    struct {
      ObReplyCallback replyCallback;
      void* replyContext;
      ObErrorCallback timeoutCallback;
      void* timeoutContext;
    } callback;  // ObReplyKindCallback
    struct {
      void* buffer;
      uint64_t capacity;  // low 32 bits
      uint32_t* payloadSize;
      uint64_t unused;
    } copy;  // ObReplyKindCopy
    struct {
      void** block;  // a process-heap block the caller frees
      uint32_t* payloadSize;
      uint64_t unused[2];
    } allocate;  // ObReplyKindAllocate
    uint64_t words[4];
  } u{};
  uint64_t deadline = ObNoDeadline;  // GetTickCount64 value; callback entries only
  HANDLE event = nullptr;            // set when a copy or allocate entry completes

  // Ended by the reply timer when no reply comes in time.
  bool HasDeadline() const { return kind == ObReplyKindCallback && deadline != ObNoDeadline; }
};

// A queued asynchronous send, owned by its work item.
struct ObAsyncSend {
  ObVessik* endpoint;
  std::wstring target;
  uint64_t messageId;
  uint8_t* message;  // process heap
  uint32_t size;
  ObSendOptions options;
  bool hasReplyEntry;
  ObReplyEntry replyEntry;
};

// A derived endpoint calls Stop() first in its own destructor: deliveries in progress run its
// OnReceive until Stop returns.
class ObVessik {
 public:
  ObVessik();
  virtual ~ObVessik();
  // Every request or notification that passed the checks of Receive. Runs on pool threads,
  // several at once with ObIoWorkItems.
  virtual void OnReceive(ObMessageHeader* header, uint32_t size, PTP_CALLBACK_INSTANCE delivery);
  virtual uint64_t NewMessageId();
  // IV: 16 random bytes; key: keyLength bytes of the bus key. Returns 0, or the random-number
  // generator's status when the IV could not be made (the IV must then not be used).
  virtual NTSTATUS GetKeyMaterial(uint8_t* key, uint32_t keyLength, uint8_t* iv);

  // name none or empty: "%TICKS%%TID%". pool none: the default pool.
  DWORD Open(const wchar_t* name, ObPool* pool, uint32_t maximumMessageSize, uint32_t ioFlags,
             LPSECURITY_ATTRIBUTES security);
  void SetAbortEvent(HANDLE event);
  void SetEncryptByDefault(bool encrypt);
  // Refuses new sends, drains sends, replies and the reply timer, closes the mailslot. Always 0.
  // Never call it from a receive path of the same endpoint.
  DWORD Stop();
  // Verifies, decrypts in place and dispatches one received message.
  void Receive(uint8_t* message, uint32_t size, PTP_CALLBACK_INSTANCE delivery);
  // Answers a request that names a reply-to endpoint, at most once.
  DWORD Reply(ObMessageHeader* request, const char* text);
  // size ObSizeText: data is NUL-terminated narrow text.
  DWORD Send(const wchar_t* target, const void* data, uint32_t size, ObSendOptions& options,
             uint64_t messageId);
  // A request that asks for a bus reply: the own name travels as reply-to name (after the payload),
  // the id comes from NewMessageId (stored in *messageId), and entry is registered for the reply.
  // Needs an open endpoint (the reply comes to its mailslot).
  DWORD SendRequest(const wchar_t* target, const void* data, uint32_t size, ObSendOptions& options,
                    ObReplyEntry& entry, uint64_t* messageId = nullptr);
  // Takes over message (a process-heap block) on every path.
  DWORD Transmit(const wchar_t* target, uint64_t messageId, uint8_t* message, uint32_t size,
                 ObSendOptions& options, ObReplyEntry* replyEntry);

  void AddListener(ObListenerCallback callback, void* context);

  const std::wstring& OwnName() const { return ownName; }
  bool IsOpen() const { return mailslot.IsOpen(); }
  ObMailslot& Mailslot() { return mailslot; }
  HANDLE AbortEvent() const { return abortEvent; }
  bool IsClosing() const { return closing.load() != 0; }
  bool EncryptByDefault() const { return encryptByDefault.load() != 0; }
  uint32_t InFlight() const { return inFlight.load(); }
  size_t PendingReplies();

  ObVessik(const ObVessik&) = delete;
  ObVessik& operator=(const ObVessik&) = delete;

  // Pool-facing entry points.
  static DWORD OnMailslotData(uint8_t* bytes, uint32_t size, void* receiveContext, ObMailslot* mailslot,
                              PTP_CALLBACK_INSTANCE delivery);
  static void CALLBACK ReplyMapTimerCallback(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_TIMER timer);
  static void CALLBACK AsyncSendCallback(PTP_CALLBACK_INSTANCE instance, PVOID context);

 private:
  struct Listener {
    ObListenerCallback callback;
    void* context;
  };
  ObPool& SendPool();
  // Counted in flight by the caller. One heap block: header, sender name, payload, reply-to name.
  DWORD BuildMessage(const void* data, uint32_t size, ObSendOptions& options, uint64_t messageId, bool withReplyTo,
                     uint8_t** message, uint32_t* messageSize);
  void DrainReplyEntries();
  // The steps of Transmit.
  bool SubmitAsync(const wchar_t* target, uint64_t messageId, HeapMessage& message, uint32_t size,
                   const ObSendOptions& options, const ObReplyEntry* replyEntry);
  DWORD OpenEndpoint(const wchar_t* path, const ObSendOptions& options, HANDLE* slot);
  void RegisterReply(uint64_t messageId, const ObReplyEntry& entry);
  void ForgetReply(uint64_t messageId);
  static DWORD WriteMessage(HANDLE slot, const uint8_t* message, uint32_t size);

  HANDLE abortEvent = nullptr;
  std::atomic<uint32_t> inFlight{0};
  std::atomic<uint32_t> encryptByDefault{0};
  std::atomic<uint32_t> closing{0};
  std::wstring ownName;
  ObMailslot mailslot;
  ObConnections connections;
  std::vector<Listener> listeners;
  SRWLOCK listenerLock;
  std::atomic<uint32_t> messageSequence{0};
  SRWLOCK replyLock;
  std::map<uint64_t, ObReplyEntry> replyMap;
  std::atomic<PTP_TIMER> replyTimer{nullptr};
  bool replyTimerArmed = false;  // under replyLock
};

// One encrypted message to target through a temporary endpoint: 10000 ms of connect retries,
// cut short by abortEvent.
DWORD SendOnce(HANDLE abortEvent, const wchar_t* target, const void* data, uint32_t size);
