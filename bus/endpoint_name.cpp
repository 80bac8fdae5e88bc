/*
 * Turns a bus name into a mailslot path. The name is copied into a fixed buffer, and each %token%
 * found is replaced in place with a number from the counter, the process, the thread or a session.
 * The result is refused if a component is made only of dots and blanks. Otherwise the prefix is
 * put in front, cut to 259 characters.
 */
#include "bus/endpoint_name.h"

#include <cwchar>

#include "platform/text.h"

namespace {

// 259: the longest text that still leaves room for the terminating NUL.
constexpr size_t kMaxNameChars = ObMaxEndpointName - 1;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Expansion works in fixed buffers: a send costs no allocation besides its message.
struct NameBuffer {
  wchar_t text[ObMaxEndpointName];
  size_t length;
};

// Folds only A to Z, so "%SESS%" also matches "%sess%"; a token that would run past the end of the
// name never matches.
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
    // Moves the tail with its NUL (hence the +1) before the value is written; wmemmove copes with
    // the overlap whether the name grows or shrinks. Example: "a%pid%b" with value "123" moves "b"
    // and its NUL from index 6 to 4, writes "123" at 1, and the length becomes 7 - 5 + 3 = 5.
    std::wmemmove(name.text + at + valueLength, name.text + at + length, name.length - at - length + 1);
    std::wmemcpy(name.text + at, value, valueLength);
    name.length = name.length - length + valueLength;
    // Stepping past the value keeps a value from being searched again for the token.
    at += valueLength;
  }
}

// At least `width` digits; out holds 24 characters.
const wchar_t* Digits(uint64_t value, unsigned base, size_t width, wchar_t* out) {
  wchar_t reversed[24];
  size_t n = 0;
  // Digits come out least significant first and are reversed into out; the do loop yields one
  // digit even for zero. Width pads with zeros, so 255 in base 16 with width 8 gives six zeros
  // before its two digits.
  do {
    reversed[n++] = static_cast<wchar_t>(platform::HexDigit(static_cast<unsigned>(value % base)));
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
  // i runs up to length inclusive so that the last component, which has no separator after it, is
  // checked too.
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
  // Copies at most 260 characters; a longer source leaves length at 260, which the next test
  // refuses with an empty out.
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
    // If the counter cannot be read it stays 0, which gives "00000000".
    QueryPerformanceCounter(&counter);
    ReplaceToken(work, L"%ticks%", Digits(static_cast<uint64_t>(counter.QuadPart), 16, 8, number));
  }
  if (ContainsToken(work, L"%pid%")) ReplaceToken(work, L"%pid%", Digits(GetCurrentProcessId(), 10, 1, number));
  if (ContainsToken(work, L"%tid%")) ReplaceToken(work, L"%tid%", Digits(GetCurrentThreadId(), 10, 1, number));
  if (ContainsToken(work, L"%SESS%")) {
    DWORD session = 0;
    // When the session id cannot be read, %SESS% stays in the name as it is.
    if (ProcessIdToSessionId(GetCurrentProcessId(), &session))
      ReplaceToken(work, L"%SESS%", Digits(session, 10, 1, number));
  }
  bool wantsActive = false;
  // A quick test for any "%a" before the full search and the session enumeration.
  for (size_t i = 0; i + 1 < work.length; ++i)
    if (work.text[i] == L'%' && (work.text[i + 1] == L'a' || work.text[i + 1] == L'A')) wantsActive = true;
  if (wantsActive && ContainsToken(work, L"%ACTIVESESS%")) {
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    // Only the first active session found is used; when there is none, the token stays in the
    // name.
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
  // The prefix is 20 characters, so a 250-character name gives 270 and is cut to 259, keeping its
  // first 239 characters.
  if (total > kMaxNameChars) {
    total = kMaxNameChars;
    // Not between the two halves of a UTF-16 surrogate pair (wchar_t is UTF-16 on Windows).
    const wchar_t last = work.text[total - prefixLength - 1];
    // A high surrogate at the cut would be left without its pair, so it is dropped too and the
    // path ends at 258.
    if (sizeof(wchar_t) == 2 && last >= 0xD800 && last <= 0xDBFF) --total;
  }
  std::wmemcpy(out, kPrefix, prefixLength);
  std::wmemcpy(out + prefixLength, work.text, total - prefixLength);
  out[total] = L'\0';
  return out;
}
