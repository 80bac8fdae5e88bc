// Another local user (uid 65534) attacks the named objects and the files of this user. Every
// process of a test runs under a deadline: a blocked open shows as a failure, not as a hang.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/own_file.h"
#include "platform/posix/internal/user_names.h"
#include "platform/text.h"
#include "platform/win32.h"
#include "test_util.h"

namespace {

using platform_test::Child;

constexpr int kDeadlineMs = 15000;

class HostileUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the attacker runs as uid 65534";
    if (!platform_test::PrivateSharedMemory()) GTEST_SKIP() << "needs a mount namespace for a private /dev/shm";
  }

  // What the helper prints, or "(no answer)" when it did not answer in time (blocked).
  static std::string Ask(const std::vector<std::string>& args) {
    Child c = platform_test::Start(args);
    std::string line = c.ReadLine(std::chrono::milliseconds(kDeadlineMs));
    return line.empty() ? "(no answer)" : line;
  }
  static std::string Open(const std::string& name) { return Ask({PLATFORM_TEST_HELPER, "open", name}); }
};

std::string File(const std::string& name) { return "mutex." + name.substr(7); }

// Where the sockets of a name live, after its "Global\" prefix.
std::string Prefix(const std::string& name) {
  return "ostrik-object/" + platform::posix::HashHex(name.substr(7)) + "/";
}

// Binds a datagram socket to the abstract name; it stays bound while the process lives.
bool BindAbstract(const std::string& name) {
  int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  return bind(s, reinterpret_cast<sockaddr*>(&a),
              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
}

// Plants everything an attacker can where the names of every user live or lived: holders of
// every kind and a step that never ends under the first name (a step of its own user's would
// hold up the attacker's own), and, where the lock files of old were, a guard file locked for
// good, FIFOs at the names, look-alike directories.
void PlantEverywhere(const std::vector<std::string>& names) {
  for (const char* kind : {"h0/", "h1/", "i/"}) BindAbstract(Prefix(names[0]) + kind + "0000000000000000");
  const std::string shared = "/dev/shm/ostrik-objects";
  mkdir(shared.c_str(), 01777);
  int guard = open((shared + "/.guard").c_str(), O_RDWR | O_CREAT, 0666);
  if (guard >= 0) flock(guard, LOCK_EX);
  for (const std::string& name : names) mkfifo((shared + "/" + File(name)).c_str(), 0666);
  for (const char* dir : {"/dev/shm/ostrik-objects.0.000000", "/dev/shm/ostrik-objects.0.ZZZZZZ"}) {
    mkdir(dir, 0755);
    int g = open((std::string(dir) + "/.guard").c_str(), O_RDWR | O_CREAT, 0666);
    if (g >= 0) flock(g, LOCK_EX);
    for (const std::string& name : names) mkfifo((std::string(dir) + "/" + File(name)).c_str(), 0666);
  }
  int base = open("/dev/shm", O_RDONLY | O_DIRECTORY);
  if (base >= 0) flock(base, LOCK_EX);
  platform_test::Say("planted");
}

TEST_F(HostileUser, PlantedFilesNeitherBlockNorStandInForNames) {
  const std::string fifoName = "Global\\" + platform_test::UniqueName("Ostrik.Test.Fifo");
  const std::string squatName = "Global\\" + platform_test::UniqueName("Ostrik.Test.Squat");
  Child planter = platform_test::StartAsOtherUser([&] { PlantEverywhere({fifoName, squatName}); });
  ASSERT_EQ("planted", planter.ReadLine(std::chrono::milliseconds(kDeadlineMs)));
  // The other user holds a name of its own in the meantime.
  Child squatter = platform_test::StartProgramAsOtherUser({PLATFORM_TEST_HELPER, "mutex", squatName});
  ASSERT_EQ("ready 0", squatter.ReadLine(std::chrono::milliseconds(kDeadlineMs)));

  EXPECT_EQ("open 2", Open(fifoName)) << "sockets and a FIFO at the name";
  EXPECT_EQ("open 2", Open(squatName)) << "the other user's name is not this user's";
  Child holder = platform_test::Start({PLATFORM_TEST_HELPER, "mutex", squatName});
  EXPECT_EQ("ready 0", holder.ReadLine(std::chrono::milliseconds(kDeadlineMs))) << "created anew, not found as the other user's";
  EXPECT_EQ("open 0", Open(squatName));
  Child fifoHolder = platform_test::Start({PLATFORM_TEST_HELPER, "mutex", fifoName});
  EXPECT_EQ("ready 0", fifoHolder.ReadLine(std::chrono::milliseconds(kDeadlineMs)));
  fifoHolder.Kill();
  EXPECT_EQ("open 2", Open(fifoName)) << "gone with its last holder";
}

// Removes or replaces every lock file the attacker can reach outside its own directories, and says how many it got.
void RemoveNames(const std::string& name) {
  int removed = 0;
  DIR* d = opendir("/dev/shm");
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    std::string dir = std::string("/dev/shm/") + e->d_name;
    struct stat st;
    if (dir.find("ostrik-objects") == std::string::npos || stat(dir.c_str(), &st) != 0 || st.st_uid == getuid()) continue;
    std::string path = dir + "/" + File(name);
    if (unlink(path.c_str()) == 0) ++removed;
    if (mkfifo(path.c_str(), 0666) == 0) ++removed;
  }
  if (d) closedir(d);
  platform_test::Say(("removed " + std::to_string(removed)).c_str());
}

