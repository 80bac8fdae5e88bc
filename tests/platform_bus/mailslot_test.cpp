/*
 * Tests the mailslot calls end to end: CreateMailslotW makes the reading end, CreateFileW and
 * WriteFile write to it, ReadFile and GetMailslotInfo read it. Slot bundles a uniquely named
 * mailslot with one writer, and NextSize checks that the next size and the count agree. The tests
 * cover message sizes, too-small buffers, the maximum size, name rules, closing during a blocked
 * read and other processes holding a name. The last group posts overlapped reads through a
 * thread-pool I/O object: OverlappedRead starts and cancels pool I/O around each read, and
 * IoRecord collects the pool's completions under a mutex for the test thread.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "platform/win32.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// The pid and a process-wide counter keep every name fresh within a run and across parallel test
// processes; the third call with tag "x" in process 42 ends in "x_42_3".
std::wstring UniqueName(const wchar_t* tag) {
  static std::atomic<int> n{0};
  return L"\\\\.\\mailslot\\busplat_test\\" + std::wstring(tag) + L"_" + std::to_wstring(getpid()) + L"_" +
         std::to_wstring(++n);
}

HANDLE OpenWriter(const std::wstring& name) {
  // FILE_SHARE_READ is needed: OpenFailures shows that a share mode of 0 is refused with
  // ERROR_SHARING_VIOLATION.
  return CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

std::vector<char> Pattern(size_t size, int seed) {
  std::vector<char> v(size);
  // Bytes depend on position and seed, so a truncated, shifted or swapped message compares
  // unequal; seed 9 gives byte 0 = 9>>3 = 1 and byte 1 = 140>>3 = 17.
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<char>((i * 131 + seed) >> 3);
  return v;
}

DWORD NextSize(HANDLE slot) {
  // count starts at 99 so that a call which never sets it fails the checks below.
  DWORD next = 0, count = 99;
  EXPECT_TRUE(GetMailslotInfo(slot, nullptr, &next, &count, nullptr));
  // MAILSLOT_NO_MESSAGE must come with a count of 0, and any real size with at least one queued
  // message.
  if (next == MAILSLOT_NO_MESSAGE)
    EXPECT_EQ(count, 0u);
  else
    EXPECT_GE(count, 1u);
  return next;
}

// Owns both handles and closes them on destruction. writer is opened only when the server was
// created, so tests assert both handles before using them.
struct Slot {
  std::wstring name;
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE writer = INVALID_HANDLE_VALUE;
  explicit Slot(const wchar_t* tag) : name(UniqueName(tag)) {
    server = CreateMailslotW(name.c_str(), 0, 0, nullptr);
    if (server != INVALID_HANDLE_VALUE) writer = OpenWriter(name);
  }
  ~Slot() {
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  }
  bool Write(const std::vector<char>& data) {
    DWORD written = 0;
    // True only when the whole message went in with one call.
    return WriteFile(writer, data.data(), (DWORD)data.size(), &written, nullptr) && written == data.size();
  }
};

TEST(Mailslot, MessagesOfEverySizeArriveWhole) {
  Slot s(L"sizes");
  ASSERT_NE(s.server, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_NE(s.writer, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(NextSize(s.server), MAILSLOT_NO_MESSAGE);
  // The sizes run from an empty message through sizes around 65536 up to 16 MiB. Each message is
  // read back before the next one is written.
  for (size_t size : {size_t(0), size_t(5000), size_t(65536), size_t(70000), size_t(16) << 20}) {
    SCOPED_TRACE(size);
    std::vector<char> data = Pattern(size, (int)size);
    ASSERT_TRUE(s.Write(data)) << GetLastError();
    EXPECT_EQ(NextSize(s.server), size);
    // The buffer is one byte larger than the message, and read starts at 12345, so any extra bytes
    // or a count that was never set would show in read.
    std::vector<char> got(size + 1);
    DWORD read = 12345;
    ASSERT_TRUE(ReadFile(s.server, got.data(), (DWORD)got.size(), &read, nullptr)) << GetLastError();
    ASSERT_EQ(read, size);
    got.resize(read);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(NextSize(s.server), MAILSLOT_NO_MESSAGE);
  }
}

TEST(Mailslot, SmallBufferFailsAndLeavesMessage) {
  Slot s(L"small");
  ASSERT_NE(s.writer, INVALID_HANDLE_VALUE);
  // After the failed read the large message must still be first, with the 10-byte one behind it,
  // so a failure neither drops nor reorders messages.
  for (size_t size : {size_t(5000), size_t(70000)}) {
    SCOPED_TRACE(size);
    std::vector<char> data = Pattern(size, 3);
    ASSERT_TRUE(s.Write(data));
    ASSERT_TRUE(s.Write(Pattern(10, 4)));
    std::vector<char> buf(4096);
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(s.server, buf.data(), (DWORD)buf.size(), &read, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(NextSize(s.server), size);
    buf.resize(size);
    ASSERT_TRUE(ReadFile(s.server, buf.data(), (DWORD)buf.size(), &read, nullptr));
    EXPECT_EQ(read, size);
    EXPECT_TRUE(buf == data);
    ASSERT_TRUE(ReadFile(s.server, buf.data(), (DWORD)buf.size(), &read, nullptr));
    EXPECT_EQ(read, 10u);
  }
}

TEST(Mailslot, MessagesAboveTheMaximumAreNotDelivered) {
  std::wstring name = UniqueName(L"max");
  // With a maximum of 100, the 101-byte and 100000-byte writes are never delivered. Their write
  // results are ignored because only the queue is checked, and it must hold just the 100-byte
  // message.
  HANDLE server = CreateMailslotW(name.c_str(), 100, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE w = OpenWriter(name);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  for (size_t size : {size_t(101), size_t(100000), size_t(100)}) {
    std::vector<char> data(size, 'm');
    WriteFile(w, data.data(), (DWORD)size, &written, nullptr);
  }
  DWORD maxSize = 0;
  ASSERT_TRUE(GetMailslotInfo(server, &maxSize, nullptr, nullptr, nullptr));
  EXPECT_EQ(maxSize, 100u);
  EXPECT_EQ(NextSize(server), 100u);
  CloseHandle(w);
  CloseHandle(server);
}

TEST(Mailslot, NamesAreCaseInsensitiveAndUnique) {
  std::wstring name = UniqueName(L"CaseName");
  HANDLE server = CreateMailslotW(name.c_str(), 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::wstring lower = name;
  // The lowercased name differs as a string but must name the same mailslot: creating it fails
  // with ERROR_ALREADY_EXISTS, and a writer opened by it delivers to server.
  for (auto& c : lower) c = towlower(c);
  EXPECT_EQ(CreateMailslotW(lower.c_str(), 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  HANDLE w = OpenWriter(lower);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(w, "hi", 2, &written, nullptr));
  EXPECT_EQ(NextSize(server), 2u);
  CloseHandle(w);
  CloseHandle(server);
  // Closed: the name is free again and writers find nothing.
  EXPECT_EQ(OpenWriter(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  server = CreateMailslotW(name.c_str(), 0, 0, nullptr);
  EXPECT_NE(server, INVALID_HANDLE_VALUE);
  CloseHandle(server);
}

// A thread inside a call on the mailslot holds it for a moment; closing the handle must still
// free the name and fail writers at once, as a dead endpoint does (2), and end that call.
TEST(Mailslot, ClosedHandleFreesTheNameWhileAReadIsInside) {
  std::wstring name = UniqueName(L"heldclose");
  // Long enough to be asleep in it when the handle goes, short enough to end the test if it
  // is never woken.
  HANDLE server = CreateMailslotW(name.c_str(), 0, 20000, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // The thread publishes its id before it reads, so the probe can find its /proc entry.
  std::atomic<pid_t> readerTid{0};
  std::promise<DWORD> outcome;
  std::thread reader([&] {
    readerTid = gettid();
    char buffer[64];
    DWORD n = 0;
    outcome.set_value(ReadFile(server, buffer, sizeof buffer, &n, nullptr) ? 0 : GetLastError());
  });
  // Asleep in the read (the call holds the mailslot), not before it.
  auto asleep = [&] {
    // The state field follows the last ')' of the stat line, because the thread name inside the
    // parentheses may hold ')' or spaces. Before the id is set, the open fails and the empty line
    // makes the probe return false.
    std::ifstream stat("/proc/self/task/" + std::to_string(readerTid.load()) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    return readerTid.load() != 0 && paren != std::string::npos && line.compare(paren, 4, ") S ") == 0;
  };
  EXPECT_TRUE(test_support::WaitUntil(asleep, 10s));
  // At this point the reader is asleep inside ReadFile, with its 20000 ms timeout still running.
  ASSERT_TRUE(CloseHandle(server));
  EXPECT_EQ(OpenWriter(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  HANDLE again = CreateMailslotW(name.c_str(), 0, 0, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  std::future<DWORD> ended = outcome.get_future();
  // Five seconds is well under the read timeout, so a read that ended only by timing out fails
  // here rather than passing.
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready) << "the read went on after its handle was closed";
  EXPECT_EQ(ended.get(), (DWORD)ERROR_INVALID_HANDLE);
  reader.join();
}

TEST(Mailslot, OpenFailures) {
  std::wstring missing = UniqueName(L"missing");
  EXPECT_EQ(OpenWriter(missing), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

  Slot s(L"share");
  ASSERT_NE(s.server, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileW(s.name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
}

// The abstract socket names that sockets of this process are bound to.
std::vector<std::string> OwnSocketNames() {
  // Collects socket inodes from this process's descriptors. "socket:[1234]" yields "1234" by
  // dropping the 8-character prefix and the bracket (length minus 9). readlink gets one byte less
  // than the zeroed buffer, so the text stays terminated.
  std::vector<std::string> inodes;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:[", 8) == 0)
        inodes.push_back(std::string(target + 8, std::strlen(target) - 9));
    }
    closedir(d);
  }
  return busplat_test::UnixSocketNames(inodes);
}

TEST(Mailslot, NamesCannotLeaveTheNamespace) {
  const std::wstring base = L"\\\\.\\mailslot\\busplat_test\\";
  // Each name contains a "." or ".." component, split by a backslash or a slash; creating must
  // fail with ERROR_INVALID_NAME, and no writer may open it either.
  for (const wchar_t* bad : {L"..", L".", L"a\\..\\b", L"a/../b", L"..\\..\\..\\tmp\\x", L"a\\.\\b", L"x\\.."}) {
    SCOPED_TRACE(busplat_test::Narrow(bad));
    std::wstring name = base + bad;
    EXPECT_EQ(CreateMailslotW(name.c_str(), 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    EXPECT_EQ(OpenWriter(name), INVALID_HANDLE_VALUE);
  }
  // A name under the pipe namespace is no mailslot name.
  EXPECT_EQ(CreateMailslotW(L"\\\\.\\pipe\\x", 0, 0, nullptr), INVALID_HANDLE_VALUE);

  // Odd but legal names, up to the 259-character limit, stay single files in the directory.
  std::wstring longName = base + std::wstring(259 - base.size(), L'z');
  for (std::wstring name : {base + L"..a", base + L"a..", base + L"%2e%2e/etc", base + L"/tmp/x", longName}) {
    SCOPED_TRACE(busplat_test::Narrow(name));
    // The pid keeps parallel runs apart. Names that grow past 259 characters are cut back to 259,
    // so longName still tests the exact limit.
    name += std::to_wstring(getpid());
    if (name.size() > 259) name.resize(259);
    HANDLE h = CreateMailslotW(name.c_str(), 0, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // Every socket name of the process must be "@vessik-mailslot/" (17 characters) followed by 40
    // lowercase hex digits, so no part of the mailslot name reaches the socket name.
    for (const std::string& f : OwnSocketNames()) {
      SCOPED_TRACE(f);
      ASSERT_TRUE(f.starts_with("@vessik-mailslot/"));
      std::string hash = f.substr(17);
      EXPECT_EQ(hash.size(), 40u);
      EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    HANDLE w = OpenWriter(name);
    EXPECT_NE(w, INVALID_HANDLE_VALUE);
    CloseHandle(w);
    CloseHandle(h);
  }
}

TEST(Mailslot, NamesThatAreNoUnicodeAreRefusedNotAliased) {
  // U+10000 is a real name; 0x210000 shares its low 21 bits and a lone surrogate is no text.
  const std::wstring name = UniqueName(L"plane1_") + wchar_t(0x10000);
  HANDLE server = CreateMailslotW(name.c_str(), 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  // Each odd value replaces only the final U+10000. Both opening and creating must refuse the
  // result as an invalid name, and none may reach the real mailslot.
  for (wchar_t odd : {wchar_t(0x210000), wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0x110000)}) {
    SCOPED_TRACE(static_cast<unsigned>(odd));
    std::wstring bad = name;
    bad.back() = odd;
    EXPECT_EQ(OpenWriter(bad), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    EXPECT_EQ(CreateMailslotW(bad.c_str(), 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
  }
  HANDLE w = OpenWriter(name);
  EXPECT_NE(w, INVALID_HANDLE_VALUE);
  CloseHandle(w);
  CloseHandle(server);
}

TEST(Mailslot, OtherProcessSeesLiveMailslotAndStaleOneIsReplaced) {
  std::wstring name = UniqueName(L"xproc");
  std::string narrow = busplat_test::Narrow(name);

  // Alive in this process: another process gets ERROR_ALREADY_EXISTS.
  HANDLE mine = CreateMailslotW(name.c_str(), 0, 0, nullptr);
  ASSERT_NE(mine, INVALID_HANDLE_VALUE);
  busplat_test::Child c = busplat_test::StartChild("create", narrow);
  EXPECT_EQ(c.ReadLine(), "183");
  c.Wait(std::chrono::seconds(60));
  CloseHandle(mine);

  // Held by another process, which then dies by SIGKILL: the name is free at once.
  busplat_test::Child holder = busplat_test::StartChild("hold", narrow);
  // "0" is the holder's own create succeeding; only after that line is the name known to be taken.
  ASSERT_EQ(holder.ReadLine(), "0");
  EXPECT_EQ(CreateMailslotW(name.c_str(), 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  HANDLE w = OpenWriter(name);
  EXPECT_NE(w, INVALID_HANDLE_VALUE) << "the holder's mailslot is reachable";
  CloseHandle(w);
  // SIGKILL gives the holder no chance to close its mailslot, which is the stale case being
  // tested.
  kill(holder.pid(), SIGKILL);
  holder.Wait(std::chrono::seconds(60));
  // Its socket file is left behind but nobody reads it.
  EXPECT_EQ(OpenWriter(name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  HANDLE again = CreateMailslotW(name.c_str(), 0, 0, nullptr);
  ASSERT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
  Slot dummy(L"unused");
  w = OpenWriter(name);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  DWORD written;
  EXPECT_TRUE(WriteFile(w, "abc", 3, &written, nullptr));
  // The write must land in the new mailslot, not in what the killed holder left.
  EXPECT_EQ(NextSize(again), 3u);
  CloseHandle(w);
  CloseHandle(again);
}

// ---- Overlapped reads through a thread-pool I/O object.

struct IoRecord {
  std::mutex m;
  std::condition_variable cv;
  struct Completion {
    PVOID overlapped;
    ULONG result;
    ULONG_PTR bytes;
  };
  std::vector<Completion> completions;

  // Runs on a pool thread; it records the completion under the mutex and wakes WaitFor.
  static VOID CALLBACK Callback(PTP_CALLBACK_INSTANCE, PVOID ctx, PVOID ov, ULONG result, ULONG_PTR bytes, PTP_IO) {
    auto* r = static_cast<IoRecord*>(ctx);
    std::lock_guard lk(r->m);
    r->completions.push_back({ov, result, bytes});
    r->cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(m);
    // Waits at most five seconds for at least n completions and returns false on timeout.
    return cv.wait_for(lk, 5s, [&] { return completions.size() >= n; });
  }
  size_t Count() {
    std::lock_guard lk(m);
    return completions.size();
  }
};

class OverlappedRead : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(s_.writer, INVALID_HANDLE_VALUE);
    // Binds the server handle to the pool; every Post relies on this.
    io_ = CreateThreadpoolIo(s_.server, &IoRecord::Callback, &rec_, nullptr);
    ASSERT_NE(io_, nullptr);
  }
  void TearDown() override {
    if (io_) {
      // Cancelling first makes any pending read complete, and waiting for its callback before
      // closing keeps the callback from touching rec_ after the I/O object is gone.
      CancelIoEx(s_.server, nullptr);
      WaitForThreadpoolIoCallbacks(io_, FALSE);
      CloseThreadpoolIo(io_);
    }
  }
  // Returns TRUE when the read completed at once. StartThreadpoolIo must come before each
  // ReadFile. When the read fails with anything but ERROR_IO_PENDING no completion will come, so
  // the start is cancelled, and the read's error is restored for the caller.
  BOOL Post(DWORD size) {
    buf_.assign(size, 0);
    // A fresh OVERLAPPED for every read, so the state of the last read does not carry over.
    ov_ = OVERLAPPED{};
    StartThreadpoolIo(io_);
    BOOL ok = ReadFile(s_.server, buf_.data(), size, nullptr, &ov_);
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
      DWORD e = GetLastError();
      CancelThreadpoolIo(io_);
      SetLastError(e);
    }
    return ok;
  }

  Slot s_{L"ovl"};
  IoRecord rec_;
  PTP_IO io_ = nullptr;
  OVERLAPPED ov_{};
  std::vector<char> buf_;
};

TEST_F(OverlappedRead, PendingReadCompletesOnPoolThread) {
  // In skip mode only reads that go pending reach the pool.
  ASSERT_TRUE(SetFileCompletionNotificationModes(s_.server, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
  EXPECT_FALSE(Post(8192));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  DWORD n = 0;
  // With bWait FALSE, a read that is still pending reports ERROR_IO_INCOMPLETE.
  EXPECT_FALSE(GetOverlappedResult(s_.server, &ov_, &n, FALSE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);
  EXPECT_FALSE(HasOverlappedIoCompleted(&ov_));

  std::vector<char> data = Pattern(5000, 9);
  ASSERT_TRUE(s_.Write(data));
  ASSERT_TRUE(rec_.WaitFor(1));
  EXPECT_EQ(rec_.completions[0].overlapped, &ov_);
  // A result of 0 is success.
  EXPECT_EQ(rec_.completions[0].result, 0u);
  EXPECT_EQ(rec_.completions[0].bytes, 5000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf_.begin()));
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov_));
  EXPECT_TRUE(GetOverlappedResult(s_.server, &ov_, &n, FALSE));
  EXPECT_EQ(n, 5000u);
}

// A large message (a memory file on Linux) that arrives while a read waits goes straight into it.
TEST_F(OverlappedRead, LargeMessageCompletesAPendingRead) {
  ASSERT_TRUE(SetFileCompletionNotificationModes(s_.server, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
  // The 128 KiB buffer is larger than the 100000-byte message.
  EXPECT_FALSE(Post(1 << 17));
  ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  std::vector<char> data = Pattern(100000, 5);
  ASSERT_TRUE(s_.Write(data));
  ASSERT_TRUE(rec_.WaitFor(1));
  EXPECT_EQ(rec_.completions[0].result, 0u);
  ASSERT_EQ(rec_.completions[0].bytes, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf_.begin()));
}

TEST_F(OverlappedRead, ImmediateCompletionHonoursSkipMode) {
  ASSERT_TRUE(s_.Write(Pattern(100, 1)));
  // Without skipping, a read that completes at once is still reported through the pool.
  EXPECT_TRUE(Post(4096));
  ASSERT_TRUE(rec_.WaitFor(1));
  EXPECT_EQ(rec_.completions[0].bytes, 100u);

  ASSERT_TRUE(SetFileCompletionNotificationModes(s_.server, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
  ASSERT_TRUE(s_.Write(Pattern(200, 2)));
  EXPECT_TRUE(Post(4096));
  // A read that completes at once in skip mode queues nothing, so the start is cancelled here. The
  // 100 ms sleep gives any stray callback time to show up as a second completion.
  CancelThreadpoolIo(io_);
  DWORD n = 0;
  EXPECT_TRUE(GetOverlappedResult(s_.server, &ov_, &n, FALSE));
  EXPECT_EQ(n, 200u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec_.Count(), 1u) << "a skipped completion reached the pool";
}

TEST_F(OverlappedRead, TooSmallFailsAtOnceOrOnCompletion) {
  ASSERT_TRUE(SetFileCompletionNotificationModes(s_.server, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
  ASSERT_TRUE(s_.Write(Pattern(5000, 1)));
  // The 4096-byte read fails at once and leaves the message queued. The 8192-byte read then
  // completes at once, and its start is cancelled by hand because skip mode queues nothing.
  EXPECT_FALSE(Post(4096));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(NextSize(s_.server), 5000u);
  EXPECT_TRUE(Post(8192));
  CancelThreadpoolIo(io_);

  // Pending first, then a message that does not fit: completes with ERROR_INSUFFICIENT_BUFFER and
  // stays queued.
  EXPECT_FALSE(Post(4096));
  ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  ASSERT_TRUE(s_.Write(Pattern(70000, 2)));
  ASSERT_TRUE(rec_.WaitFor(1));
  // The callback carries the error as its result.
  EXPECT_EQ(rec_.completions[0].result, (ULONG)ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(NextSize(s_.server), 70000u);
}

TEST_F(OverlappedRead, CancelCompletesWithAborted) {
  EXPECT_FALSE(Post(4096));
  ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  ASSERT_TRUE(CancelIoEx(s_.server, nullptr));
  ASSERT_TRUE(rec_.WaitFor(1));
  EXPECT_EQ(rec_.completions[0].result, (ULONG)ERROR_OPERATION_ABORTED);
  DWORD n = 0;
  // Even with bWait TRUE the call returns at once, because the read has already ended.
  EXPECT_FALSE(GetOverlappedResult(s_.server, &ov_, &n, TRUE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
  // Nothing is left to cancel, so CancelIoEx reports ERROR_NOT_FOUND.
  EXPECT_FALSE(CancelIoEx(s_.server, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
  // A message written after the cancel is still there for the next read.
  ASSERT_TRUE(s_.Write(Pattern(10, 1)));
  EXPECT_EQ(NextSize(s_.server), 10u);
}

TEST_F(OverlappedRead, ClosingTheMailslotAbortsThePendingRead) {
  EXPECT_FALSE(Post(4096));
  ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
  ASSERT_TRUE(CloseHandle(s_.server));
  // The handle is marked closed so that Slot's destructor does not close it again. Clearing io_
  // below makes TearDown skip the cancel and the close it would otherwise do.
  s_.server = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(rec_.WaitFor(1));
  EXPECT_EQ(rec_.completions[0].result, (ULONG)ERROR_OPERATION_ABORTED);
  WaitForThreadpoolIoCallbacks(io_, FALSE);
  CloseThreadpoolIo(io_);
  io_ = nullptr;
}

}  // namespace
