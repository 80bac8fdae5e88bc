// Wide/narrow strings and printf-style formatting with Microsoft's conventions on every
// platform: in a wide format %s is wide and %hs / %S narrow; in a narrow format %s is narrow
// and %ls / %S wide. Narrow text is UTF-8. Independent of setlocale.
#pragma once
#include <cstdarg>
#include <string>
#include <string_view>

namespace platform {

// UTF-8 <-> wide (UTF-16 on Windows, UTF-32 on Linux). Invalid input becomes U+FFFD.
std::wstring ToWide(std::string_view utf8);
std::string ToUtf8(std::wstring_view wide);

// Strict forms: false (and out unspecified) when the input holds an invalid sequence.
bool ToWideStrict(std::string_view utf8, std::wstring& out);
bool ToUtf8Strict(std::wstring_view wide, std::string& out);

// Number of UTF-16 code units the wide text needs (a wire format may count them).
size_t Utf16Length(std::wstring_view wide);

// Formats into out (replacing its contents). False when the format is malformed
// (unknown conversion, bad flags); out then holds nothing useful.
bool VFormat(std::wstring& out, const wchar_t* format, va_list args);
bool VFormat(std::string& out, const char* format, va_list args);

// Convenience forms; a malformed format yields an empty string.
std::wstring Format(const wchar_t* format, ...);
std::string Format(const char* format, ...);

// Outside UTF-8 text made safe for one log line: control characters written as escapes (\n, \r,
// \t, \xNN), the backslash as \\ (so that an escape and the same text typed in differ), the line
// and paragraph separators U+0085, U+2028 and U+2029 as \u0085, \u2028, \u2029; text beyond
// maxBytes dropped with "..." in its place.
std::string EscapeLogText(std::string_view text, size_t maxBytes);

// The hex digit of value's low four bits, lower case unless upper is set.
constexpr char HexDigit(unsigned value, bool upper = false) {
  const char digit = "0123456789abcdef"[value & 0xF];
  return upper && digit >= 'a' ? static_cast<char>(digit - 'a' + 'A') : digit;
}

}  // namespace platform
