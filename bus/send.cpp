#include <cstring>
#include <cwchar>
#include <new>

#include "bus/lock.h"
#include "bus/trace.h"
#include "bus/vessik.h"
#include "platform/text.h"

namespace {

constexpr uint64_t kTraceEveryMs = 500;
constexpr DWORD kMailslotWriteAccess = FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES;
constexpr size_t kMaxNameChars = ObMaxEndpointName - 1;

bool HasReplyDeadline(const ObReplyEntry& entry) {
  return entry.kind == ObReplyKindCallback && entry.deadline != ObNoDeadline;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Expansion works in fixed buffers: a send costs no allocation besides its message.
struct NameBuffer {
  wchar_t text[ObMaxEndpointName];
  size_t length;
};

bool TokenAt(const NameBuffer& name, size_t at, const wchar_t* token, size_t length) {
  if (at + length > name.length) return false;
  for (size_t i = 0; i < length; ++i) {
    wchar_t a = name.text[at + i], b = token[i];
    if (a >= L'A' && a <= L'Z') a = static_cast<wchar_t>(a - L'A' + L'a');
    if (b >= L'A' && b <= L'Z') b = static_cast<wchar_t>(b - L'A' + L'a');
    if (a != b) return false;
  }
  return true;
}

bool ContainsToken(const NameBuffer& name, const wchar_t* token) {
  const size_t length = std::wcslen(token);
  for (size_t at = 0; at + length <= name.length; ++at)
    if (TokenAt(name, at, token, length)) return true;
  return false;
}

// Replaces every occurrence of token; stops at the first replacement that would pass 259 characters.
void ReplaceToken(NameBuffer& name, const wchar_t* token, const wchar_t* value) {
  const size_t length = std::wcslen(token);
  const size_t valueLength = std::wcslen(value);
  size_t at = 0;
  while (at < name.length) {
    if (!TokenAt(name, at, token, length)) {
      ++at;
      continue;
    }
    if (name.length - length + valueLength > kMaxNameChars) return;
    std::wmemmove(name.text + at + valueLength, name.text + at + length, name.length - at - length + 1);
    std::wmemcpy(name.text + at, value, valueLength);
    name.length = name.length - length + valueLength;
    at += valueLength;
  }
}

// At least `width` digits; out holds 24 characters.
const wchar_t* Digits(uint64_t value, unsigned base, size_t width, wchar_t* out) {
  static const wchar_t digits[] = L"0123456789abcdef";
  wchar_t reversed[24];
  size_t n = 0;
  do {
    reversed[n++] = digits[value % base];
    value /= base;
  } while (value && n < 23);
  while (n < width && n < 23) reversed[n++] = L'0';
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  out[n] = L'\0';
  return out;
}

}  // namespace

DWORD ObCheckEndpointName(const wchar_t* name) {
  if (!name) return 0;
  size_t start = 0;
  const size_t length = std::wcslen(name);
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && !IsSeparator(name[i])) continue;
    // Win32 drops trailing dots and blanks of a component, so "..", ". ." and "..." all climb.
    bool onlyDots = i > start, anyDot = false;
    for (size_t j = start; j < i; ++j) {
      if (name[j] == L'.') {
        anyDot = true;
      } else if (name[j] != L' ') {
        onlyDots = false;
        break;
      }
    }
    if (onlyDots && anyDot) return ERROR_INVALID_NAME;
    start = i + 1;
  }
  return 0;
}

