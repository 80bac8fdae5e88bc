/*
 * Builds bus messages and writes them to mailslot endpoints. Send and SendRequest count themselves
 * in flight, refuse new non-reply sends once closing is set, and have BuildMessage lay out the
 * header, sender name, payload and, for a request, the reply-to name, encrypting when chosen.
 * Transmit then owns the buffer: it hands it to a work item for ObFlagAsync, or writes it through
 * a handle kept in connections, or opens the mailslot, with an owner check and retries until the
 * open timeout. A request registers its reply entry before the write and drops it again if the
 * write fails.
 */
#include <cstring>
#include <cwchar>
#include <new>

#include "bus/lock.h"
#include "bus/owner.h"
#include "bus/trace.h"
#include "bus/vessik.h"
#include "platform/text.h"

namespace {

// While OpenEndpoint retries, failed opens are traced at most once per 500 ms.
constexpr uint64_t kTraceEveryMs = 500;
constexpr DWORD kMailslotWriteAccess = FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES;

}  // namespace

// A process-heap message, freed on every way out unless handed on.
class HeapMessage {
 public:
  explicit HeapMessage(uint8_t* bytes) : bytes(bytes) {}
  ~HeapMessage() {
    if (bytes) HeapFree(GetProcessHeap(), 0, bytes);
  }
  uint8_t* get() const { return bytes; }
  // After this the destructor frees nothing.
  uint8_t* release() {
    uint8_t* taken = bytes;
    bytes = nullptr;
    return taken;
  }
  HeapMessage(const HeapMessage&) = delete;
  HeapMessage& operator=(const HeapMessage&) = delete;

 private:
  uint8_t* bytes;
};

// Puts a process-heap message in *out and writes the chosen plain or encrypted flag back into
// options.flags. Returns ERROR_INVALID_PARAMETER when the message would pass 32 bits, the payload
// or reply-to offset would pass 0xFFFF, or a reply-to is asked for with an empty own name.
DWORD ObVessik::BuildMessage(const void* data, uint32_t size, ObSendOptions& options, uint64_t messageId,
                             bool withReplyTo, uint8_t** out, uint32_t* outSize) {
  uint32_t flags = options.flags;
  // ObFlagEncrypted wins when both flags are set; with neither, encryptByDefault decides.
  if (flags & ObFlagEncrypted)
    flags &= ~ObFlagPlain;
  else if (!(flags & ObFlagPlain))
    flags |= encryptByDefault.load() ? ObFlagEncrypted : ObFlagPlain;
  options.flags = flags;
  const bool encrypt = (flags & ObFlagEncrypted) != 0;

  const uint64_t n = platform::Utf16Length(ownName);
  uint64_t replyToBytes = 0;
  if (withReplyTo) {
    int needed = WideCharToMultiByte(CP_ACP, 0, ownName.c_str(), static_cast<int>(ownName.size() + 1), nullptr, 0,
                                     nullptr, nullptr);
    if (needed <= 1) return ERROR_INVALID_PARAMETER;
    replyToBytes = static_cast<uint64_t>(needed);
  }
  // For example, with n 4 and a 10-byte payload, the name takes 5 bytes, the payload starts at
  // ObHeaderSize + 5 and the reply-to at ObHeaderSize + 15.
  const uint64_t payloadOffset = uint64_t{ObHeaderSize} + 1 + n;
  const uint64_t replyToOffset = payloadOffset + size;
  const uint64_t plain = replyToOffset + replyToBytes;
  // 0 marks an overflow, which the check below rejects.
  uint32_t allocation = plain <= 0xFFFFFFFFull ? static_cast<uint32_t>(plain) : 0;
  // Sized for the encrypted form, because encryption writes in place.
  if (allocation && encrypt) allocation = ObEncryptedSize(allocation);
  if (allocation == 0 || payloadOffset > 0xFFFF || (withReplyTo && replyToOffset > 0xFFFF))
    return ERROR_INVALID_PARAMETER;
  auto* message = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, allocation));
  if (!message) return ERROR_OUTOFMEMORY;

  // Zeroes only the header and name region; the payload and reply-to are overwritten whole below.
  std::memset(message, 0, static_cast<size_t>(payloadOffset));
  auto* header = reinterpret_cast<ObMessageHeader*>(message);
  header->magic = (flags & ObFlagReply) ? ObMagicReply : ObMagicRequest;
  header->version = ObMessageVersion;
  header->flags = flags;
  SYSTEMTIME now;
  GetLocalTime(&now);
  FILETIME sendTime = {};
  SystemTimeToFileTime(&now, &sendTime);
  // Local time, not UTC, packed as a 64-bit FILETIME value.
  header->sendTime = (uint64_t{sendTime.dwHighDateTime} << 32) | sendTime.dwLowDateTime;
  header->messageId = messageId;
  header->threadId = GetCurrentThreadId();
  header->senderNameOffset = ObHeaderSize;
  header->replyToOffset = withReplyTo ? static_cast<uint16_t>(replyToOffset) : 0;
  header->payloadOffset = static_cast<uint16_t>(payloadOffset);
  header->payloadSize = size;
  // The region is already zero: a name whose ANSI form does not fit leaves NULs, never stale bytes.
  if (n > 0)
    WideCharToMultiByte(CP_ACP, 0, ownName.c_str(), static_cast<int>(ownName.size() + 1),
                        reinterpret_cast<char*>(message + ObHeaderSize), static_cast<int>(n + 1), nullptr, nullptr);
  // Terminates the name even when the conversion filled all n + 1 bytes.
  message[payloadOffset - 1] = 0;
  std::memcpy(message + payloadOffset, data, size);
  if (withReplyTo)
    WideCharToMultiByte(CP_ACP, 0, ownName.c_str(), static_cast<int>(ownName.size() + 1),
                        reinterpret_cast<char*>(message + replyToOffset), static_cast<int>(replyToBytes), nullptr,
                        nullptr);

  uint32_t messageSize = static_cast<uint32_t>(plain);
  if (encrypt) {
    uint8_t key[ObBusKeySize];
    // Fills the key and the header's iv. The key is wiped on every path afterwards.
    NTSTATUS status = GetKeyMaterial(key, sizeof(key), header->iv);
    // The ciphertext may take whatever the allocation leaves past the region offset.
    uint32_t written = allocation - ObEncryptedRegionOffset;
    if (status == 0)
      status = AesCbcCrypt(ObAesEncrypt, message + ObEncryptedRegionOffset, messageSize - ObEncryptedRegionOffset,
                           message + ObEncryptedRegionOffset, &written, key, header->iv);
    SecureZeroMemory(key, sizeof(key));
    if (status != 0) {
      HeapFree(GetProcessHeap(), 0, message);
      return static_cast<DWORD>(status);
    }
    messageSize = ObEncryptedRegionOffset + written;
  }
  *out = message;
  *outSize = messageSize;
  return 0;
}

