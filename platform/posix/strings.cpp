// Code-page conversions and the CRT string helpers that Windows code takes for granted.
#include <errno.h>

#include <climits>
#include <cwchar>

#include "platform/posix/internal/object.h"
#include "platform/text.h"

using namespace platform::posix;

namespace {

constexpr DWORD kErrorInvalidFlags = 1004;

// Only these code-page values are accepted; anything else fails with ERROR_INVALID_PARAMETER, and
// every accepted page goes through the same platform::ToWide or platform::ToUtf8 call below.
bool KnownCodePage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == 2 || cp == 3 || cp == CP_UTF8; }

template <class C>
int Lower(C c) {
  // Folds only ASCII 'A'..'Z'; every other value, including bytes above 127 and non-ASCII wide
  // characters, compares by its raw code.
  return (c >= C('A') && c <= C('Z')) ? int(c) - 'A' + 'a' : int(c);
}

template <class C>
int CompareNoCase(const C* a, const C* b, size_t n) {
  // Stops after n characters or where both strings hold the terminator; with SIZE_MAX only the
  // terminator ends it. A shorter string sorts first because its 0 is below any letter: "ab"
  // against "abc" gives -1.
  for (size_t i = 0; i < n; ++i) {
    int x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (!a[i]) return 0;
  }
  return 0;
}

template <class C>
long long ParseSigned(const C* s, long long lo, long long hi) {
  if (!s) return 0;
  while (*s == C(' ') || (*s >= C('\t') && *s <= C('\r'))) ++s;
  bool neg = false;
  if (*s == C('+') || *s == C('-')) neg = *s++ == C('-');
  unsigned long long v = 0;
  bool over = false;
  for (; *s >= C('0') && *s <= C('9'); ++s) {
    // Once another digit could overflow, accumulation stops but the remaining digits are still
    // consumed, so any over-long number ends with over set and is clamped below.
    if (v > (ULLONG_MAX - 9) / 10) over = true;
    if (!over) v = v * 10 + unsigned(*s - C('0'));
  }
  if (neg) {
    // A negative value may reach hi + 1: "-2147483648" with the int limits gives v = 2147483648
    // and returns INT_MIN, while "-2147483649" clamps to lo.
    if (over || v > static_cast<unsigned long long>(hi) + 1) return lo;
    return static_cast<long long>(0 - v);
  }
  // Positive overflow clamps: "3000000000" with the int limits returns INT_MAX.
  if (over || v > static_cast<unsigned long long>(hi)) return hi;
  return static_cast<long long>(v);
}

template <class C>
errno_t CopyS(C* dest, size_t size, const C* src, size_t count) {
  // With no usable destination nothing is written; with a null source the destination is still
  // emptied.
  if (!dest || size == 0) return EINVAL;
  if (!src) {
    dest[0] = 0;
    return EINVAL;
  }
  size_t len = 0;
  while (len < count && src[len]) ++len;
  // The copy fits only if the terminator fits too: size 4 takes "abc" but not "abcd".
  if (len < size) {
    for (size_t i = 0; i < len; ++i) dest[i] = src[i];
    dest[len] = 0;
    return 0;
  }
  // With _TRUNCATE and size 4, "abcdef" becomes "abc" and STRUNCATE is returned; any other count
  // that does not fit empties dest and returns ERANGE.
  if (count == _TRUNCATE) {
    for (size_t i = 0; i + 1 < size; ++i) dest[i] = src[i];
    dest[size - 1] = 0;
    return STRUNCATE;
  }
  dest[0] = 0;
  return ERANGE;
}

