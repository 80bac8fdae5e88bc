// Another local user (uid 65534) plants files where a log in a shared folder will be written.
// The writer runs in a child process with a deadline, so an open that blocks fails the test.
// Also the log on a disk that fills up, in a small file system of a private mount namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "host/log.h"
#include "platform/text.h"
#include "test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/pattern.h"

using namespace test_util;
using test_support::ChildOptions;
using test_support::ChildProcess;
using test_support::ExitCode;
using test_support::kOtherUser;

namespace {

// Runs body as uid/gid 65534 in a child and waits for it.
bool AsOtherUser(const std::function<bool()>& body) {
  ChildOptions options;
  options.user = kOtherUser;
  options.captureOutput = false;
  ChildProcess child;
  if (!child.Fork([&] { return body() ? 0 : 1; }, options)) return false;
  return ExitCode(child.Wait(std::chrono::seconds(60))) == 0;
}

// Runs this test binary as a log-writing child; true when it ended well within the deadline.
bool WriteLines(const std::string& path, int count) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  ChildOptions options;
  options.captureOutput = false;
  ChildProcess child;
  if (!child.Start({self, "--append-child", path, "7", std::to_string(count)}, options)) return false;
  return ExitCode(child.Wait(std::chrono::seconds(20))) == 0;
}

class HostileLog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the attacker runs as uid 65534";
    // The shared folder: anyone may add entries, only their owner may remove them.
    char pattern[] = "/tmp/ostrik-shared-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    shared = pattern;
    chmod(shared.c_str(), 01777);
    // This user's own files, out of the other user's reach.
    secret = dir / "secret";
    WriteAll(secret, "keep");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!shared.empty()) std::filesystem::remove_all(shared, ignored);
  }

  TempDir dir;
  std::string shared;
  std::string secret;
};

TEST_F(HostileLog, PlantedEntriesAtTheLogPathAreNotWritten) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& path)> plant;
  };
  const std::string secretPath = secret;
  const Case cases[] = {
      {"a link to a file of this user", [&](const std::string& path) { return symlink(secretPath.c_str(), path.c_str()) == 0; }},
      {"a FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0666) == 0; }},
      {"a file of the other user that everyone may write",
       [](const std::string& path) {
         int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         if (fd < 0) return false;
         fchmod(fd, 0666);
         const bool ok = write(fd, "\xEF\xBB\xBF", 3) == 3;
         close(fd);
         return ok;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = shared + "/planted" + std::to_string(n++) + ".log";
    ASSERT_TRUE(AsOtherUser([&] { return c.plant(path); })) << c.what;
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    EXPECT_TRUE(WriteLines(path, 3)) << c.what << ": the writer did not finish";
    EXPECT_EQ(ReadAll(secret), "keep") << c.what;
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.what;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(after.st_size, 3) << c.what << ": nothing of this user's log in it";
    }
  }
}

TEST_F(HostileLog, PlantedLockAndCopyNeitherHijackNorBlockRotation) {
  const std::string path = shared + "/rotate.log";
  const std::string filler(Logger::kDefaultSizeLimit, 'f');
  struct Case {
    const char* what;
    std::string at;  // where the other user plants a link
    std::string to;
  };
  const Case cases[] = {
      {"a link at the lock file", path + ".lck", secret},
      {"a link to a folder at the copy's name", path + "A.log", dir.path()},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path + "A.log");
    WriteAll(path, kBom + filler + "\r\n");
    ASSERT_TRUE(AsOtherUser([&] { return symlink(c.to.c_str(), c.at.c_str()) == 0; })) << c.what;
    EXPECT_TRUE(WriteLines(path, 2)) << c.what;
    EXPECT_EQ(ReadAll(secret), "keep") << c.what;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path())) << c.what;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path + "A.log"))) << c.what;
    EXPECT_LT(std::filesystem::file_size(path), 4096u) << c.what;
    std::error_code ignored;
    std::filesystem::remove(c.at, ignored);  // as the root that runs the test
  }
}

TEST_F(HostileLog, TwoProcessesSharingALogStillRotateIt) {
  const std::string path = dir / "two.log";
  WriteAll(path, kBom + std::string(Logger::kDefaultSizeLimit, 'f') + "\r\n");
  Logger::GetInstance().SetDefaultLogFile(platform::ToWide(path).c_str());
  ASSERT_TRUE(WriteLines(path, 2));
  EXPECT_TRUE(Exists(path + "A.log")) << "the other process's handle kept the log in place";
  EXPECT_LT(std::filesystem::file_size(path), 4096u);
  Logger::GetInstance().CloseAllLogFiles();
}