// A size of ObSizeText makes data a NUL-terminated string, sent with its NUL; a string with no NUL
// within ObMaxTextScan bytes gives ERROR_INVALID_DATA.
DWORD ObVessik::Send(const wchar_t* target, const void* data, uint32_t size, ObSendOptions& options,
                     uint64_t messageId) {
  if (!target || !*target || !data || size == 0) return ERROR_INVALID_PARAMETER;
  if (size == ObSizeText) {
    size_t length = strnlen(static_cast<const char*>(data), ObMaxTextScan);
    if (length >= ObMaxTextScan) return ERROR_INVALID_DATA;
    size = static_cast<uint32_t>(length + 1);
  }
  // Counted before closing is checked. Replies (ObFlagReply) still go out while closing.
  inFlight.fetch_add(1);
  if (closing.load() && !(options.flags & ObFlagReply)) {
    inFlight.fetch_sub(1);
    return ERROR_CANCELLED;
  }
  uint8_t* message = nullptr;
  uint32_t messageSize = 0;
  DWORD result = BuildMessage(data, size, options, messageId, false, &message, &messageSize);
  if (result == 0) result = Transmit(target, messageId, message, messageSize, options, nullptr);
  inFlight.fetch_sub(1);
  return result;
}

DWORD ObVessik::SendRequest(const wchar_t* target, const void* data, uint32_t size, ObSendOptions& options,
                            ObReplyEntry& entry, uint64_t* messageId) {
  // A request carries the own name as its reply-to, so that name must not be empty.
  if (!target || !*target || !data || size == 0 || ownName.empty()) return ERROR_INVALID_PARAMETER;
  if (options.flags & ObFlagReply) return ERROR_INVALID_PARAMETER;
  if (size == ObSizeText) {
    size_t length = strnlen(static_cast<const char*>(data), ObMaxTextScan);
    if (length >= ObMaxTextScan) return ERROR_INVALID_DATA;
    size = static_cast<uint32_t>(length + 1);
  }
  inFlight.fetch_add(1);
  if (closing.load()) {
    inFlight.fetch_sub(1);
    return ERROR_CANCELLED;
  }
  const uint64_t id = NewMessageId();
  // Reported before the send, so the caller knows the id even when the send fails.
  if (messageId) *messageId = id;
  uint8_t* message = nullptr;
  uint32_t messageSize = 0;
  DWORD result = BuildMessage(data, size, options, id, true, &message, &messageSize);
  if (result == 0) result = Transmit(target, id, message, messageSize, options, &entry);
  inFlight.fetch_sub(1);
  return result;
}

