/*
 * Checks the platform's printf-style formatter, in its wide and narrow forms, against Microsoft
 * CRT conventions. It also checks the text helpers for hex digits, UTF-8 and UTF-16 conversion,
 * code-page conversion and the secure CRT functions. Each W or N case compares an expected string
 * with Format's output. Refused formats are checked through VFormat's bool result, reached by two
 * variadic wrappers, and Format must return an empty string for the same inputs.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "platform/text.h"
#include "platform/win32.h"

using platform::Format;

namespace {

// Forwards the variadic arguments to the va_list overload, so a test can see whether the format
// was accepted, which Format's string result does not report.
bool WideOk(std::wstring* out, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = platform::VFormat(*out, format, args);
  va_end(args);
  return ok;
}

bool NarrowOk(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = platform::VFormat(*out, format, args);
  va_end(args);
  return ok;
}

}  // namespace

// The stringized argument list is streamed after the comparison, so a failure shows the exact
// format and values that produced it.
#define W(expected, ...) EXPECT_EQ(std::wstring(expected), Format(__VA_ARGS__)) << #__VA_ARGS__
#define N(expected, ...) EXPECT_EQ(std::string(expected), Format(__VA_ARGS__)) << #__VA_ARGS__

TEST(Format, WideStringsFollowMicrosoftConventions) {
  W(L"abc", L"%s", L"abc");
  W(L"abc", L"%ls", L"abc");
  W(L"abc", L"%ws", L"abc");
  // %hs and %S switch to the opposite width: the narrow argument is read as UTF-8 and widened.
  W(L"abc", L"%hs", "abc");
  W(L"abc", L"%S", "abc");
  W(L"[  abc|abc  ]", L"[%5s|%-5s]", L"abc", L"abc");
  W(L"ab", L"%.2s", L"abc");
  W(L"ab", L"%.2hs", "abc");
  // A null string pointer prints (null) for either width.
  W(L"(null)", L"%s", static_cast<const wchar_t*>(nullptr));
  W(L"(null)", L"%hs", static_cast<const char*>(nullptr));
  W(L"\u00e9t\u00e9 \u20ac", L"%hs", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac");
  W(L"\U0001F600", L"%S", "\xf0\x9f\x98\x80");
  W(L"A b c", L"%c %hc %C", L'A', 'b', 'c');
  W(L"%", L"%%");
}

// In narrow formatting the roles swap: %s and %hs take narrow strings, while %ls and %S take wide
// strings that are encoded to UTF-8.
TEST(Format, NarrowStringsFollowMicrosoftConventions) {
  N("abc", "%s", "abc");
  N("abc", "%hs", "abc");
  N("abc", "%ls", L"abc");
  N("abc", "%S", L"abc");
  N("\xc3\xa9", "%ls", L"\u00e9");
  N("\xf0\x9f\x98\x80", "%S", L"\U0001F600");
  N("x Y", "%c %C", 'x', L'Y');
  // Precision cuts the argument to two characters before the width of four pads it on the left, so
  // "abc" becomes "  ab".
  N("  ab", "%4.2s", "abc");
}

TEST(Format, Integers) {
  W(L"-42 +5  5", L"%d %+d % d", -42, 5, 5);
  // Zero padding goes after the sign (-0042), and precision sets a minimum digit count (7 becomes
  // 007). %.0d with zero prints nothing, which is why two bars are adjacent.
  W(L"-0042|42   |007||0", L"%05d|%-5d|%.3d|%.0d|%d", -42, 42, 7, 0, 0);
  W(L"4294967295 4294967295", L"%u %lu", 4294967295u, static_cast<DWORD>(4294967295u));
  W(L"-1 -1", L"%ld %li", -1, static_cast<LONG>(-1));
  W(L"-9223372036854775808", L"%lld", static_cast<long long>(INT64_MIN));
  W(L"18446744073709551615", L"%llu", static_cast<unsigned long long>(UINT64_MAX));
  W(L"-5 12345678901", L"%I64d %I64u", static_cast<LONGLONG>(-5), 12345678901ull);
  W(L"7 -7", L"%I32u %I32d", 7u, -7);
  W(L"123 456", L"%zu %Iu", static_cast<size_t>(123), static_cast<size_t>(456));
  W(L"ff FF 0xff 0XFF 0", L"%x %X %#x %#X %#x", 255, 255, 255, 255, 0);
  W(L"10 010 0", L"%o %#o %#o", 8, 8, 0);
  // h and hh truncate to unsigned short and signed char: 65537 wraps to 1, and 257 wraps to 1.
  W(L"1 1 05", L"%hu %hhd %02hu", 65537, 257, 5);
  // A negative * width means left alignment, so -4 with 7 prints like %-4d.
  W(L"   42|7   |7   ", L"%*d|%-*d|%*d", 5, 42, 4, 7, -4, 7);
  W(L"2024/01/05 09:03:07.042 | line\r\n", L"%hu/%02hu/%02hu %02hu:%02hu:%02hu.%03hu | %s\r\n", 2024, 1, 5, 9, 3, 7,
    42, L"line");
  N("-0042 ff", "%05d %x", -42, 255);
  N("12345678901", "%I64d", 12345678901ll);
}

TEST(Format, Pointers) {
  // %p prints 16 uppercase hex digits, zero-filled, with no 0x prefix.
  W(L"0000000000001234", L"%p", reinterpret_cast<void*>(0x1234));
  N("00000000DEADBEEF", "%p", reinterpret_cast<void*>(0xDEADBEEF));
}

TEST(Format, Floats) {
  W(L"1.500000 3.14 0.5000", L"%f %.2f %.4f", 1.5, 3.14159, 0.5);
  W(L"1.234568e+04 1.234568E+04", L"%e %E", 12345.678, 12345.678);
  // %g chooses fixed or exponent form by the exponent: 0.0001 stays fixed, 1e-5 switches to
  // exponent form, and 123456789 is rounded to six significant digits.
  W(L"0.0001 1e-05 1.23457e+08 100000 1E-10", L"%g %g %g %g %G", 0.0001, 1e-5, 123456789.0, 100000.0, 1e-10);
  // The # flag keeps trailing zeros with %g and keeps the decimal point with %.0f.
  W(L"1.00000 1.", L"%#g %#.0f", 1.0, 1.0);
  W(L"     3.142|3.1       |+2.0|-000003.50", L"%10.3f|%-10.1f|%+.1f|%010.2f", 3.14159, 3.14159, 2.0, -3.5);
  // Infinities print in lowercase with %f, NaN in uppercase with %F, and negative zero keeps its
  // sign.
  W(L"inf -inf NAN -0.000000", L"%f %f %F %f", INFINITY, -INFINITY, NAN, -0.0);
  W(L"3.14", L"%.*f", 2, 3.14159);
  // A precision written with a leading zero is read as 2.
  W(L"1.25", L"%.02f", 1.25);
  W(L"0x1.8p+0", L"%a", 1.5);
  N("0.25 2.5e-01", "%.2f %.1e", 0.25, 0.25);
}

// Tries locales that use a decimal comma. Output must still use a dot with no grouping, and %hs
// must still decode UTF-8.
TEST(Format, IndependentOfLocale) {
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
  const char* set = nullptr;
  for (const char* n : names)
    if ((set = std::setlocale(LC_ALL, n))) break;
  // The comma comes from the format itself; the 3.50 must keep its dot whatever locale was set.
  W(L"3.50 1,000", L"%.2f %d,%03d", 3.5, 1, 0);
  W(L"\u00e9", L"%hs", "\xc3\xa9");
  // The C locale is restored before the possible skip, so later tests run unaffected.
  std::setlocale(LC_ALL, "C");
  if (!set) GTEST_SKIP() << "no comma-decimal locale installed; checked under C only";
}

TEST(Format, MalformedFormatsAreRefused) {
  // Covers a lone or trailing %, unknown conversions, %n, size prefixes that do not fit their
  // conversion, and formats cut off after a width, a precision or I.
  const wchar_t* bad[] = {L"%", L"abc%", L"%q", L"%n", L"%lk", L"%hhs", L"%llc", L"%Lp", L"%5", L"%.3", L"%I"};
  for (const wchar_t* f : bad) {
    std::wstring out = L"junk";
    int n = 0;
    EXPECT_FALSE(WideOk(&out, f, &n)) << platform::ToUtf8(f);
    EXPECT_TRUE(Format(f, &n).empty());
  }
  std::string out;
  EXPECT_FALSE(NarrowOk(&out, "%n", &out));
  EXPECT_FALSE(NarrowOk(&out, "%y"));
  // A null format is refused, while an empty one succeeds and yields an empty string.
  EXPECT_FALSE(NarrowOk(&out, nullptr));
  EXPECT_TRUE(NarrowOk(&out, ""));
  EXPECT_EQ("", out);
}

TEST(Text, HexDigits) {
  const std::string lower = "0123456789abcdef";
  const std::string upper = "0123456789ABCDEF";
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(platform::HexDigit(v), lower[v]) << v;
    EXPECT_EQ(platform::HexDigit(v, true), upper[v]) << v;
    // Adding 0x30 changes only the bits above the low four, so the digit stays the same.
    EXPECT_EQ(platform::HexDigit(v + 0x30), lower[v]) << "only the low four bits count";
  }
}

TEST(Text, Utf8Conversions) {
  EXPECT_EQ(L"a\u00e9\u20ac\U0001F600", platform::ToWide("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_EQ("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", platform::ToUtf8(L"a\u00e9\u20ac\U0001F600"));
  // Invalid input: lone continuation, overlong form, encoded surrogate, truncated sequence.
  EXPECT_EQ(L"\uFFFDx", platform::ToWide("\x80x"));
  // An overlong two-byte form gives one replacement per byte, not one for the pair.
  EXPECT_EQ(L"\uFFFD\uFFFD", platform::ToWide("\xc0\xaf"));
  EXPECT_EQ(L"\uFFFD\uFFFD\uFFFD", platform::ToWide("\xed\xa0\x80"));
  // A sequence truncated at the end of input gives a single replacement.
  EXPECT_EQ(L"a\uFFFD", platform::ToWide("a\xe2\x82"));
  std::wstring w;
  // The Strict variants report failure instead of substituting replacements.
  EXPECT_FALSE(platform::ToWideStrict("a\xff", w));
  std::string s;
  EXPECT_FALSE(platform::ToUtf8Strict(std::wstring(1, static_cast<wchar_t>(0xD800)), s));
  // The lenient conversion replaces a lone low surrogate instead of rejecting it.
  EXPECT_EQ("\xef\xbf\xbd", platform::ToUtf8(std::wstring(1, static_cast<wchar_t>(0xDC00))));
  // Utf16Length counts UTF-16 code units, so the character outside the BMP counts twice: a, b, two
  // units and c make 5.
  EXPECT_EQ(5u, platform::Utf16Length(L"ab\U0001F600c"));
}

TEST(Text, CodePageConversions) {
  const char* utf8 = "gr\xc3\xbc\xc3\x9f";
  // A null buffer with length -1 returns the size needed including the terminator: four characters
  // plus the null make 5.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  ASSERT_EQ(5, n);
  wchar_t buf[8];
#ifndef _WIN32
  // The Linux layer's ANSI code page is UTF-8; Windows' depends on the system.
  ASSERT_EQ(5, MultiByteToWideChar(CP_ACP, 0, utf8, -1, buf, 8));
  EXPECT_STREQ(L"gr\u00fc\u00df", buf);
#endif
  // A buffer of 3 cannot hold 5 units, so the call returns 0 and sets ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, utf8, -1, buf, 3));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xff", 1, buf, 8));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
  char out[16];
  // 7 bytes is six bytes of text plus the terminator. The explicit count of 4 below counts no
  // terminator and gives 6.
  ASSERT_EQ(7, WideCharToMultiByte(CP_UTF8, 0, L"gr\u00fc\u00df", -1, out, sizeof out, nullptr, nullptr));
  EXPECT_STREQ(utf8, out);
  EXPECT_EQ(6, WideCharToMultiByte(CP_UTF8, 0, L"gr\u00fc\u00df", 4, nullptr, 0, nullptr, nullptr));
  // An unknown code page fails with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(0, WideCharToMultiByte(12345, 0, L"x", 1, out, 16, nullptr, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(Text, SafeCrtHelpers) {
  wchar_t buf[6];
  // With _TRUNCATE, a buffer of 6 holds five characters plus the terminator. Longer output is cut
  // to fit, and the call returns -1 instead of failing.
  EXPECT_EQ(5, _snwprintf_s(buf, 6, _TRUNCATE, L"%d", 12345));
  EXPECT_STREQ(L"12345", buf);
  EXPECT_EQ(-1, _snwprintf_s(buf, 6, _TRUNCATE, L"%s", L"toolong"));
  EXPECT_STREQ(L"toolo", buf);
  EXPECT_EQ(0, wcscpy_s(buf, 6, L"abc"));
  // A destination too small for the source makes wcscpy_s return nonzero, and the buffer is left
  // as an empty string.
  EXPECT_NE(0, wcscpy_s(buf, 3, L"abc"));
  EXPECT_EQ(L'\0', buf[0]);
  EXPECT_EQ(0, _wcsicmp(L"MailSlot", L"mAILsLOT"));
  EXPECT_LT(_stricmp("abc", "ABD"), 0);
  EXPECT_EQ(0, _wcsnicmp(L"\\\\.\\MAILSLOT\\x", L"\\\\.\\mailslot\\y", 13));
  EXPECT_EQ(-12, _wtoi(L"  -12abc"));
  // _wtoi saturates at INT32_MAX on overflow and returns 0 when the text does not begin with a
  // number.
  EXPECT_EQ(INT32_MAX, _wtoi(L"99999999999"));
  EXPECT_EQ(0, _wtoi(L"x1"));
  EXPECT_EQ(-4294967295LL, _wtoi64(L"-4294967295"));
  EXPECT_EQ(255ull, _wcstoui64(L"ff", nullptr, 16));
}