// Formats into a counted buffer; truncate: write what fits and report -1.
template <class C>
int FormatS(C* buffer, size_t size, size_t count, bool truncate, const C* format, va_list args) {
  if (!buffer || size == 0 || !format) {
    if (buffer && size) buffer[0] = 0;
    return -1;
  }
  std::basic_string<C> out;
  if (!platform::VFormat(out, format, args)) {
    buffer[0] = 0;
    return -1;
  }
  // limit is the most characters written before the terminator: size 10 with count 3 gives 3, size
  // 10 with _TRUNCATE gives 9.
  size_t limit = count == _TRUNCATE ? size - 1 : std::min(count, size - 1);
  if (out.size() <= limit && (count == _TRUNCATE || out.size() <= count)) {
    std::copy(out.begin(), out.end(), buffer);
    buffer[out.size()] = 0;
    return static_cast<int>(out.size());
  }
  // Partial output is kept when truncation was asked for or count is below size: _snprintf_s with
  // size 10, count 3 and "hello" leaves "hel". sprintf_s and swprintf_s pass _TRUNCATE with
  // truncate false, so an overlong result leaves an empty buffer.
  if (truncate || (count != _TRUNCATE && count < size)) {
    std::copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(limit), buffer);
    buffer[limit] = 0;
    return -1;
  }
  buffer[0] = 0;
  return -1;
}

}  // namespace