DWORD ObVessik::Transmit(const wchar_t* target, uint64_t messageId, uint8_t* bytes, uint32_t size,
                         ObSendOptions& options, ObReplyEntry* replyEntry) {
  // Takes ownership at once, so every return frees the bytes unless SubmitAsync hands them on.
  HeapMessage message(bytes);
  if (!target || !*target || !bytes || size < ObHeaderSize) return ERROR_INVALID_PARAMETER;
  if (DWORD bad = ObCheckEndpointName(target)) return bad;
  // If submission fails, the send falls through and runs on this thread.
  if ((options.flags & ObFlagAsync) && SubmitAsync(target, messageId, message, size, options, replyEntry)) return 0;
  if (closing.load() && !(options.flags & ObFlagReply)) return ERROR_CANCELLED;

  wchar_t path[ObMaxEndpointName];
  ExpandMailslotName(target, path);
  // A handle kept from an earlier send to the same path skips the open and its owner check.
  HANDLE slot = connections.Take(path);
  const bool kept = slot != nullptr;
  if (!kept) {
    if (DWORD error = OpenEndpoint(path, options, &slot)) return error;
  }
  if (replyEntry) {
    replyEntry->flags = options.flags;
    // Registered before the write, so a reply that arrives at once finds its entry.
    RegisterReply(messageId, *replyEntry);
  }
  DWORD result = WriteMessage(slot, message.get(), size);
  if (result && kept) {
    // The kept handle may lead to a mailslot that is gone: the open decides, as for a first send.
    connections.Forget(slot);
    slot = nullptr;
    // The kept handle is retried once, through a fresh open.
    result = OpenEndpoint(path, options, &slot);
    if (result == 0) result = WriteMessage(slot, message.get(), size);
  }
  if (result) {
    // A failed send leaves no reply entry behind.
    if (replyEntry) ForgetReply(messageId);
    if (slot) connections.Forget(slot);
    return result;
  }
  connections.Keep(path, slot);
  return 0;
}

// Returns true once the work item owns the message. On false, the caller's HeapMessage still owns
// it and inFlight is back to its earlier value.
bool ObVessik::SubmitAsync(const wchar_t* target, uint64_t messageId, HeapMessage& message, uint32_t size,
                           const ObSendOptions& options, const ObReplyEntry* replyEntry) {
  auto* record = new (std::nothrow) ObAsyncSend{this, target, messageId, message.get(), size, options,
                                                replyEntry != nullptr, replyEntry ? *replyEntry : ObReplyEntry{}};
  if (!record) return false;
  inFlight.fetch_add(1);
  if (TrySubmitThreadpoolCallback(AsyncSendCallback, record, SendPool().Environment())) {
    message.release();  // the work item's now
    return true;
  }
  delete record;
  inFlight.fetch_sub(1);
  return false;
}

