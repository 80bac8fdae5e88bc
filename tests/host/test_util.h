// Helpers shared by the log and worker tests: file contents and log lines.
#pragma once
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/support/files.h"

namespace test_util {

inline const std::string kBom = "\xEF\xBB\xBF";

using test_support::TempDir;

// This test program's own path, for children that run it in one of its modes (test_main.cpp).
inline std::string SelfPath() {
#ifdef _WIN32
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, sizeof(path) / sizeof(path[0]));
  return platform::ToUtf8(std::wstring(path, n));
#else
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

inline bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

inline std::string ReadAll(const std::string& path) { return test_support::ReadFile(path); }
inline void WriteAll(const std::string& path, const std::string& bytes) { test_support::WriteFile(path, bytes); }

struct StampedLine {
  int year, month, day, hour, minute, second, millisecond;
  std::string text;
};

// Splits text into CR LF terminated lines; false when the text does not end in CR LF.
inline bool SplitLines(const std::string& text, std::vector<std::string>& lines) {
  lines.clear();
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) return false;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return true;
}

// Hand-parsed: lines can be megabytes long, too long for a backtracking regex.
inline bool ParseStamped(const std::string& line, StampedLine& out) {
  size_t at = 0;
  auto digits = [&](size_t count, int& value) {
    if (at + count > line.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = line[at + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    at += count;
    return true;
  };
  auto literal = [&](const char* text) {
    const size_t length = std::strlen(text);
    if (line.compare(at, length, text) != 0) return false;
    at += length;
    return true;
  };
  size_t yearDigits = 0;
  while (at + yearDigits < line.size() && line[at + yearDigits] >= '0' && line[at + yearDigits] <= '9') ++yearDigits;
  if (yearDigits == 0 || yearDigits > 5 || line[0] == '0') return false;
  return digits(yearDigits, out.year) && literal("/") && digits(2, out.month) && literal("/") &&
         digits(2, out.day) && literal(" ") && digits(2, out.hour) && literal(":") && digits(2, out.minute) &&
         literal(":") && digits(2, out.second) && literal(".") && digits(3, out.millisecond) && literal(" | ") &&
         (out.text = line.substr(at), true);
}

// The texts of a log that holds the mark and stamped lines only; empty optional-like flag on error.
inline bool StampedTexts(const std::string& content, std::vector<std::string>& texts, std::string* error = nullptr) {
  texts.clear();
  if (content.compare(0, 3, kBom) != 0) {
    if (error) *error = "no byte-order mark";
    return false;
  }
  std::vector<std::string> lines;
  if (!SplitLines(content.substr(3), lines)) {
    if (error) *error = "last line without CR LF";
    return false;
  }
  for (const std::string& line : lines) {
    StampedLine parsed;
    if (!ParseStamped(line, parsed)) {
      if (error) *error = "unstamped line: " + line;
      return false;
    }
    texts.push_back(parsed.text);
  }
  return true;
}

}  // namespace test_util