int MultiByteToWideChar(UINT cp, DWORD flags, LPCCH src, int srcLen, LPWSTR dest, int destLen) {
  // A zero source length is rejected, and a non-zero destLen needs a buffer; destLen 0 with a null
  // dest is the size query.
  if (!KnownCodePage(cp) || !src || srcLen == 0 || destLen < 0 || (destLen && !dest)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Flags are checked only for CP_UTF8; other code pages accept any flag bits.
  if (cp == CP_UTF8 && (flags & ~MB_ERR_INVALID_CHARS)) {
    SetLastError(kErrorInvalidFlags);
    return 0;
  }
  // A negative length counts the terminator: "ab" converts 3 units and the result ends in L'\0'.
  // An explicit length converts exactly that many bytes and adds no terminator.
  size_t n = srcLen < 0 ? std::strlen(src) + 1 : static_cast<size_t>(srcLen);
  std::wstring wide;
  std::string_view view(src, n);
  if (flags & MB_ERR_INVALID_CHARS) {
    if (!platform::ToWideStrict(view, wide)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    wide = platform::ToWide(view);
  }
  if (wide.size() > INT_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Size query: the needed count is returned and nothing is written.
  if (destLen == 0) return static_cast<int>(wide.size());
  // A buffer that is too small receives nothing.
  if (wide.size() > static_cast<size_t>(destLen)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(wide.begin(), wide.end(), dest);
  return static_cast<int>(wide.size());
}

int WideCharToMultiByte(UINT cp, DWORD flags, LPCWCH src, int srcLen, LPSTR dest, int destLen, LPCCH defaultChar,
                        LPBOOL usedDefault) {
  if (!KnownCodePage(cp) || !src || srcLen == 0 || destLen < 0 || (destLen && !dest)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The default-character arguments are refused for CP_UTF8; for other pages usedDefault is only
  // ever cleared, since no default character is substituted here.
  if (cp == CP_UTF8 && (defaultChar || usedDefault)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (cp == CP_UTF8 && (flags & ~WC_ERR_INVALID_CHARS)) {
    SetLastError(kErrorInvalidFlags);
    return 0;
  }
  if (usedDefault) *usedDefault = FALSE;
  size_t n = srcLen < 0 ? std::wcslen(src) + 1 : static_cast<size_t>(srcLen);
  std::string narrow;
  std::wstring_view view(src, n);
  if (flags & WC_ERR_INVALID_CHARS) {
    if (!platform::ToUtf8Strict(view, narrow)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    narrow = platform::ToUtf8(view);
  }
  if (narrow.size() > INT_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (destLen == 0) return static_cast<int>(narrow.size());
  if (narrow.size() > static_cast<size_t>(destLen)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(narrow.begin(), narrow.end(), dest);
  return static_cast<int>(narrow.size());
}

// A null pointer has length 0.
int lstrlenW(LPCWSTR s) { return s ? static_cast<int>(std::wcslen(s)) : 0; }
int lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

int _wcsicmp(const wchar_t* a, const wchar_t* b) { return CompareNoCase(a, b, SIZE_MAX); }
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t n) { return CompareNoCase(a, b, n); }
int _stricmp(const char* a, const char* b) {
  // Casting to unsigned char makes bytes above 127 order as 128..255 instead of as negative
  // values.
  return CompareNoCase(reinterpret_cast<const unsigned char*>(a), reinterpret_cast<const unsigned char*>(b), SIZE_MAX);
}
int _strnicmp(const char* a, const char* b, size_t n) {
  return CompareNoCase(reinterpret_cast<const unsigned char*>(a), reinterpret_cast<const unsigned char*>(b), n);
}

int _wtoi(const wchar_t* s) { return static_cast<int>(ParseSigned(s, INT_MIN, INT_MAX)); }
// Clamps to the int range, not long's, so values past INT_MAX saturate even where long is 64-bit.
long _wtol(const wchar_t* s) { return static_cast<long>(ParseSigned(s, INT_MIN, INT_MAX)); }
long long _wtoi64(const wchar_t* s) { return ParseSigned(s, LLONG_MIN, LLONG_MAX); }
// Forwards to wcstoll, so base, end pointer and errno follow the C library.
long long _wcstoi64(const wchar_t* s, wchar_t** end, int base) { return std::wcstoll(s, end, base); }
unsigned long long _wcstoui64(const wchar_t* s, wchar_t** end, int base) { return std::wcstoull(s, end, base); }

// SIZE_MAX - 1 leaves the copy bounded only by the source terminator and the buffer size.
errno_t wcscpy_s(wchar_t* dest, size_t size, const wchar_t* src) { return CopyS(dest, size, src, SIZE_MAX - 1); }
errno_t wcsncpy_s(wchar_t* dest, size_t size, const wchar_t* src, size_t count) { return CopyS(dest, size, src, count); }
errno_t strcpy_s(char* dest, size_t size, const char* src) { return CopyS(dest, size, src, SIZE_MAX - 1); }
errno_t strncpy_s(char* dest, size_t size, const char* src, size_t count) { return CopyS(dest, size, src, count); }

errno_t wcscat_s(wchar_t* dest, size_t size, const wchar_t* src) {
  if (!dest || size == 0) return EINVAL;
  // The existing string must end inside size; otherwise the buffer is emptied and EINVAL returned.
  size_t len = 0;
  while (len < size && dest[len]) ++len;
  if (len == size) {
    dest[0] = 0;
    return EINVAL;
  }
  // Appends after the current terminator: size 8 holding "abc" leaves 5 slots, so "defg" fits and
  // "defgh" fails.
  errno_t e = CopyS(dest + len, size - len, src, SIZE_MAX - 1);
  // On any failure the whole buffer is emptied, not just the appended part.
  if (e) dest[0] = 0;
  return e;
}

int _vsnwprintf_s(wchar_t* buffer, size_t size, size_t count, const wchar_t* format, va_list args) {
  // Passing _TRUNCATE as count turns on truncation; any other count truncates only when it is
  // below size.
  return FormatS(buffer, size, count, count == _TRUNCATE, format, args);
}

int _snwprintf_s(wchar_t* buffer, size_t size, size_t count, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int r = FormatS(buffer, size, count, count == _TRUNCATE, format, args);
  va_end(args);
  return r;
}

int swprintf_s(wchar_t* buffer, size_t size, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int r = FormatS(buffer, size, _TRUNCATE, false, format, args);
  va_end(args);
  return r;
}

int sprintf_s(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = FormatS(buffer, size, _TRUNCATE, false, format, args);
  va_end(args);
  return r;
}

int _snprintf_s(char* buffer, size_t size, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = FormatS(buffer, size, count, count == _TRUNCATE, format, args);
  va_end(args);
  return r;
}
