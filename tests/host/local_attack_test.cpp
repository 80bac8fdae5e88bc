// Another local user (uid 65534) against a real worker run by root, outside the bus transport:
// the running mutex, where named objects live, files at paths the host names, and the log.
// Every test runs in a mount namespace of its own with a /dev/shm of its own, so that the
// attacker may fill or plant there what it likes without touching the machine's.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/entry.h"
#include "platform/text.h"
#include "platform/win32.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/sockets.h"
#include "tests/support/wait_until.h"
#include "tests/support/worker.h"

using namespace test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kBom = "\xEF\xBB\xBF";
constexpr size_t kLogLimit = 0xA00000;  // the log's rotation size

// A child that has become uid/gid 65534 and runs body, then waits to be killed (at the latest
// after two minutes). It keeps none of the test's descriptors but its output and keep: a
// socket of the test's would keep the test's names alive in it.
std::unique_ptr<ChildProcess> Attacker(const std::function<void()>& body, int keep = -1) {
  ChildOptions options;
  options.user = kOtherUser;
  options.lifetime = std::chrono::minutes(2);
  auto child = std::make_unique<ChildProcess>();
  child->Fork(
      [&] {
        for (int fd = 3; fd < 1024; ++fd)
          if (fd != keep) close(fd);
        body();
        for (;;) pause();
        return 0;
      },
      options);
  return child;
}

void Say(const std::string& text) {
  const std::string line = text + "\n";
  if (write(1, line.data(), line.size()) < 0) _exit(4);
}

// Abstract socket names that contain part, from /proc/net/unix (without the leading '@').
std::vector<std::string> AbstractNames(const std::string& part) {
  std::vector<std::string> names;
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(" @");
    if (at == std::string::npos) continue;
    const std::string name = line.substr(at + 2);
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  return names;
}

// Binds a socket of type to the abstract name; -1 when the name is taken.
int BindAbstract(const std::string& name, int type) {
  int s = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (s < 0 || name.size() + 1 > sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  if (bind(s, reinterpret_cast<sockaddr*>(&a),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Connects a datagram socket to the abstract name and keeps it: a reference to whatever is bound
// there.
bool ConnectAbstract(const std::string& name) {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (s < 0 || name.size() + 1 > sizeof a.sun_path) return false;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  return connect(s, reinterpret_cast<sockaddr*>(&a),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
}

// A read lock on byte 0 of the running mutex's lock file in root's object folders of old: what
// anyone who may read the file can take.
int LockMutexFiles(const std::string& mutexName) {
  int locked = 0;
  DIR* d = opendir("/dev/shm");
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    if (std::string(e->d_name).rfind("ostrik-objects.0.", 0) != 0) continue;
    const std::string file = std::string("/dev/shm/") + e->d_name + "/mutex." + mutexName;
    int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) ++locked;  // the descriptor stays open: the lock stays
  }
  if (d) closedir(d);
  return locked;
}

// Takes the emulated sharing bytes of a file that the attacker can read.
bool LockSharingBytes(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (off_t at : {0x7FFFFFFFFFFF0000LL + 4 + 1, 0x7FFFFFFFFFFF0000LL + 4 + 2}) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    ok = fcntl(fd, F_OFD_SETLK, &fl) == 0 && ok;
  }
  return ok;
}

std::string DumpRequest(const std::string& guid, const std::string& file, const std::string& json) {
  return "{\"request\":\"Command\",\"class\":\"ML\",\"id\":\"PEFeaturesToJson\",\"CommandGUID\":" + JsonQuote(guid) +
         ",\"FilePath\":" + JsonQuote(file) + ",\"JsonPath\":" + JsonQuote(json) + "}";
}

// Temporary files of the dump anywhere below dir.
std::vector<std::string> Temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().rfind(".ostrik-", 0) == 0) found.push_back(it->path().string());
  }
  return found;
}

struct Inode {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Inode& o) const { return dev == o.dev && ino == o.ino; }
};
std::optional<Inode> InodeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Inode{st.st_dev, st.st_ino};
}

class LocalAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the attacker runs as uid 65534";
    if (!PrivateMounts()) GTEST_SKIP() << "needs a mount namespace of its own";
    ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777"), 0);
    // A folder of root's that anyone may add to, as /tmp is.
    char pattern[] = "/tmp/ostrik-local-attack-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    shared = pattern;
    chmod(shared.c_str(), 01777);
    // Root's own files, out of the attacker's reach.
    char secretPattern[] = "/tmp/ostrik-local-secret-XXXXXX";
    ASSERT_NE(mkdtemp(secretPattern), nullptr);
    secret = secretPattern;
  }
  void TearDown() override {
    attackers.clear();
    std::error_code ignored;
    if (!shared.empty()) fs::remove_all(shared, ignored);
    if (!secret.empty()) fs::remove_all(secret, ignored);
  }

  ChildProcess& Attack(const std::function<void()>& body, int keep = -1) {
    return *attackers.emplace_back(Attacker(body, keep));
  }

  // A folder of the attacker's own in the shared one.
  std::string AttackersFolder() {
    const std::string path = shared + "/evil";
    ChildProcess& maker = Attack([&] { Say(mkdir(path.c_str(), 0755) == 0 ? "made" : "failed"); });
    EXPECT_EQ(maker.ReadLine(), "made");
    return path;
  }

  // A worker whose log is at logPath (none when empty); not started yet.
  static std::unique_ptr<TestWorker> NewWorker(const std::string& tag, const std::string& logPath) {
    auto worker = std::make_unique<TestWorker>(tag, std::nullopt);
    worker->logPath = logPath;
    worker->keepLog = true;
    return worker;
  }

  static bool MutexExists(const std::string& name) {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, RunningMutexName(platform::ToWide(name)).c_str());
    if (!mutex) return false;
    CloseHandle(mutex);
    return true;
  }

  std::string shared;
  std::string secret;
  std::vector<std::unique_ptr<ChildProcess>> attackers;
};

// Attack 1: the attacker keeps hold of whatever stands for the running mutex (a lock on the
// file of old; now a connection to each of its sockets) and takes their names once the worker
// has gone.
TEST_F(LocalAttack, NoOtherUserKeepsTheRunningMutexAlive) {
  auto first = NewWorker("keep", "");
  ASSERT_TRUE(first->Start()) << first->startError;
  const std::string name = first->name;
  ASSERT_TRUE(MutexExists(name));
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const std::string mutexName = platform::ToUtf8(RunningMutexName(platform::ToWide(name))).substr(7);
  ChildProcess& attacker = Attack(
      [&] {
        int holding = LockMutexFiles(mutexName);
        std::vector<std::string> names = AbstractNames("ostrik-object");
        for (const std::string& n : names) holding += ConnectAbstract(n);
        // A step of its own that never ends.
        names.push_back("ostrik-object/" + test_support::Sha256Hex20(mutexName) + "/i/0");
        Say("holding " + std::to_string(holding));
        char c;
        if (read(go[0], &c, 1) != 1) _exit(3);
        // The worker has gone: its names are free, and the attacker takes every one of them.
        int taken = 0;
        for (const std::string& n : names)
          taken += (BindAbstract(n, SOCK_DGRAM) >= 0) + (BindAbstract(n, SOCK_STREAM) >= 0);
        Say("taken " + std::to_string(taken));
      },
      go[0]);
  close(go[0]);
  const std::string holding = attacker.ReadLine();
  ASSERT_EQ(holding.rfind("holding ", 0), 0u) << holding;
  // Whatever it connected to, the name is still there for the worker's user.
  EXPECT_TRUE(MutexExists(name)) << "the attacker hid the name";
  ASSERT_EQ(first->Close(), std::optional<DWORD>(1));
  first.reset();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  const std::string taken = attacker.ReadLine();
  ASSERT_EQ(taken.rfind("taken ", 0), 0u) << taken;
  std::printf("attacker: %s, %s\n", holding.c_str(), taken.c_str());

  EXPECT_FALSE(MutexExists(name)) << "the name lived on in the attacker's hands";
  auto second = NewWorker("keep", "");
  second->name = name;
  second->client = std::make_unique<ostrik_host::HostClient>(platform::ToWide(name));
  EXPECT_TRUE(second->Start()) << "a worker for the same name after the first: " << second->startError;
  close(go[1]);
}

