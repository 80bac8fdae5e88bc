/*
 * Tests the process-wide logger through its free functions: formatting and trimming, raw and
 * timestamped writes, the byte order mark, the install and close rules, bad paths, version lines,
 * size-based rotation behind a lock file, and appends from several processes. Each test opens one
 * file in its own temporary folder, writes, closes, and reads the file back through the
 * stamped-line parsers from the support code. The fixture closes all logs before and after each
 * test. The logger is a singleton, so any state it keeps lasts for the whole process, and the
 * rotation test allows for that. The child processes are this same binary, started with special
 * flags.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include "host/log.h"
#include "platform/text.h"
#include "platform/win32.h"
#include "test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/pattern.h"

using namespace test_util;
using namespace test_support;

namespace {

// The logger's API takes wide strings, while paths and expected texts here are UTF-8.
std::wstring W(const std::string& utf8) { return platform::ToWide(utf8); }

class LogTest : public ::testing::Test {
 protected:
  // Opening is ignored while a log is installed (InstallingAndClosing checks this). Without this
  // close, a log left over from another test would swallow this test's lines.
  void SetUp() override { Logger::GetInstance().CloseAllLogFiles(); }
  void TearDown() override { Logger::GetInstance().CloseAllLogFiles(); }

  void Open(const std::string& path) { Logger::GetInstance().SetDefaultLogFile(W(path).c_str()); }
  void Close() { Logger::GetInstance().CloseAllLogFiles(); }

  // A parse failure is reported as a nonfatal failure that shows the parser's error, and the texts
  // collected so far are still returned.
  std::vector<std::string> Texts(const std::string& path) {
    std::vector<std::string> texts;
    std::string error;
    EXPECT_TRUE(StampedTexts(ReadAll(path), texts, &error)) << error;
    return texts;
  }

  TempDir dir;
};

// Turns a parsed stamp into time_t so it can be compared with std::time. The year and month are
// moved to tm's 1900-based and zero-based fields. tm_isdst = -1 lets mktime decide on daylight
// saving, so the round trip holds in either season.
time_t StampToTime(const StampedLine& line) {
  std::tm parts = {};
  parts.tm_year = line.year - 1900;
  parts.tm_mon = line.month - 1;
  parts.tm_mday = line.day;
  parts.tm_hour = line.hour;
  parts.tm_min = line.minute;
  parts.tm_sec = line.second;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

TEST_F(LogTest, FormatsStampsAndTrimsEveryMessage) {
  struct Case {
    std::function<void()> log;
    std::string text;
  };
  // Each case maps to exactly one output line, in order. The cases cover the width prefixes for
  // wide and narrow strings, non-ASCII text that must come out as UTF-8, trailing CR/LF runs that
  // are trimmed while inner ones stay, empty input, and a null or invalid format that becomes an
  // error line. For example, 1.005 has no exact binary form and prints as 1.00 with %.02f.
  const Case cases[] = {
      {[] { LogMessage(L"[i] %s|%hs|%S|%d|%u", L"wide", "narrow", "also narrow", -5, 7u); },
       "[i] wide|narrow|also narrow|-5|7"},
      {[] { LogMessage(L"%lu|%lld|%.02f|%.4f|%X|%03hu", static_cast<DWORD>(4000000000u), -9000000000LL, 1.005, 0.12345, 0xBEEFu, static_cast<WORD>(7)); },
       "4000000000|-9000000000|1.00|0.1235|BEEF|007"},
      {[] { LogMessage(L"%s %hs", L"Gr\u00fc\u00dfe \u20ac", "na\xc3\xafve"); }, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac na\xc3\xafve"},
      {[] { LogMessage(L"[!] warning\n"); }, "[!] warning"},
      {[] { LogMessage(L"crlf\r\n"); }, "crlf"},
      {[] { LogMessage(L"run\r\n\n\r\r"); }, "run"},
      {[] { LogMessage(L"in\nside\rkept\n"); }, "in\nside\rkept"},
      {[] { LogMessage(L"%s", L"arg ends\n"); }, "arg ends"},
      {[] { LogMessage(L""); }, ""},
      {[] { LogMessage(L"\r\n"); }, ""},
      {[] { LogMessage(nullptr); }, "[e] Logger FormatV exception 0x80070057; format string: "},
      {[] { LogMessage(L"bad %y here"); }, "[e] Logger FormatV exception 0x80004005; format string: bad %y here"},
  };

  const std::string path = dir / "format.log";
  Open(path);
  // The stamps have whole-second resolution, so each one is checked against this window with a
  // slack of one second on each side.
  const time_t before = std::time(nullptr);
  for (const Case& c : cases) c.log();
  const time_t after = std::time(nullptr);
  Close();

  const std::string content = ReadAll(path);
  std::vector<std::string> lines;
  // The file starts with the 3-byte UTF-8 byte order mark, and the stamped lines follow it.
  ASSERT_EQ(content.compare(0, 3, kBom), 0);
  ASSERT_TRUE(SplitLines(content.substr(3), lines));
  // Empty messages and failed formats still give one line each.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    StampedLine stamped;
    ASSERT_TRUE(ParseStamped(lines[i], stamped)) << lines[i];
    EXPECT_EQ(stamped.text, cases[i].text) << "case " << i;
    const time_t when = StampToTime(stamped);
    EXPECT_GE(when, before - 1) << lines[i];
    EXPECT_LE(when, after + 1) << lines[i];
    EXPECT_LE(stamped.millisecond, 999);
  }
}

// LogRawText writes its text with no stamp and no line end, and an empty or null text adds
// nothing. LogTimestampedLine adds a stamp but neither formats nor trims, so "%s" and the trailing
// newline stay in the text, and null gives an empty stamped line.
TEST_F(LogTest, RawAndTimestampedTextsAreWrittenAsGiven) {
  const std::string path = dir / "raw.log";
  Open(path);
  LogRawText(L"");
  LogRawText(L"\r\nraw");
  LogTimestampedLine(L"");
  LogTimestampedLine(L"50%s untouched\n");
  LogRawText(nullptr);
  LogTimestampedLine(nullptr);
  Close();

  const std::string content = ReadAll(path);
  // Offset 8 is the 3 mark bytes plus the 5 bytes of "\r\nraw". The first stamped line begins
  // right after them.
  ASSERT_EQ(content.substr(0, 8), kBom + "\r\nraw");
  std::vector<std::string> lines;
  ASSERT_TRUE(SplitLines(content.substr(8), lines));
  ASSERT_EQ(lines.size(), 3u);
  StampedLine stamped;
  ASSERT_TRUE(ParseStamped(lines[0], stamped));
  EXPECT_EQ(stamped.text, "");
  ASSERT_TRUE(ParseStamped(lines[1], stamped));
  EXPECT_EQ(stamped.text, "50%s untouched\n");
  ASSERT_TRUE(ParseStamped(lines[2], stamped));
  EXPECT_EQ(stamped.text, "");
}

TEST_F(LogTest, ByteOrderMarkIsKeptOrWritten) {
  struct Case {
    bool exists;
    std::string before;
    std::string keptPrefix;
  };
  // An existing file that begins with the complete mark is appended to. Any other file, whether
  // missing, empty, holding only part of the mark, or holding plain text, is left holding only the
  // mark and the new line.
  const Case cases[] = {
      {false, "", kBom},
      {true, "", kBom},
      {true, "\xEF", kBom},
      {true, "\xEF\xBB", kBom},
      {true, "abc", kBom},
      {true, "plain old text\r\n", kBom},
      {true, kBom, kBom},
      {true, kBom + "old\r\n", kBom + "old\r\n"},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Each case gets its own file, so no case sees what another wrote.
    const std::string path = dir / ("bom" + std::to_string(index++) + ".log");
    if (c.exists) WriteAll(path, c.before);
    Open(path);
    LogMessage(L"new");
    Close();
    const std::string content = ReadAll(path);
    ASSERT_EQ(content.compare(0, c.keptPrefix.size(), c.keptPrefix), 0) << "case " << index - 1;
    std::vector<std::string> lines;
    ASSERT_TRUE(SplitLines(content.substr(c.keptPrefix.size()), lines)) << "case " << index - 1;
    ASSERT_EQ(lines.size(), 1u) << "case " << index - 1;
    StampedLine stamped;
    ASSERT_TRUE(ParseStamped(lines[0], stamped));
    EXPECT_EQ(stamped.text, "new");
  }
}

// The first open creates the missing parent folders. A second open while a log is installed is
// ignored, and messages after Close are dropped. Once closed, another path may be installed, and
// the first file stays as it was.
TEST_F(LogTest, InstallingAndClosing) {
  const std::string first = dir / "a/b/c/first.log";
  const std::string second = dir / "second.log";
  Open(first);
  ASSERT_TRUE(Exists(first)) << "missing parent folders are created";
  LogMessage(L"one");
  Open(second);  // a log is installed: ignored
  LogMessage(L"two");
  EXPECT_FALSE(Exists(second));
  Close();
  LogMessage(L"dropped after close");
  EXPECT_EQ(Texts(first), (std::vector<std::string>{"one", "two"}));

  Open(second);  // closed: a new log may be installed
  LogMessage(L"three");
  Close();
  EXPECT_EQ(Texts(second), std::vector<std::string>{"three"});
  EXPECT_EQ(Texts(first), (std::vector<std::string>{"one", "two"}));
}

TEST_F(LogTest, BadPathsLeaveNoLogAndNothingBreaks) {
  const std::string folder = dir / "folder.log";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  // The bad paths are a folder, a path with a trailing slash, an empty path, and a path under a
  // plain file. Logging of every kind after each failed open must neither fail nor write anywhere.
  std::vector<std::string> badPaths = {folder, folder + "/", dir / "slash/", ""};
  // A file where a folder is needed.
  WriteAll(dir / "file", "x");
  badPaths.push_back(dir / "file/sub.log");
#ifndef _WIN32
  // Root ignores permission bits, so the unwritable folder is only a bad path for other users.
  // Mode 0500 gives the owner read and execute but no write.
  if (geteuid() != 0) {
    const std::string locked = dir / "locked";
    std::filesystem::create_directory(locked);
    chmod(locked.c_str(), 0500);
    badPaths.push_back(locked + "/no-rights.log");
  }
#endif
  for (const std::string& bad : badPaths) {
    Open(bad);
    LogMessage(L"[i] nowhere %s", L"to go");
    LogTimestampedLine(L"nowhere");
    LogRawText(L"nowhere");
    Close();
  }
  // The folder stays empty and the plain file keeps its byte, so no failed open created or
  // overwrote anything.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_EQ(ReadAll(dir / "file"), "x");

  // A failed open leaves nothing installed: a good path still works afterwards.
  Open(folder);
  const std::string good = dir / "good.log";
  Open(good);
  LogMessage(L"fine");
  Close();
  EXPECT_EQ(Texts(good), std::vector<std::string>{"fine"});
}

// A relative name is resolved against the current folder. That folder is restored before the
// checks, so later tests do not run inside this test's temporary folder.
TEST_F(LogTest, BareFileNameIsOpenedInTheCurrentFolder) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Logger::GetInstance().SetDefaultLogFile(L"bare.log");
  LogMessage(L"here");
  Close();
  std::filesystem::current_path(previous);
  EXPECT_EQ(Texts(dir / "bare.log"), std::vector<std::string>{"here"});
}

TEST_F(LogTest, VersionAndMachineLines) {
  const std::string path = dir / "version.log";
  Open(path);
  // With a null module and with a binary that has no version resource, the two calls together
  // yield just one Windows line.
  LogModuleAndOsVersion(nullptr);
  // The test binary carries no version resource: only the Windows line.
  LogModuleAndOsVersion(GetModuleHandleW(nullptr));
  LogSystemInformation();
  Close();
  const std::vector<std::string> texts = Texts(path);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(test_support::FullMatch(texts[0], R"(Windows v[0-9]+\.[0-9]+\.[0-9]+)")) << texts[0];
  EXPECT_TRUE(test_support::FullMatch(
      texts[1],
      R"(\[i\] Processor .{12}: .*\. Available memory is [0-9]+MB, [0-9]+MB, [0-9]+MB\. Available disk space is [0-9]+MB\.)"))
      << texts[1];

  std::wstring vendor, brand;
  GetProcessorName(vendor, brand);
  // The vendor name is 12 characters long, which is what the pattern's .{12} expects.
  EXPECT_EQ(vendor.size(), 12u);
  EXPECT_NE(texts[1].find(platform::ToUtf8(vendor)), std::string::npos);
}

// Writes lines until the log shrinks; returns how many writes that took (0: no rotation).
int WriteUntilRotated(const std::string& path, int limit, const std::wstring& text) {
  // A drop in size means the full file was moved to the backup and a fresh one begun. The number
  // of the write that caused it is returned.
  for (int i = 1; i <= limit; ++i) {
    const auto before = std::filesystem::file_size(path);
    LogMessage(L"%s %d", text.c_str(), i);
    if (std::filesystem::file_size(path) < before) return i;
  }
  return 0;
}

TEST_F(LogTest, RotatesAtTenMebibytesBehindTheLockFile) {
  const std::string path = dir / "rotate.log";
  const std::string backup = path + "A.log";
  const std::string lockPath = path + ".lck";
  // The file starts out with more than the limit: mark, filler of exactly the limit, and CRLF. Any
  // size test therefore rotates it, and the old backup is replaced.
  const std::string filler(Logger::kDefaultSizeLimit, 'f');
  WriteAll(path, kBom + filler + "\r\n");
  WriteAll(backup, "older backup");
  Open(path);

  // The countdown may stand anywhere after earlier tests of this process: within one interval
  // plus one write the size is tested.
  const int first = WriteUntilRotated(path, 1001, L"small");
  ASSERT_GT(first, 0) << "no rotation";
  const std::string rotated = ReadAll(backup);
  // The backup begins with the old content, which is 3 + limit + 2 bytes long.
  ASSERT_EQ(rotated.compare(0, 3 + filler.size() + 2, kBom + filler + "\r\n"), 0);
  std::vector<std::string> lines;
  ASSERT_TRUE(SplitLines(rotated.substr(3 + filler.size() + 2), lines));
  ASSERT_EQ(lines.size(), static_cast<size_t>(first)) << "the line that led to the test ends the old file";
  StampedLine stamped;
  ASSERT_TRUE(ParseStamped(lines.back(), stamped));
  EXPECT_EQ(stamped.text, "small " + std::to_string(first));
  // After rotation the log holds only the mark, and the lock file is gone.
  EXPECT_EQ(ReadAll(path), kBom);
  EXPECT_FALSE(Exists(lockPath));

  // Refill past the limit with big lines; the next test comes 1001 writes after the last.
  const std::wstring big(1 << 20, L'b');
  // Eleven lines of 1 MiB of ASCII put the file past the limit again. With 989 more writes that
  // makes 1000 writes, so the next write is the one that tests the size.
  for (int i = 0; i < 11; ++i) LogMessage(L"%s", big.c_str());
  for (int i = 0; i < 989; ++i) LogMessage(L"pad");
  EXPECT_EQ(ReadAll(backup).size(), rotated.size()) << "rotated before the interval was over";

  // Another process rotating holds the lock, so this test is skipped.
  platform::Folder folder;
  std::wstring name;
  ASSERT_EQ(folder.Open(W(path), false, &name), 0u);
  HANDLE held = folder.ClaimName(name + L".lck");
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto sizeBefore = std::filesystem::file_size(path);
  LogMessage(L"tested but locked");
  // That write is appended even though rotation is skipped.
  EXPECT_GT(std::filesystem::file_size(path), sizeBefore);
  EXPECT_EQ(ReadAll(backup).size(), rotated.size());
  CloseHandle(held);

  // This returns 1001, not 1: the test on the locked write restarted the interval, so a full 1001
  // further writes are needed. The backup then holds 11 + 989 + 1 + 1001 = 2002 lines.
  EXPECT_EQ(WriteUntilRotated(path, 1001, L"after"), 1001);
  std::vector<std::string> texts;
  std::string error;
  ASSERT_TRUE(StampedTexts(ReadAll(backup), texts, &error)) << error;
  ASSERT_EQ(texts.size(), 11u + 989u + 1u + 1001u);
  EXPECT_EQ(texts.back(), "after 1001");
  EXPECT_EQ(ReadAll(path), kBom);
  EXPECT_FALSE(Exists(lockPath));
  Close();
}

TEST_F(LogTest, SeveralProcessesAppendToOneLog) {
  const std::string self = SelfPath();
  const std::string path = dir / "shared.log";
  Open(path);
  LogMessage(L"[i] parent first");

  // Each child writes kLines lines padded with 150 'p' characters while the parent writes its own.
  // That gives 1 + 400 × 5 = 2001 lines, and every line must be whole.
  constexpr int kChildren = 4;
  constexpr int kLines = 400;
  ChildOptions options;
  options.captureOutput = false;
  std::vector<ChildProcess> children(kChildren);
  for (int c = 0; c < kChildren; ++c) {
    ASSERT_TRUE(children[c].Start({self, "--append-child", path, std::to_string(c), std::to_string(kLines)}, options));
  }
  for (int i = 0; i < kLines; ++i) LogMessage(L"[i] parent line %d", i);
  for (ChildProcess& child : children) EXPECT_EQ(ExitCode(child.Wait(std::chrono::seconds(120))), 0);
  Close();

  const std::vector<std::string> texts = Texts(path);
  ASSERT_EQ(texts.size(), 1u + kLines * (kChildren + 1));
  EXPECT_EQ(texts[0], "[i] parent first");
  // The next line number expected from each writer. The parent uses slot kChildren.
  std::vector<int> next(kChildren + 1, 0);
  const std::string padding(150, 'p');
  const std::string child = R"(\[i\] child ([0-9]+) line ([0-9]+) (p+))";
  const std::string parent = R"(\[i\] parent line ([0-9]+))";
  for (size_t i = 1; i < texts.size(); ++i) {
    std::vector<std::string> m;
    if (test_support::FullMatch(texts[i], child, &m)) {
      const int id = std::stoi(m[0]);
      ASSERT_LT(id, kChildren);
      EXPECT_EQ(std::stoi(m[1]), next[id]++) << "lines of one writer stay in order";
      EXPECT_EQ(m[2], padding);
    } else {
      ASSERT_TRUE(test_support::FullMatch(texts[i], parent, &m)) << "torn line: " << texts[i];
      EXPECT_EQ(std::stoi(m[0]), next[kChildren]++);
    }
  }
}

TEST_F(LogTest, LinesDuringExitAreDroppedSafely) {
  const std::string self = SelfPath();
  const std::string path = dir / "exit.log";
  // Several rounds give more chances to hit a line written during exit. Each child must exit with
  // 0, and the shared file must still parse.
  for (int round = 0; round < 5; ++round) {
    ChildProcess child;
    ChildOptions options;
    options.captureOutput = false;
    ASSERT_TRUE(child.Start({self, "--log-at-exit", path}, options));
    const std::optional<int> status = child.Wait(std::chrono::seconds(120));
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(ExitCode(status), 0) << "status " << *status;
  }
  std::vector<std::string> texts;
  std::string error;
  EXPECT_TRUE(StampedTexts(ReadAll(path), texts, &error)) << error;
  EXPECT_FALSE(texts.empty());
}

}  // namespace