TEST_F(HostileUser, NamesOfThisUserCannotBeRemovedFromOutside) {
  const std::string name = "Global\\" + platform_test::UniqueName("Ostrik.Test.Remove");
  // The attacker was first: the directory of all names is its own.
  Child owner = platform_test::StartAsOtherUser([] {
    mkdir("/dev/shm/ostrik-objects", 0755);
    platform_test::Say("made");
  });
  ASSERT_EQ("made", owner.ReadLine(std::chrono::milliseconds(kDeadlineMs)));
  Child holder = platform_test::Start({PLATFORM_TEST_HELPER, "mutex", name});
  ASSERT_EQ("ready 0", holder.ReadLine(std::chrono::milliseconds(kDeadlineMs)));

  Child remover = platform_test::StartAsOtherUser([&] { RemoveNames(name); });
  EXPECT_EQ("removed 0", remover.ReadLine(std::chrono::milliseconds(kDeadlineMs)));
  EXPECT_EQ("open 0", Open(name)) << "the name lives while its holder does";
  Child second = platform_test::Start({PLATFORM_TEST_HELPER, "mutex", name});
  EXPECT_EQ("ready 183", second.ReadLine(std::chrono::milliseconds(kDeadlineMs)));
}

TEST_F(HostileUser, EveryUserSeesNamesOfRootButCannotKeepThemAlive) {
  const std::string name = "Global\\" + platform_test::UniqueName("Ostrik.Test.Root");
  Child holder = platform_test::Start({PLATFORM_TEST_HELPER, "mutex-everyone", name});
  ASSERT_EQ("ready 0", holder.ReadLine(std::chrono::milliseconds(kDeadlineMs)));
  Child looker = platform_test::StartProgramAsOtherUser({PLATFORM_TEST_HELPER, "open", name});
  EXPECT_EQ("open 0", looker.ReadLine(std::chrono::milliseconds(kDeadlineMs)));
  Child second = platform_test::StartProgramAsOtherUser({PLATFORM_TEST_HELPER, "mutex", name});
  EXPECT_EQ("ready 183", second.ReadLine(std::chrono::milliseconds(kDeadlineMs))) << "one machine-wide name";
  // The other user's handle does not keep root's name alive.
  holder.Kill();
  EXPECT_EQ("open 2", Open(name));
  Child closed = platform_test::Start({PLATFORM_TEST_HELPER, "mutex", name + ".closed"});
  ASSERT_EQ("ready 0", closed.ReadLine(std::chrono::milliseconds(kDeadlineMs)));
  Child denied = platform_test::StartProgramAsOtherUser({PLATFORM_TEST_HELPER, "open", name + ".closed"});
  EXPECT_EQ("open 5", denied.ReadLine(std::chrono::milliseconds(kDeadlineMs))) << "a name whose DACL keeps others out";
}

// The DACL of a name decides whether other users may open it from then on.
TEST_F(HostileUser, AChangedDaclDecidesWhoMayOpenAName) {
  const std::wstring name = L"Global\\" + platform::ToWide(platform_test::UniqueName("Ostrik.Test.Dacl"));
  HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(nullptr, m);
  auto ask = [&] {
    return platform_test::StartProgramAsOtherUser({PLATFORM_TEST_HELPER, "open", platform::ToUtf8(name)})
        .ReadLine(std::chrono::milliseconds(kDeadlineMs));
  };
  EXPECT_EQ("open 5", ask()) << "only the owner by default";
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = SYNCHRONIZE;
  ea.grfAccessMode = SET_ACCESS;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
  PACL open = nullptr;
  ASSERT_EQ(0u, SetEntriesInAclW(1, &ea, nullptr, &open));
  ASSERT_EQ(0u, SetSecurityInfo(m, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, open, nullptr));
  EXPECT_EQ("open 0", ask());
  ea.grfAccessMode = REVOKE_ACCESS;
  PACL closed = nullptr;
  ASSERT_EQ(0u, SetEntriesInAclW(1, &ea, open, &closed));
  ASSERT_EQ(0u, SetSecurityInfo(m, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, closed, nullptr));
  EXPECT_EQ("open 5", ask());
  LocalFree(open);
  LocalFree(closed);
  CloseHandle(m);
}

}  // namespace