wchar_t* ExpandMailslotName(const wchar_t* name, wchar_t* out) {
  if (out) out[0] = L'\0';
  if (!name || !*name || !out) return out;
  NameBuffer work;
  work.length = 0;
  while (work.length < ObMaxEndpointName && name[work.length]) {
    work.text[work.length] = name[work.length];
    ++work.length;
  }
  if (work.length > kMaxNameChars) return out;
  work.text[work.length] = L'\0';

  wchar_t number[24];
  if (ContainsToken(work, L"%ticks%")) {
    LARGE_INTEGER counter;
    counter.QuadPart = 0;
    QueryPerformanceCounter(&counter);
    ReplaceToken(work, L"%ticks%", Digits(static_cast<uint64_t>(counter.QuadPart), 16, 8, number));
  }
  if (ContainsToken(work, L"%pid%")) ReplaceToken(work, L"%pid%", Digits(GetCurrentProcessId(), 10, 1, number));
  if (ContainsToken(work, L"%tid%")) ReplaceToken(work, L"%tid%", Digits(GetCurrentThreadId(), 10, 1, number));
  if (ContainsToken(work, L"%SESS%")) {
    DWORD session = 0;
    if (ProcessIdToSessionId(GetCurrentProcessId(), &session))
      ReplaceToken(work, L"%SESS%", Digits(session, 10, 1, number));
  }
  bool wantsActive = false;
  for (size_t i = 0; i + 1 < work.length; ++i)
    if (work.text[i] == L'%' && (work.text[i + 1] == L'a' || work.text[i + 1] == L'A')) wantsActive = true;
  if (wantsActive && ContainsToken(work, L"%ACTIVESESS%")) {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count) && sessions) {
      for (DWORD i = 0; i < count; ++i) {
        if (sessions[i].State == WTSActive) {
          ReplaceToken(work, L"%ACTIVESESS%", Digits(sessions[i].SessionId, 10, 1, number));
          break;
        }
      }
      WTSFreeMemory(sessions);
    }
  }
  if (ObCheckEndpointName(work.text)) return out;

  static const wchar_t kPrefix[] = L"\\\\.\\mailslot\\Vessik\\";
  const size_t prefixLength = std::wcslen(kPrefix);
  size_t total = prefixLength + work.length;
  if (total > kMaxNameChars) total = kMaxNameChars;
  std::wmemcpy(out, kPrefix, prefixLength);
  std::wmemcpy(out + prefixLength, work.text, total - prefixLength);
  out[total] = L'\0';
  return out;
}

