#include "bus/vessik.h"

#include <cstring>

#include <vector>

#include "bus/lock.h"
#include "bus/trace.h"
#include "platform/text.h"

namespace {

// A timeout callback due, taken out of the reply map; called once the lock is released, so that
// it may send (and so take the lock) itself.
struct DueTimeout {
  ObErrorCallback callback;
  void* context;
  DWORD error;
};

void CallDue(ObVessik* endpoint, const std::vector<DueTimeout>& due) {
  for (const DueTimeout& d : due) d.callback(endpoint, d.error, 2, d.context);
}

}  // namespace

ObVessik::ObVessik() {
  InitializeSRWLock(&listenerLock);
  InitializeSRWLock(&replyLock);
}

ObVessik::~ObVessik() { Stop(); }

void ObVessik::SetAbortEvent(HANDLE event) { abortEvent = event; }

void ObVessik::SetEncryptByDefault(bool encrypt) { encryptByDefault.store(encrypt ? 1 : 0); }

void ObVessik::AddListener(ObListenerCallback callback, void* context) {
  if (!callback) return;
  ObExclusiveLock hold(listenerLock);
  listeners.push_back(Listener{callback, context});
}

size_t ObVessik::PendingReplies() {
  ObSharedLock hold(replyLock);
  return replyMap.size();
}

ObPool& ObVessik::SendPool() {
  ObPool* pool = mailslot.Pool();
  return pool ? *pool : ObPool::Default();
}

DWORD ObVessik::Open(const wchar_t* name, ObPool* pool, uint32_t maximumMessageSize, uint32_t ioFlags,
                     LPSECURITY_ATTRIBUTES security) {
  if (mailslot.IsOpen()) return ERROR_ALREADY_EXISTS;
  closing.store(0);
  const wchar_t* endpointName = (name && *name) ? name : L"%TICKS%%TID%";
  if (DWORD bad = ObCheckEndpointName(endpointName)) {
    Stop();
    return bad;
  }
  wchar_t path[ObMaxEndpointName];
  ExpandMailslotName(endpointName, path);
  if (!path[0]) {
    Stop();
    return ERROR_INVALID_NAME;
  }
  const wchar_t* last = std::wcsrchr(path, L'\\');
  ownName = last ? last + 1 : path;
  DWORD error = mailslot.Create(path, pool, OnMailslotData, this, maximumMessageSize, ioFlags, security);
  if (error) {
    Stop();
    return error;
  }
  return 0;
}

void ObVessik::DrainReplyEntries() {
  // Entries that can only leave through their reply are ended here so Stop cannot hang on them;
  // whoever waits on one is woken (copy and allocate entries) or told (a callback entry without
  // deadline).
  std::vector<DueTimeout> due;
  {
    ObExclusiveLock hold(replyLock);
    for (auto it = replyMap.begin(); it != replyMap.end();) {
      ObReplyEntry& entry = it->second;
      if (entry.HasDeadline()) {
        if (GetTickCount64() >= entry.deadline) {
          if (entry.u.callback.timeoutCallback)
            due.push_back({entry.u.callback.timeoutCallback, entry.u.callback.timeoutContext, ERROR_TIMEOUT});
          it = replyMap.erase(it);
        } else {
          ++it;
        }
        continue;
      }
      if (entry.kind == ObReplyKindCallback) {
        if (entry.u.callback.timeoutCallback)
          due.push_back({entry.u.callback.timeoutCallback, entry.u.callback.timeoutContext, ERROR_CANCELLED});
      } else if (entry.event) {
        SetEvent(entry.event);
      }
      it = replyMap.erase(it);
    }
  }
  CallDue(this, due);
}

DWORD ObVessik::Stop() {
  closing.store(1);
  while (inFlight.load() != 0) ObGiveWay();
  while (PendingReplies() != 0) {
    DrainReplyEntries();
    ObGiveWay();
  }

  std::atomic<PTP_TIMER> timer{nullptr};
  {
    ObExclusiveLock hold(replyLock);
    timer.store(replyTimer.exchange(nullptr));
    replyTimerArmed = false;
  }
  if (timer.load()) SendPool().StopTimer(timer, true);

  DWORD result = mailslot.Close();
  connections.CloseAll();

  {
    ObExclusiveLock hold(listenerLock);
    listeners.clear();
  }

  ownName.clear();
  abortEvent = nullptr;
  messageSequence.store(0);
  inFlight.store(0);

  ObExclusiveLock hold(replyLock);
  replyMap.clear();
  return result;
}

