// Another local user (uid 65534) plants files where a log in a shared folder will be written.
// The writer runs in a child process with a deadline, so an open that blocks fails the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "host/log.h"
#include "platform/text.h"
#include "test_util.h"

extern char** environ;

using namespace test_util;

namespace {

constexpr uid_t kOtherUser = 65534;

// Runs body as uid/gid 65534 in a child and waits for it.
bool AsOtherUser(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(3);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts this test binary as a log-writing child; true when it ended within the deadline.
bool WriteLines(const std::string& path, int count) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> args = {self, "--append-child", path, "7", std::to_string(count)};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
    if (S_ISREG(after.st_mode)) EXPECT_EQ(after.st_size, 3) << c.what << ": nothing of this user's log in it";
  }
}

TEST_F(HostileLog, PlantedLockAndCopyNeitherHijackNorBlockRotation) {
  const std::string path = shared + "/rotate.log";
  const std::string filler(Logger::kDefaultSizeLimit, 'f');
  struct Case {
    const char* what;
    std::string at;     // where the other user plants a link
    std::string to;
    bool rotates;
  };
  const Case cases[] = {
      {"a link at the lock file", path + ".lck", secret, false},
      {"a link to a folder at the copy's name", path + "A.log", dir.path(), true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path + "A.log");
    WriteAll(path, kBom + filler + "\r\n");
    ASSERT_TRUE(AsOtherUser([&] { return symlink(c.to.c_str(), c.at.c_str()) == 0; })) << c.what;
    EXPECT_TRUE(WriteLines(path, 2)) << c.what;
    EXPECT_EQ(ReadAll(secret), "keep") << c.what;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path())) << c.what;
    if (c.rotates) {
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path + "A.log"))) << c.what;
      EXPECT_LT(std::filesystem::file_size(path), 4096u) << c.what;
    } else {
      EXPECT_NE(ReadAll(path).find("[!] Logger: no rotation"), std::string::npos) << c.what << ": says why";
    }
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

}  // namespace