// Attack 2: the attacker fills the place where the names of old lived (here a /dev/shm of 200
// inodes); a worker for a new name starts all the same, and its mutex keeps a second one out.
TEST_F(LocalAttack, FillingSharedMemoryStopsNoWorker) {
  ASSERT_EQ(umount("/dev/shm"), 0);
  ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777,nr_inodes=200"), 0);
  ChildProcess& filler = Attack([] {
    int made = 0;
    for (;; ++made) {
      int fd = open(("/dev/shm/f" + std::to_string(made)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) break;
      close(fd);
    }
    Say("full " + std::to_string(made));
  });
  const std::string full = filler.ReadLine();
  ASSERT_EQ(full.rfind("full ", 0), 0u) << full;
  std::printf("attacker: %s\n", full.c_str());

  const std::string log = secret + "/full.log";
  auto worker = NewWorker("full", log);
  EXPECT_TRUE(worker->Start()) << worker->startError;
  EXPECT_TRUE(MutexExists(worker->name));
  const std::wstring taken = RunningMutexName(platform::ToWide(worker->name));
  HANDLE again = CreateMutexW(nullptr, FALSE, taken.c_str());
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  if (again) CloseHandle(again);
}

// Attack 3: "JsonPath" below a folder of the attacker's, whose "sub" it swaps between a folder
// of its own and a link to a folder of root's that holds root's "out.json" and "out.json.txt".
TEST_F(LocalAttack, SwappedFoldersUnderJsonPathRedirectNothing) {
  const std::string evil = AttackersFolder();
  WriteFile(secret + "/out.json", "root's document");
  WriteFile(secret + "/out.json.txt", "root's list");
  const std::optional<Inode> jsonBefore = InodeOf(secret + "/out.json");
  // No PE image: its dump still writes both files.
  const std::string input = secret + "/input.exe";
  WriteFile(input, "MZ, and no more");
  chmod(secret.c_str(), 0700);
  ChildProcess& swapper = Attack([&] {
    const std::string sub = evil + "/sub", other = evil + "/other";
    if (mkdir(sub.c_str(), 0777) != 0 || symlink(secret.c_str(), other.c_str()) != 0) _exit(3);
    chmod(sub.c_str(), 0777);
    Say("swapping");
    for (;;) renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  ASSERT_EQ(swapper.ReadLine(), "swapping");

  const std::string log = secret + "/dump.log";
  auto worker = NewWorker("swap", log);
  ASSERT_TRUE(worker->Start()) << worker->startError;
  for (int i = 0; i < 100; ++i) {
    const std::string guid = UniqueName("swap");
    ASSERT_TRUE(worker->Call(DumpRequest(guid, input, evil + "/sub/out.json"), guid, 60000)) << i;
  }
  attackers.clear();  // the swapping stops
  // A folder of root's that anyone may add to is an ordinary place to write.
  const std::string guid = UniqueName("swap");
  ASSERT_TRUE(worker->Call(DumpRequest(guid, input, shared + "/ok.json"), guid, 60000));
  ASSERT_EQ(worker->Close(), std::optional<DWORD>(1));

  EXPECT_TRUE(ReadFile(secret + "/out.json") == "root's document") << "root's out.json was written";
  EXPECT_TRUE(InodeOf(secret + "/out.json") == jsonBefore) << "root's out.json was replaced";
  EXPECT_TRUE(ReadFile(secret + "/out.json.txt") == "root's list") << "root's out.json.txt was written or removed";
  for (const std::string& dir : {secret, shared}) {
    const std::vector<std::string> left = Temporaries(dir);
    EXPECT_TRUE(left.empty()) << left.size() << " temporary files left, e.g. " << left.front();
  }
  EXPECT_TRUE(fs::is_regular_file(shared + "/ok.json"));
  EXPECT_TRUE(fs::is_regular_file(shared + "/ok.json.txt"));
  size_t refused = 0;
  for (const std::string& line : ReadLogLines(log))
    refused += line.find("may be changed by another user") != std::string::npos;
  EXPECT_EQ(refused, 100u) << "each refusal is logged";
}

// Attack 4: the log below a folder of the attacker's whose "logs" links to a folder of root's
// that holds root's "ostrik.log".
TEST_F(LocalAttack, ALinkedFolderUnderTheLogPathRedirectsNothing) {
  const std::string evil = AttackersFolder();
  WriteFile(secret + "/ostrik.log", kBom + "root's log\r\n");
  ChildProcess& linker =
      Attack([&] { Say(symlink(secret.c_str(), (evil + "/logs").c_str()) == 0 ? "linked" : "failed"); });
  ASSERT_EQ(linker.ReadLine(), "linked");

  auto worker = NewWorker("logswap", evil + "/logs/ostrik.log");
  ASSERT_TRUE(worker->Start()) << worker->startError;
  ASSERT_EQ(worker->Close(), std::optional<DWORD>(1));
  EXPECT_TRUE(ReadFile(secret + "/ostrik.log") == kBom + "root's log\r\n") << "root's log was written";

  // A link of root's own on the way is followed as before.
  fs::create_directory(secret + "/real");
  fs::create_directory_symlink(secret + "/real", secret + "/link");
  auto linked = NewWorker("loglink", secret + "/link/ostrik.log");
  ASSERT_TRUE(linked->Start()) << linked->startError;
  ASSERT_EQ(linked->Close(), std::optional<DWORD>(1));
  EXPECT_EQ(CountLines(ReadLogLines(secret + "/real/ostrik.log"), "[i] Ostrik exiting " + linked->name), 1u);
}

// Attack 5: a file of the attacker's at "<log>.lck" in a folder anyone may add to.
TEST_F(LocalAttack, AFileAtTheLockNameDoesNotStopRotation) {
  const std::string log = shared + "/rotate.log";
  WriteFile(log, kBom + std::string(kLogLimit, 'f') + "\r\n");
  ChildProcess& planter = Attack([&] {
    int fd = open((log + ".lck").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    Say(fd >= 0 ? "planted" : "failed");
  });
  ASSERT_EQ(planter.ReadLine(), "planted");

  auto worker = NewWorker("lck", log);
  ASSERT_TRUE(worker->Start()) << worker->startError;
  ASSERT_EQ(worker->Close(), std::optional<DWORD>(1));
  EXPECT_TRUE(fs::is_regular_file(log + "A.log")) << "not rotated";
  EXPECT_LT(fs::file_size(log), 65536u);
  EXPECT_EQ(CountLines(ReadLogLines(log, false), "[i] Ostrik exiting " + worker->name), 1u);
  struct stat st;
  ASSERT_EQ(lstat((log + ".lck").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser) << "the attacker's file stays as it was";
}

// Attack 6: a reader of the log (0644, in a folder of root's the attacker cannot write) takes
// the emulated sharing bytes and, through the platform layer, a handle that shares nothing.
TEST_F(LocalAttack, AReaderOfTheLogCannotSwitchItOff) {
  chmod(secret.c_str(), 0755);
  const std::string log = secret + "/read.log";
  WriteFile(log, kBom + std::string(kLogLimit, 'f') + "\r\n");
  chmod(log.c_str(), 0644);
  ChildProcess& reader = Attack([&] {
    const bool bytes = LockSharingBytes(log);
    HANDLE h = CreateFileW(platform::ToWide(log).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    Say(bytes && h != INVALID_HANDLE_VALUE ? "reading" : "failed");
  });
  ASSERT_EQ(reader.ReadLine(), "reading");

  auto worker = NewWorker("reader", log);
  ASSERT_TRUE(worker->Start()) << worker->startError;
  ASSERT_EQ(worker->Close(), std::optional<DWORD>(1));
  EXPECT_TRUE(fs::is_regular_file(log + "A.log")) << "not rotated";
  EXPECT_EQ(CountLines(ReadLogLines(log, false), "[i] Ostrik exiting " + worker->name), 1u);
  // A worker started again writes on.
  auto again = NewWorker("reader", log);
  ASSERT_TRUE(again->Start()) << again->startError;
  ASSERT_EQ(again->Close(), std::optional<DWORD>(1));
  EXPECT_EQ(CountLines(ReadLogLines(log, false), "[i] Ostrik exiting " + again->name), 1u);
}

// The longest host endpoint name the bus takes: 259 characters of mailslot path for the
// worker's own endpoint.
TEST(LongNames, TheLongestHostNameTheBusTakesWorks) {
  TempDir dir;
  auto worker = std::make_unique<TestWorker>("long", dir.path());
  const std::string prefix = worker->name;
  worker->name = prefix + std::string(226 - prefix.size(), 'n');
  worker->logPath = dir / "long.log";
  worker->client = std::make_unique<ostrik_host::HostClient>(platform::ToWide(worker->name));
  ASSERT_TRUE(worker->Start()) << worker->startError;
  const std::wstring mutexName = RunningMutexName(platform::ToWide(worker->name));
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, mutexName.c_str());
  EXPECT_NE(mutex, nullptr) << GetLastError();
  if (mutex) CloseHandle(mutex);
  ASSERT_EQ(worker->Close(), std::optional<DWORD>(1));
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, mutexName.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