DWORD ObVessik::OnMailslotData(uint8_t* bytes, uint32_t size, void* receiveContext, ObMailslot*,
                               PTP_CALLBACK_INSTANCE delivery) {
  if (receiveContext) static_cast<ObVessik*>(receiveContext)->Receive(bytes, size, delivery);
  return 0;
}

void ObVessik::Receive(uint8_t* message, uint32_t size, PTP_CALLBACK_INSTANCE delivery) {
  if (!message || size < ObHeaderSize) return;
  auto* header = reinterpret_cast<ObMessageHeader*>(message);
  if ((header->version & 0xFFFF) != ObMessageVersion) return;

  if (header->flags & ObFlagEncrypted) {
    uint8_t key[ObBusKeySize];
    GetKeyMaterial(key, sizeof(key), nullptr);
    uint32_t written = size - ObEncryptedRegionOffset;
    NTSTATUS status = AesCbcCrypt(ObAesDecrypt, message + ObEncryptedRegionOffset, size - ObEncryptedRegionOffset,
                                  message + ObEncryptedRegionOffset, &written, key, header->iv);
    SecureZeroMemory(key, sizeof(key));
    if (status != 0) return;
    size = ObEncryptedRegionOffset + written;
    // Padding may have eaten into the header: nothing past byte 28 is trusted before this.
    if (size < ObHeaderSize) return;
  }

  // A request's framing is its receiver's to judge (the host server logs it); replies are ours.
  if (header->magic == ObMagicRequest) {
    if (header->replyToOffset != 0) {
      uint32_t offset = header->replyToOffset;
      if (offset >= size) return;
      if (!std::memchr(message + offset, 0, size - offset)) return;
    }
    OnReceive(header, size, delivery);
    return;
  }
  if (header->magic != ObMagicReply || header->messageId == 0) return;
  if (!ObPayloadInside(header, size)) return;

  const uint8_t* payload =
      header->payloadOffset ? message + header->payloadOffset : reinterpret_cast<const uint8_t*>("");
  const uint32_t payloadSize = header->payloadSize;

  ObReplyCallback callback = nullptr;
  void* callbackContext = nullptr;
  HANDLE answered = nullptr;
  ObExclusiveLock hold(replyLock);
  auto it = replyMap.find(header->messageId);
  if (it == replyMap.end()) return;
  ObReplyEntry& entry = it->second;
  if (!(entry.flags & ObFlagEncrypted) || (header->flags & ObFlagEncrypted)) {
    switch (entry.kind) {
      case ObReplyKindCallback:
        if (entry.deadline == ObNoDeadline || GetTickCount64() <= entry.deadline) {
          callback = entry.u.callback.replyCallback;
          callbackContext = entry.u.callback.replyContext;
          if (callback) inFlight.fetch_add(1);
        }
        break;
      case ObReplyKindCopy: {
        if (entry.u.copy.payloadSize) *entry.u.copy.payloadSize = payloadSize;
        uint32_t capacity = static_cast<uint32_t>(entry.u.copy.capacity);
        uint32_t n = capacity < payloadSize ? capacity : payloadSize;
        if (entry.u.copy.buffer && n) std::memcpy(entry.u.copy.buffer, payload, n);
        answered = entry.event;
        break;
      }
      case ObReplyKindAllocate:
        if (entry.u.allocate.payloadSize) *entry.u.allocate.payloadSize = payloadSize;
        if (entry.u.allocate.block) {
          void* block = HeapAlloc(GetProcessHeap(), 0, payloadSize ? payloadSize : 1);
          *entry.u.allocate.block = block;
          if (block && payloadSize) std::memcpy(block, payload, payloadSize);
        }
        answered = entry.event;
        break;
      default:
        break;
    }
  }
  replyMap.erase(it);
  hold.Unlock();
  // Set once the lock is released: the woken requester's next request takes it at once. The
  // entry is gone, so Stop cannot end before this call does (it waits for this read callback).
  if (answered) SetEvent(answered);

  if (callback) {
    callback(this, header, size, delivery, callbackContext);
    inFlight.fetch_sub(1);
  }
}