// ---- A full disk.

constexpr int kNoNamespace = 10;

// Runs body in a child with a file system of `size` mounted at mountPoint, seen by that child
// alone; the child's exit code (kNoNamespace when it cannot have one).
int OnSmallDisk(const std::string& mountPoint, const std::string& size, const std::function<bool()>& body) {
  const std::string options = "size=" + size;
  ChildOptions childOptions;
  childOptions.captureOutput = false;
  ChildProcess child;
  if (!child.Fork(
          [&] {
            if (!test_support::PrivateMounts() || mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0)
              return kNoNamespace;
            return body() ? 0 : 1;
          },
          childOptions))
    return -1;
  const std::optional<int> waited = child.Wait(std::chrono::seconds(120));
  const int status = waited ? *waited : child.Kill();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes every free block of the file system at path; false when it cannot.
bool FillDisk(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::error_code error;
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
}

const std::wstring kPadding(200, L'p');

// Could text be the beginning of "[i] lost <n> <padding>", cut short?
bool CutLostLine(std::string text) {
  while (!text.empty() && text.back() == 'p') text.pop_back();
  if (!text.empty() && text.back() == ' ') text.pop_back();
  while (!text.empty() && text.back() >= '0' && text.back() <= '9') text.pop_back();
  return std::string("[i] lost ").rfind(text, 0) == 0;
}

// The texts of a log's lines in order, the padding of lost lines left out, and a line that a full
// disk cut short shown as "<cut>". A line glued to a cut one fits neither and shows as it is.
// A file whose end is open (a cut line last) ends in "<cut>" too.
std::vector<std::string> Texts(std::string content, bool endOpen = false) {
  if (content.compare(0, 3, kBom) != 0) return {"<no byte-order mark>"};
  const bool open = content.size() < 5 || content.compare(content.size() - 2, 2, "\r\n") != 0;
  if (open && endOpen) content += "\r\n";
  std::vector<std::string> lines;
  if (!SplitLines(content.substr(3), lines)) return {"<last line without CR LF>"};
  const std::string padding = " " + platform::ToUtf8(kPadding);
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    StampedLine parsed;
    if (!ParseStamped(line, parsed)) {
      const bool stampPrefix = line.size() < 26 && line.find_first_not_of("0123456789/ :.|") == std::string::npos;
      texts.push_back(stampPrefix ? "<cut>" : line);
    } else if (parsed.text.size() > padding.size() &&
               parsed.text.compare(parsed.text.size() - padding.size(), padding.size(), padding) == 0) {
      texts.push_back(parsed.text.substr(0, parsed.text.size() - padding.size()));
    } else {
      texts.push_back(CutLostLine(parsed.text) ? "<cut>" : parsed.text);
    }
  }
  return texts;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system in a private mount namespace";
    disk = dir / "disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  }

  // The log and its copy, as the child left them.
  std::string Run(const std::string& size, const std::function<bool()>& body) {
    const int code = OnSmallDisk(disk, size, body);
    if (code == kNoNamespace) return "no namespace";
    return code == 0 ? "" : "the writer child failed (" + std::to_string(code) + ")";
  }

  TempDir dir;
  std::string disk;
};

// Reads "[!] Logger: N lines were lost, <why> (error E)"; -1 when text is not such a note.
long LostCount(const std::string& text, const std::string& why, unsigned long* error) {
  std::vector<std::string> m;
  if (!test_support::FullMatch(text, R"(\[!\] Logger: (\d+) lines were lost, (.*) \(error (\d+)\))", &m) || m[1] != why)
    return -1;
  *error = std::stoul(m[2]);
  return std::stol(m[0]);
}