namespace {

TEST_F(HostileUser, ReaderLocksDoNotHoldOpensOfAFile) {
  char dir[] = "/tmp/ostrik-hostile-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  chmod(dir, 0755);
  const std::string path = std::string(dir) + "/shared.log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  // Anyone who can read the file can lock it, for as long as it likes.
  Child reader = platform_test::StartAsOtherUser([&] {
    int r = open(path.c_str(), O_RDONLY);
    platform_test::Say(r >= 0 && flock(r, LOCK_EX) == 0 ? "locked" : "failed");
  });
  ASSERT_EQ("locked", reader.ReadLine(std::chrono::milliseconds(kDeadlineMs)));
  EXPECT_EQ("ready", Ask({PLATFORM_TEST_HELPER, "file", path, "4", "3"})) << "append open";
  EXPECT_EQ("ready", Ask({PLATFORM_TEST_HELPER, "file", path, "80000000", "7"})) << "read open";
  Child holder = platform_test::Start({PLATFORM_TEST_HELPER, "file", path, "80000000", "1"});
  ASSERT_EQ("ready", holder.ReadLine(std::chrono::milliseconds(kDeadlineMs)));
  EXPECT_EQ("error 32", Ask({PLATFORM_TEST_HELPER, "file", path, "4", "3"})) << "a clash fails at once";
  holder.Kill();
  reader.Kill();
  unlink(path.c_str());
  rmdir(dir);
}

// The folder of a path that others name: what lies on the way decides whether it is had at all,
// and once had, the path changing after the walk redirects nothing.
TEST_F(HostileUser, FolderWalkRefusesWhatAnotherUserCouldChange) {
  namespace fs = std::filesystem;
  char made[] = "/tmp/ostrik-walk-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(made));
  const std::string base = made;
  chmod(base.c_str(), 0755);
  auto folder = [&](const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = base + "/" + name;
    fs::create_directory(path);
    chmod(path.c_str(), mode);
    chown(path.c_str(), owner, owner);
    return path;
  };
  const std::string own = folder("own", 0755, 0);
  folder("sticky", 01777, 0);
  folder("open", 0777, 0);
  folder("theirs", 0755, platform_test::kOtherUser);
  folder("sticky/theirs", 0755, platform_test::kOtherUser);
  folder("theirs-sticky", 01777, platform_test::kOtherUser);
  symlink(own.c_str(), (base + "/rootlink").c_str());
  symlink(own.c_str(), (base + "/sticky/theirlink").c_str());
  lchown((base + "/sticky/theirlink").c_str(), platform_test::kOtherUser, platform_test::kOtherUser);

  const struct {
    const char* path;
    bool create;
    DWORD error;
    const char* refused;  // relative to base
  } cases[] = {
      {"own/f", false, 0, nullptr},
      {"sticky/f", false, 0, nullptr},
      {"rootlink/f", false, 0, nullptr},
      {"own/./../own/f", false, 0, nullptr},
      {"own/new/deeper/f", true, 0, nullptr},
      {"own/none/f", false, ERROR_PATH_NOT_FOUND, nullptr},
      {"own/", false, ERROR_INVALID_NAME, nullptr},
      {"open/f", false, ERROR_ACCESS_DENIED, "open"},
      {"theirs/f", false, ERROR_ACCESS_DENIED, "theirs"},
      {"theirs-sticky/f", false, ERROR_ACCESS_DENIED, "theirs-sticky"},
      {"sticky/theirs/f", false, ERROR_ACCESS_DENIED, "sticky/theirs"},
      {"sticky/theirlink/f", false, ERROR_ACCESS_DENIED, "sticky/theirlink"},
  };
  for (const auto& c : cases) {
    platform::Folder f;
    std::wstring name;
    EXPECT_EQ(c.error, f.Open(platform::ToWide(base + "/" + c.path), c.create, &name)) << c.path;
    EXPECT_EQ(c.refused ? platform::ToWide(base + "/" + c.refused) : std::wstring(), f.Refused()) << c.path;
    if (c.error == 0) {
      EXPECT_EQ(L"f", name) << c.path;
    }
  }
  EXPECT_TRUE(fs::is_directory(own + "/new/deeper"));

  // A link at a file's own name is not followed.
  const std::string secret = base + "/secret";
  std::ofstream(secret) << "keep";
  symlink(secret.c_str(), (own + "/link").c_str());
  platform::Folder f;
  std::wstring name;
  ASSERT_EQ(0u, f.Open(platform::ToWide(own + "/link"), false, &name));
  EXPECT_EQ(INVALID_HANDLE_VALUE, f.OpenFile(name, GENERIC_WRITE, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT), f.Attributes(name));
  EXPECT_TRUE(f.Remove(name)) << "the link itself goes";
  EXPECT_TRUE(fs::is_regular_file(secret));

  // The folder once had stays the folder, whatever the path names afterwards.
  fs::rename(own, base + "/moved");
  symlink((base + "/theirs").c_str(), own.c_str());
  HANDLE h = f.OpenFile(L"f", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
  EXPECT_TRUE(f.Rename(L"f", L"g", true));
  EXPECT_TRUE(fs::is_regular_file(base + "/moved/g"));
  EXPECT_FALSE(fs::exists(base + "/theirs/g"));
  fs::remove_all(base);
}

}  // namespace
