/*
 * Tests the platform's process list and session queries. QueryProcessList asks
 * NtQuerySystemInformation for the extended process list, first for its size and then into a
 * growing buffer. The tests walk the returned chain entry by entry through NextEntryOffset and
 * check that each entry and its thread records stay inside their bounds. They look for the entry
 * with id 4 and the test's own entry, compare the id 4 entry's CreateTime with what a child in
 * "boottime" mode prints, and check that the only active session is the test's own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "child.h"
#include "platform/win32.h"

namespace {

// Every query in this file uses this one information class; each entry it returns is read as a
// SYSTEM_PROCESS_INFORMATION followed by SYSTEM_EXTENDED_THREAD_INFORMATION records.
constexpr auto kExtendedProcessList = (SYSTEM_INFORMATION_CLASS)57;

// A first call with no buffer must fail with the needed size. Each retry then allocates that size
// plus 16 KiB, for at most 20 attempts. Example: told 50000, the buffer is 66384; if that call
// reports 70000, the next buffer is 86384; a report not above 50000 doubles needed to 100000.
std::vector<char> QueryProcessList() {
  ULONG needed = 0;
  EXPECT_EQ(NtQuerySystemInformation(kExtendedProcessList, nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_GT(needed, sizeof(SYSTEM_PROCESS_INFORMATION));
  // Processes that start between two calls (tests run side by side) can outgrow any margin,
  // so a caller asks again with the size it was told, as on Windows.
  std::vector<char> buf;
  NTSTATUS status = STATUS_INFO_LENGTH_MISMATCH;
  ULONG got = 0;
  for (int attempt = 0; attempt < 20 && status == STATUS_INFO_LENGTH_MISMATCH; ++attempt) {
    buf.resize(needed + 16384);
    got = 0;
    status = NtQuerySystemInformation(kExtendedProcessList, buf.data(), (ULONG)buf.size(), &got);
    // A reported size that does not grow the estimate would repeat the same failing size, so the
    // estimate is doubled instead.
    if (status == STATUS_INFO_LENGTH_MISMATCH) needed = got > needed ? got : needed * 2;
  }
  EXPECT_EQ(status, 0);
  // A zeroed entry has NextEntryOffset 0, so a walker reads this one entry and stops.
  if (status != 0) return std::vector<char>(sizeof(SYSTEM_PROCESS_INFORMATION), 0);  // an empty chain
  // Trimmed to the reported length, so a walker can take buf.size() as the end of the last entry.
  buf.resize(got);
  return buf;
}

TEST(ProcessList, ChainCoversBufferAndListsSystemAndSelf) {
  std::vector<char> buf = QueryProcessList();
  ASSERT_FALSE(buf.empty());
  size_t at = 0;
  const SYSTEM_PROCESS_INFORMATION *system = nullptr, *self = nullptr;
  int systems = 0;
  for (;;) {
    // Each entry's fixed part must lie inside the buffer before any of its fields is read.
    ASSERT_LE(at + sizeof(SYSTEM_PROCESS_INFORMATION), buf.size());
    auto* p = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buf.data() + at);
    // Thread records follow each process inside its entry.
    size_t end = p->NextEntryOffset ? at + p->NextEntryOffset : buf.size();
    // The fixed part plus NumberOfThreads thread records must end before the next entry, or before
    // the buffer's end for the last entry.
    ASSERT_LE(at + sizeof *p + p->NumberOfThreads * sizeof(SYSTEM_EXTENDED_THREAD_INFORMATION), end);
    // The entry with id 4 must appear exactly once; systems counts repeats.
    if ((uintptr_t)p->UniqueProcessId == 4) {
      system = p;
      ++systems;
    }
    if ((uintptr_t)p->UniqueProcessId == (uintptr_t)getpid()) self = p;
    if (!p->NextEntryOffset) break;
    at += p->NextEntryOffset;
  }
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(systems, 1);
  EXPECT_NE(system->CreateTime.QuadPart, 0);
  ASSERT_NE(self, nullptr);
  EXPECT_GE(self->NumberOfThreads, 1u);
  // The first thread record sits directly after the process's fixed part, so self + 1 points at
  // it.
  auto* thread = reinterpret_cast<const SYSTEM_EXTENDED_THREAD_INFORMATION*>(self + 1);
  EXPECT_EQ(thread->ThreadInfo.ClientId.UniqueProcess, self->UniqueProcessId);
  // Created after 2020-01-01 (FILETIME 132223104000000000).
  EXPECT_GT(self->CreateTime.QuadPart, 132223104000000000LL);
  ASSERT_GT(self->ImageName.Length, 0);
}

// A 100-byte buffer must fail with STATUS_INFO_LENGTH_MISMATCH and report a size above 100.
TEST(ProcessList, SmallBufferReportsNeededSize) {
  ULONG needed = 0;
  NtQuerySystemInformation(kExtendedProcessList, nullptr, 0, &needed);
  // The list may grow between calls; the exact size of a fresh query is what must hold.
  std::vector<char> buf(needed + 65536);
  ULONG exact = 0;
  ASSERT_EQ(NtQuerySystemInformation(kExtendedProcessList, buf.data(), (ULONG)buf.size(), &exact), 0);
  ULONG again = 0;
  EXPECT_EQ(NtQuerySystemInformation(kExtendedProcessList, buf.data(), 100, &again), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_GT(again, 100u);
}

// The bus key's look-up asks again with the size it was told plus 2 KiB: a hundred threads
// started in between must not make it fail (each adds a thread record to the list).
TEST(ProcessList, SizeToldLeavesRoomForThreadsStartedInBetween) {
  ULONG needed = 0;
  ASSERT_EQ(NtQuerySystemInformation(kExtendedProcessList, nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
  std::mutex lock;
  std::condition_variable done;
  bool release = false;
  std::vector<std::thread> threads;
  // Each thread blocks on the condition variable until release, so all 100 threads still exist
  // while the query runs.
  for (int i = 0; i < 100; ++i)
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> hold(lock);
      done.wait(hold, [&] { return release; });
    });
  // The buffer is sized from a count taken before the threads started, plus 2 KiB.
  std::vector<char> buf(needed + 2048);
  ULONG got = 0;
  const NTSTATUS status = NtQuerySystemInformation(kExtendedProcessList, buf.data(), (ULONG)buf.size(), &got);
  {
    // release is set under the lock so that no waiter misses it between checking the predicate and
    // sleeping.
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  done.notify_all();
  for (std::thread& t : threads) t.join();
  // On failure the message shows the size told beforehand and the size the query then reported.
  EXPECT_EQ(status, 0) << "told " << needed << ", needed " << got;
}

TEST(ProcessList, SystemCreateTimeIsTheSameInAnotherProcess) {
  std::vector<char> buf = QueryProcessList();
  long long mine = 0;
  // The walk needs no bounds check, because QueryProcessList returns at least one entry even when
  // the query fails.
  for (size_t at = 0;;) {
    auto* p = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buf.data() + at);
    if ((uintptr_t)p->UniqueProcessId == 4) mine = p->CreateTime.QuadPart;
    if (!p->NextEntryOffset) break;
    at += p->NextEntryOffset;
  }
  ASSERT_NE(mine, 0);
  busplat_test::Child c = busplat_test::StartChild("boottime", "");
  std::string line = c.ReadLine();
  // The child's exit code is checked before its line is compared, so a child that failed reports
  // that first.
  EXPECT_EQ(test_support::ExitCode(c.Wait(std::chrono::seconds(60))), 0);
  EXPECT_EQ(line, std::to_string(mine));
}

TEST(Sessions, OwnSessionIsTheActiveOne) {
  DWORD session = 12345;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  PWTS_SESSION_INFOW info = nullptr;
  DWORD count = 0;
  // Version 1 is the one accepted; version 2 is expected to fail.
  ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
  int active = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (info[i].State == WTSActive) {
      ++active;
      // Exactly one session may be active, and it must be the session of this process.
      EXPECT_EQ(info[i].SessionId, session);
      EXPECT_NE(info[i].pWinStationName, nullptr);
    }
  }
  EXPECT_EQ(active, 1);
  WTSFreeMemory(info);

  DWORD other = 0;
  // This process id is expected to name no process, so the call must fail.
  EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0, &other));
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &info, &count));
}

}  // namespace