DWORD ObVessik::BuildMessage(const void* data, uint32_t size, ObSendOptions& options, uint64_t messageId,
                             bool withReplyTo, uint8_t** out, uint32_t* outSize) {
  uint32_t flags = options.flags;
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
  const uint64_t payloadOffset = uint64_t{ObHeaderSize} + 1 + n;
  const uint64_t replyToOffset = payloadOffset + size;
  const uint64_t plain = replyToOffset + replyToBytes;
  uint32_t allocation = plain <= 0xFFFFFFFFull ? static_cast<uint32_t>(plain) : 0;
  if (allocation && encrypt) allocation = ObEncryptedSize(allocation);
  if (allocation == 0 || payloadOffset > 0xFFFF || (withReplyTo && replyToOffset > 0xFFFF))
    return ERROR_INVALID_PARAMETER;
  auto* message = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, allocation));
  if (!message) return ERROR_OUTOFMEMORY;

  std::memset(message, 0, static_cast<size_t>(payloadOffset));
  auto* header = reinterpret_cast<ObMessageHeader*>(message);
  header->magic = (flags & ObFlagReply) ? ObMagicReply : ObMagicRequest;
  header->version = ObMessageVersion;
  header->flags = flags;
  SYSTEMTIME now;
  GetLocalTime(&now);
  FILETIME sendTime = {};
  SystemTimeToFileTime(&now, &sendTime);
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
  message[payloadOffset - 1] = 0;
  std::memcpy(message + payloadOffset, data, size);
  if (withReplyTo)
    WideCharToMultiByte(CP_ACP, 0, ownName.c_str(), static_cast<int>(ownName.size() + 1),
                        reinterpret_cast<char*>(message + replyToOffset), static_cast<int>(replyToBytes), nullptr,
                        nullptr);

  uint32_t messageSize = static_cast<uint32_t>(plain);
  if (encrypt) {
    uint8_t key[ObBusKeySize];
    NTSTATUS status = GetKeyMaterial(key, sizeof(key), header->iv);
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

DWORD ObVessik::Send(const wchar_t* target, const void* data, uint32_t size, ObSendOptions& options,
                     uint64_t messageId) {
  if (!target || !*target || !data || size == 0) return ERROR_INVALID_PARAMETER;
  if (size == ObSizeText) {
    size_t length = strnlen(static_cast<const char*>(data), ObMaxTextScan);
    if (length >= ObMaxTextScan) return ERROR_INVALID_DATA;
    size = static_cast<uint32_t>(length + 1);
  }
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
  if (messageId) *messageId = id;
  uint8_t* message = nullptr;
  uint32_t messageSize = 0;
  DWORD result = BuildMessage(data, size, options, id, true, &message, &messageSize);
  if (result == 0) result = Transmit(target, id, message, messageSize, options, &entry);
  inFlight.fetch_sub(1);
  return result;
}

DWORD ObVessik::Transmit(const wchar_t* target, uint64_t messageId, uint8_t* message, uint32_t size,
                         ObSendOptions& options, ObReplyEntry* replyEntry) {
  HANDLE heap = GetProcessHeap();
  if (!target || !*target || !message || size < ObHeaderSize) {
    if (message) HeapFree(heap, 0, message);
    return ERROR_INVALID_PARAMETER;
  }
  if (DWORD bad = ObCheckEndpointName(target)) {
    HeapFree(heap, 0, message);
    return bad;
  }

  if (options.flags & ObFlagAsync) {
    auto* record = new (std::nothrow) ObAsyncSend{this, target, messageId, message, size, options,
                                                  replyEntry != nullptr, replyEntry ? *replyEntry : ObReplyEntry{}};
    if (record) {
      inFlight.fetch_add(1);
      if (TrySubmitThreadpoolCallback(AsyncSendCallback, record, SendPool().Environment())) return 0;
      delete record;
      inFlight.fetch_sub(1);
    }
  }

  wchar_t path[ObMaxEndpointName];
  ExpandMailslotName(target, path);
  const uint64_t start = GetTickCount64();
  uint64_t lastTrace = 0;
  DWORD result = 0;
  HANDLE slot = INVALID_HANDLE_VALUE;

  for (;;) {
    if (closing.load() && !(options.flags & ObFlagReply)) {
      result = ERROR_CANCELLED;
      break;
    }
    slot = CreateFileW(path, kMailslotWriteAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (slot != INVALID_HANDLE_VALUE) break;
    result = GetLastError();
    if (result == 0) result = ERROR_FILE_NOT_FOUND;
    const uint64_t now = GetTickCount64();
    if (now - lastTrace >= kTraceEveryMs) {
      if (TraceEnabled())
        Trace("Vessik", 2, L"CreateFile( \"%s\", Timeout:%llu/%ums ) = %s\n", path,
              static_cast<unsigned long long>(now - start), options.openTimeout, FormatErrorText(result).c_str());
      lastTrace = now;
    }
    if (options.openTimeout == ObOpenTimeoutOnce ||
        (options.openTimeout != ObOpenTimeoutForever && now - start > options.openTimeout))
      break;
    DWORD pause = options.openTimeout < ObConnectRetryMs ? options.openTimeout : ObConnectRetryMs;
    HANDLE abort = abortEvent;
    if (abort) {
      DWORD wait = WaitForSingleObject(abort, pause);
      if (wait == WAIT_OBJECT_0) {
        result = ERROR_CANCELLED;
        break;
      }
      if (wait == WAIT_FAILED) Sleep(pause);
    } else {
      Sleep(pause);
    }
  }

  if (slot != INVALID_HANDLE_VALUE) {
    result = 0;
    if (replyEntry) {
      ObExclusiveLock hold(replyLock);
      replyEntry->flags = options.flags;
      replyMap[messageId] = *replyEntry;
      if (!replyTimerArmed && HasReplyDeadline(*replyEntry)) {
        if (PTP_TIMER timer = replyTimer.load()) {
          ULARGE_INTEGER due;
          due.QuadPart = static_cast<ULONGLONG>(-10000000LL);
          FILETIME dueTime;
          dueTime.dwLowDateTime = due.LowPart;
          dueTime.dwHighDateTime = due.HighPart;
          SetThreadpoolTimer(timer, &dueTime, 1000, 0);
          replyTimerArmed = true;
        } else {
          replyTimerArmed = SendPool().StartTimer(replyTimer, ReplyMapTimerCallback, this) == 0;
        }
      }
    }
    DWORD written = 0;
    if (!WriteFile(slot, message, size, &written, nullptr)) {
      result = GetLastError();
      if (result == 0) result = ERROR_WRITE_FAULT;
    } else if (written != size) {
      result = ERROR_WRITE_FAULT;
    }
    if (result && replyEntry) {
      ObExclusiveLock hold(replyLock);
      replyMap.erase(messageId);
    }
    CloseHandle(slot);
  }
  HeapFree(heap, 0, message);
  return result;
}

void CALLBACK ObVessik::AsyncSendCallback(PTP_CALLBACK_INSTANCE, PVOID context) {
  auto* record = static_cast<ObAsyncSend*>(context);
  ObVessik* endpoint = record->endpoint;
  record->options.flags &= ~ObFlagAsync;
  DWORD result = endpoint->Transmit(record->target.c_str(), record->messageId, record->message, record->size,
                                    record->options, record->hasReplyEntry ? &record->replyEntry : nullptr);
  if (result && record->options.errorCallback)
    record->options.errorCallback(endpoint, result, 1, record->options.context);
  delete record;
  endpoint->inFlight.fetch_sub(1);
}

DWORD SendOnce(HANDLE abortEvent, const wchar_t* target, const void* data, uint32_t size) {
  ObVessik temporary;
  temporary.SetEncryptByDefault(true);
  temporary.SetAbortEvent(abortEvent);
  ObSendOptions options;
  options.flags = 0;
  options.openTimeout = ObSendOnceTimeoutMs;
  return temporary.Send(target, data, size, options, 0);
}