void ObVessik::OnReceive(ObMessageHeader* header, uint32_t size, PTP_CALLBACK_INSTANCE delivery) {
  // Called without the lock, so that a listener may add one. Stop clears the list only once the
  // deliveries have ended, so every context taken here outlives its call.
  std::vector<Listener> called;
  {
    ObSharedLock hold(listenerLock);
    if (listeners.empty()) return;
    called = listeners;
  }
  for (const Listener& listener : called) listener.callback(this, header, size, delivery, listener.context);
}

DWORD ObVessik::Reply(ObMessageHeader* request, const char* text) {
  if (!request || !text) return ERROR_INVALID_PARAMETER;
  if (request->magic != ObMagicRequest || request->replyToOffset == 0) return 0;
  const char* replyTo = reinterpret_cast<const char*>(request) + request->replyToOffset;
  wchar_t target[ObMaxEndpointName];
  if (MultiByteToWideChar(CP_ACP, 0, replyTo, -1, target, ObMaxEndpointName) == 0) {
    DWORD error = GetLastError();
    return error ? error : ERROR_INSUFFICIENT_BUFFER;
  }
  request->replyToOffset = 0;
  ObSendOptions options;
  options.flags = (request->flags & (ObFlagPlain | ObFlagEncrypted)) | ObFlagReply;
  options.openTimeout = ObOpenTimeoutOnce;
  return Send(target, text, ObSizeText, options, request->messageId);
}

uint64_t ObVessik::NewMessageId() {
  uint64_t thread = GetCurrentThreadId() & 0xFFFFull;
  uint64_t self = reinterpret_cast<uintptr_t>(this) & 0xFFFFull;
  uint32_t sequence = messageSequence.fetch_add(1) + 1;
  return (thread << 48) | (self << 32) | sequence;
}

NTSTATUS ObVessik::GetKeyMaterial(uint8_t* key, uint32_t keyLength, uint8_t* iv) {
  NTSTATUS status = 0;
  if (iv) {
    status = BCryptGenRandom(nullptr, iv, ObIvSize, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) std::memset(iv, 0xCD, ObIvSize);
  }
  if (!key) return status;
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) {
    SecureZeroMemory(key, keyLength);
    return status;
  }
  ObBuildBusKey(ObFindBusKeyBootValue(), key, keyLength);
  return status;
}

void CALLBACK ObVessik::ReplyMapTimerCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER timer) {
  auto* self = static_cast<ObVessik*>(context);
  std::vector<DueTimeout> due;
  bool stopped = false;
  {
    ObExclusiveLock hold(self->replyLock);
    uint32_t waiting = 0;
    uint64_t now = GetTickCount64();
    for (auto it = self->replyMap.begin(); it != self->replyMap.end();) {
      ObReplyEntry& entry = it->second;
      if (!entry.HasDeadline()) {
        ++it;
        continue;
      }
      if (now >= entry.deadline) {
        if (entry.u.callback.timeoutCallback)
          due.push_back({entry.u.callback.timeoutCallback, entry.u.callback.timeoutContext, ERROR_TIMEOUT});
        it = self->replyMap.erase(it);
      } else {
        ++waiting;
        ++it;
      }
    }
    if (waiting == 0 && self->replyTimerArmed) {
      // Disarmed, not closed: Stop closes it after waiting for its callbacks, so no callback can
      // outlive the endpoint.
      SetThreadpoolTimer(timer, nullptr, 0, 0);
      self->replyTimerArmed = false;
      stopped = true;
    }
  }
  // The trace sink is a callback too: it runs without the lock, as the time-out callbacks do.
  if (stopped && TraceEnabled()) {
    char took[128];
    Trace("Pool", 0, L"StopTimer( \"%hs\" ) = 0x%x (%hs)\n", "ReplyMap", 0u, FormatDuration(0, took));
  }
  CallDue(self, due);
}