// Gives up on timeout with the last open error, or with ERROR_CANCELLED when the abort event is
// set or when closing is set for a non-reply. ObOpenTimeoutOnce tries once; ObOpenTimeoutForever
// never times out.
DWORD ObVessik::OpenEndpoint(const wchar_t* path, const ObSendOptions& options, HANDLE* slot) {
  const uint64_t start = GetTickCount64();
  uint64_t lastTrace = 0;
  for (;;) {
    if (closing.load() && !(options.flags & ObFlagReply)) return ERROR_CANCELLED;
    HANDLE h = CreateFileW(path, kMailslotWriteAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // Whoever holds the name gets what is written: only an endpoint of a trusted owner does.
      if (DWORD refused = ObCheckEndpointOwner(path, h)) {
        CloseHandle(h);
        return refused;
      }
      *slot = h;
      return 0;
    }
    DWORD error = GetLastError();
    if (error == 0) error = ERROR_FILE_NOT_FOUND;
    const uint64_t now = GetTickCount64();
    // lastTrace starts at 0, so the first failure is always traced.
    if (now - lastTrace >= kTraceEveryMs) {
      if (TraceEnabled())
        Trace("Vessik", 2, L"CreateFile( \"%s\", Timeout:%llu/%ums ) = %s\n", path,
              static_cast<unsigned long long>(now - start), options.openTimeout, FormatErrorText(error).c_str());
      lastTrace = now;
    }
    if (options.openTimeout == ObOpenTimeoutOnce ||
        (options.openTimeout != ObOpenTimeoutForever && now - start > options.openTimeout))
      return error;
    // A timeout shorter than ObConnectRetryMs is itself used as the pause.
    const DWORD pause = options.openTimeout < ObConnectRetryMs ? options.openTimeout : ObConnectRetryMs;
    HANDLE abort = abortEvent;
    if (abort) {
      DWORD wait = WaitForSingleObject(abort, pause);
      if (wait == WAIT_OBJECT_0) return ERROR_CANCELLED;
      // If waiting on the abort event fails, the pause is slept instead.
      if (wait == WAIT_FAILED) Sleep(pause);
    } else {
      Sleep(pause);
    }
  }
}

// Replaces any entry with the same id. The first entry with a deadline arms the reply timer: an
// existing timer is re-armed under the lock, and otherwise one is started.
void ObVessik::RegisterReply(uint64_t messageId, const ObReplyEntry& entry) {
  {
    ObExclusiveLock hold(replyLock);
    replyMap[messageId] = entry;
    if (replyTimerArmed || !entry.HasDeadline()) return;
    replyTimerArmed = true;
    if (PTP_TIMER timer = replyTimer.load()) {
      ObArmEverySecond(timer);
      return;
    }
  }
  // Started without the lock: its trace goes to the sink, a callback that may use this endpoint.
  // Stop cannot take the timer meanwhile: this send is counted in flight.
  if (SendPool().StartTimer(replyTimer, ReplyMapTimerCallback, this) != 0) {
    ObExclusiveLock hold(replyLock);
    // Start failed, so the flag is cleared and the next entry with a deadline tries again.
    replyTimerArmed = false;
  }
}

void ObVessik::ForgetReply(uint64_t messageId) {
  ObExclusiveLock hold(replyLock);
  replyMap.erase(messageId);
}

// A write that reports fewer bytes than size, or fails without an error code, gives
// ERROR_WRITE_FAULT.
DWORD ObVessik::WriteMessage(HANDLE slot, const uint8_t* message, uint32_t size) {
  DWORD written = 0;
  if (!WriteFile(slot, message, size, &written, nullptr)) {
    DWORD error = GetLastError();
    return error ? error : ERROR_WRITE_FAULT;
  }
  return written == size ? 0 : ERROR_WRITE_FAULT;
}

void CALLBACK ObVessik::AsyncSendCallback(PTP_CALLBACK_INSTANCE, PVOID context) {
  auto* record = static_cast<ObAsyncSend*>(context);
  ObVessik* endpoint = record->endpoint;
  // Cleared so that Transmit sends on this thread instead of submitting again. Transmit frees the
  // message on every path.
  record->options.flags &= ~ObFlagAsync;
  DWORD result = endpoint->Transmit(record->target.c_str(), record->messageId, record->message, record->size,
                                    record->options, record->hasReplyEntry ? &record->replyEntry : nullptr);
  if (result && record->options.errorCallback)
    record->options.errorCallback(endpoint, result, 1, record->options.context);
  delete record;
  // Last, after the record is gone, matching the count SubmitAsync added.
  endpoint->inFlight.fetch_sub(1);
}

// Sends once through a temporary endpoint that encrypts by default. It gives up after
// ObSendOnceTimeoutMs or when abortEvent is set; the message id is 0.
DWORD SendOnce(HANDLE abortEvent, const wchar_t* target, const void* data, uint32_t size) {
  ObVessik temporary;
  temporary.SetEncryptByDefault(true);
  temporary.SetAbortEvent(abortEvent);
  ObSendOptions options;
  options.flags = 0;
  options.openTimeout = ObSendOnceTimeoutMs;
  return temporary.Send(target, data, size, options, 0);
}