TEST_F(FullDisk, LinesLostForLackOfSpaceAreCountedAndKeptApart) {
  constexpr int kLost = 40;  // more than fits into the log's last page
  const std::string log = disk + "/full.log";
  const std::string copy = dir / "full.log";
  const std::string verdict = Run("64k", [&] {
    Logger::GetInstance().SetDefaultLogFile(platform::ToWide(log).c_str());
    for (int i = 0; i < 3; ++i) LogMessage(L"[i] before %d", i);
    if (!FillDisk(disk + "/filler")) return false;
    for (int i = 0; i < kLost; ++i) LogMessage(L"[i] lost %d %s", i, kPadding.c_str());
    unlink((disk + "/filler").c_str());
    for (int i = 0; i < 3; ++i) LogMessage(L"[i] after %d", i);
    Logger::GetInstance().CloseAllLogFiles();
    return CopyFile(log, copy);
  });
  if (verdict == "no namespace") GTEST_SKIP() << "no private mount namespace or tmpfs here";
  ASSERT_EQ(verdict, "");

  const std::vector<std::string> texts = Texts(ReadAll(copy));
  std::vector<std::string> expected = {"[i] before 0", "[i] before 1", "[i] before 2"};
  size_t at = 3;
  int whole = 0;
  while (at < texts.size() && texts[at] == "[i] lost " + std::to_string(whole)) expected.push_back(texts[at++]), ++whole;
  if (at < texts.size() && texts[at] == "<cut>") expected.push_back(texts[at++]);
  unsigned long error = 0;
  const long lost = at < texts.size() ? LostCount(texts[at], "the log could not be written", &error) : -1;
  EXPECT_EQ(lost, kLost - whole) << "the note counts every line not written whole";
  EXPECT_EQ(error, 112u) << "ERROR_DISK_FULL";
  if (lost >= 0) expected.push_back(texts[at]);
  for (int i = 0; i < 3; ++i) expected.push_back("[i] after " + std::to_string(i));
  EXPECT_LT(whole, kLost) << "the disk was never full";
  EXPECT_EQ(texts, expected);
}

TEST_F(FullDisk, RotationOntoAFullDiskResumesAndSaysWhy) {
  // The copy keeps the old log, and the fresh log cannot take its byte-order mark. Enough lines
  // go to the full disk that a size test falls among them, wherever the countdown stands.
  constexpr int kLost = Logger::kCheckInterval + 5;
  constexpr int kAfter = Logger::kCheckInterval + 100;  // a dead log is tried again at a size test
  const std::string log = disk + "/rotate.log";
  const std::string old = kBom + std::string(Logger::kDefaultSizeLimit, 'f') + "\r\n";
  const std::string verdict = Run("10304k", [&] {
    WriteAll(log, old);
    Logger::GetInstance().SetDefaultLogFile(platform::ToWide(log).c_str());
    if (!FillDisk(disk + "/filler")) return false;
    for (int i = 0; i < kLost; ++i) LogMessage(L"[i] lost %d %s", i, kPadding.c_str());
    unlink((disk + "/filler").c_str());
    for (int i = 0; i < kAfter; ++i) LogMessage(L"[i] line %d", i);
    Logger::GetInstance().CloseAllLogFiles();
    return CopyFile(log, dir / "rotate.log") && CopyFile(log + "A.log", dir / "rotate.logA.log");
  });
  if (verdict == "no namespace") GTEST_SKIP() << "no private mount namespace or tmpfs here";
  ASSERT_EQ(verdict, "");

  // The copy: the old log, then what went in before the rotation (whole lines, or one cut short).
  const std::string copy = ReadAll(dir / "rotate.logA.log");
  ASSERT_EQ(copy.compare(0, old.size(), old), 0) << "the old log is the copy";
  const std::vector<std::string> tail =
      copy.size() == old.size() ? std::vector<std::string>() : Texts(kBom + copy.substr(old.size()), true);
  int whole = 0;
  while (whole < static_cast<int>(tail.size()) && tail[whole] == "[i] lost " + std::to_string(whole)) ++whole;
  EXPECT_TRUE(tail.size() == static_cast<size_t>(whole) || (tail.size() == whole + 1u && tail.back() == "<cut>"))
      << "only whole lines, and at most the last cut short";

  const std::vector<std::string> texts = Texts(ReadAll(dir / "rotate.log"));
  ASSERT_FALSE(texts.empty());
  unsigned long error = 0;
  const long lost = LostCount(texts[0], "the log could not be reopened", &error);
  ASSERT_GE(lost, kLost - whole) << texts[0];
  EXPECT_EQ(error, 112u) << "ERROR_DISK_FULL";
  // Every line after the note, none missing: the lines lost while dead are the note's count.
  const int first = static_cast<int>(lost) - (kLost - whole);
  std::vector<std::string> expected = {texts[0]};
  for (int i = first; i < kAfter; ++i) expected.push_back("[i] line " + std::to_string(i));
  EXPECT_EQ(texts, expected);
}

}  // namespace
