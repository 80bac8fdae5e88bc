// The process list of /proc in the kernel's SYSTEM_PROCESS_INFORMATION form, and login
// sessions standing in for terminal-services sessions.
#include "platform/api/native.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Classes 5 and 57 give the same records; 57 only widens each thread slot.
constexpr ULONG kSystemProcessInformation = 5;
constexpr ULONG kSystemExtendedProcessInformation = 57;
constexpr uint64_t kUnixEpochAsFiletime = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601
// Pid of the synthetic System entry; a /proc process with this id is dropped from the snapshot.
constexpr DWORD kSystemPid = 4;
constexpr size_t kListGrowthRoom = size_t{256} << 10;

// Reads a whole file into out; false only when it cannot be opened. The loop reads to end of file
// because /proc files report no size.
bool ReadSmallFile(const char *path, std::string &out) {
  FILE *f = std::fopen(path, "re");
  if (!f) return false;
  char buf[4096];
  out.clear();
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

// Boot time as a FILETIME value from the btime seconds in /proc/stat, or 0 when missing; btime 1
// gives kUnixEpochAsFiletime + 10000000.
uint64_t BootTimeFiletime() {
  std::string stat;
  if (!ReadSmallFile("/proc/stat", stat)) return 0;
  size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return 0;
  uint64_t secs = std::strtoull(stat.c_str() + at + 7, nullptr, 10);
  return kUnixEpochAsFiletime + secs * 10000000ull;
}

// The system process stands for the running kernel: its creation time must be one value for
// every process until the next boot, also across clock steps, which move /proc/stat's btime.
// The kernel's boot id is fixed for exactly that span, so the value is derived from it.
uint64_t SystemProcessCreateTime() {
  static const uint64_t value = [] {
    std::string id;
    // Computed once; an unreadable or empty boot_id falls back to the btime-based boot time.
    if (!ReadSmallFile("/proc/sys/kernel/random/boot_id", id) || id.empty()) return BootTimeFiletime();
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : id) {
      if (c == '\n') break;
      h = (h ^ c) * 1099511628211ull;
    }
    h &= 0x7FFFFFFFFFFFFFFFull;  // a positive LARGE_INTEGER
    // Zero becomes 1, keeping the System entry's time distinct from the idle entry's 0.
    return h ? h : 1;
  }();
  return value;
}

// Session from /proc/<pid>/sessionid; when that cannot be read, *exists says whether the process
// is there at all and the session is 0.
DWORD SessionOf(const char *pidText, bool *exists) {
  char path[300];
  std::snprintf(path, sizeof path, "/proc/%s/sessionid", pidText);
  std::string s;
  if (!ReadSmallFile(path, s)) {
    std::snprintf(path, sizeof path, "/proc/%s", pidText);
    *exists = access(path, F_OK) == 0;
    return 0;
  }
  *exists = true;
  unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  return v >= 0xFFFFFFFFull ? 0 : static_cast<DWORD>(v);  // (unsigned)-1: no login session
}

// Times in 100 ns units, createTime an absolute FILETIME value, sizes in bytes.
struct ProcEntry {
  DWORD pid = 0;
  DWORD ppid = 0;
  DWORD session = 0;
  uint64_t createTime = 0;
  uint64_t userTime = 0;
  uint64_t kernelTime = 0;
  LONG priority = 8;
  SIZE_T virtualSize = 0;
  SIZE_T workingSet = 0;
  std::wstring name;
  std::vector<DWORD> threads;
};

// False only when stat cannot be read or lacks the parenthesised command, as when the process
// exits mid-scan.
bool ReadProc(const char *pidText, uint64_t bootFt, long ticks, long pageSize, ProcEntry &e) {
  char path[300];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pidText);
  std::string stat;
  if (!ReadSmallFile(path, stat)) return false;
  // The command may hold spaces and parentheses, so it spans the first '(' to the last ')'.
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  e.pid = static_cast<DWORD>(std::strtoul(pidText, nullptr, 10));
  std::string comm = stat.substr(open + 1, close - open - 1);
  e.name.assign(comm.begin(), comm.end());  // comm is short ASCII in practice; bytes map 1:1

  // Fields after the command, counted from 3 (state).
  std::vector<unsigned long long> f(3, 0);
  const char *p = stat.c_str() + close + 1;
  while (*p == ' ') ++p;
  // With three leading zeros and this placeholder for the state letter, f[i] is stat field i
  // counted from 1: 4 ppid, 14 utime, 15 stime, 19 nice, 22 starttime, 23 vsize, 24 rss.
  f.push_back(0);  // state is a letter
  while (*p && *p != ' ') ++p;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    char *end;
    f.push_back(std::strtoull(p, &end, 10));
    p = end;
    while (*p && *p != ' ') ++p;
  }
  auto field = [&](size_t i) -> unsigned long long { return i < f.size() ? f[i] : 0; };
  e.ppid = static_cast<DWORD>(field(4));
  // Ticks to 100 ns units: 250 ticks at 100 per second give 25000000, that is 2.5 s.
  e.userTime = field(14) * 10000000ull / ticks;
  e.kernelTime = field(15) * 10000000ull / ticks;
  // starttime counts ticks since boot; with btime missing, bootFt is 0 and only that span remains.
  e.createTime = bootFt + field(22) * 10000000ull / ticks;
  e.virtualSize = static_cast<SIZE_T>(field(23));
  e.workingSet = static_cast<SIZE_T>(field(24) * pageSize);
  // A negative nice such as -5 came through strtoull as its unsigned wrap, and the signed cast
  // restores it.
  long nice = static_cast<long>(static_cast<long long>(field(19)));
  e.priority = nice < 0 ? 13 : 8;
  bool exists;
  e.session = SessionOf(pidText, &exists);

  std::snprintf(path, sizeof path, "/proc/%s/task", pidText);
  if (DIR *d = opendir(path)) {
    while (dirent *t = readdir(d)) {
      if (t->d_name[0] >= '0' && t->d_name[0] <= '9')
        e.threads.push_back(static_cast<DWORD>(std::strtoul(t->d_name, nullptr, 10)));
    }
    closedir(d);
  }
  return true;
}

// The idle entry (pid 0, thread 0) and System come first, then each numeric /proc folder that
// ReadProc can still read.
std::vector<ProcEntry> Snapshot() {
  std::vector<ProcEntry> list;
  long ticks = sysconf(_SC_CLK_TCK);
  // Keeps the tick divisions in ReadProc from dividing by zero or a negative rate.
  if (ticks <= 0) ticks = 100;
  long pageSize = sysconf(_SC_PAGESIZE);
  uint64_t bootFt = BootTimeFiletime();

  ProcEntry idle;
  idle.pid = 0;
  idle.priority = 0;
  idle.threads.push_back(0);
  list.push_back(idle);
  ProcEntry system;
  system.pid = kSystemPid;
  system.createTime = SystemProcessCreateTime();
  system.name = L"System";
  list.push_back(system);

  if (DIR *d = opendir("/proc")) {
    while (dirent *ent = readdir(d)) {
      const char *n = ent->d_name;
      if (*n < '0' || *n > '9') continue;
      ProcEntry e;
      // A Linux task that happens to have id 4 must not shadow the system process.
      if (ReadProc(n, bootFt, ticks, pageSize, e) && e.pid != kSystemPid && e.pid != 0)
        list.push_back(std::move(e));
    }
    closedir(d);
  }
  return list;
}

// Rounds up to a multiple of 8: 506 gives 512.
size_t Align8(size_t v) { return (v + 7) & ~size_t(7); }

}  // namespace

// A null or short buffer gets only a suggested length; otherwise the buffer is zeroed and filled
// in one pass with a chain of records, each followed by its thread slots and its name.
NTSTATUS NTAPI NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass,
                                        PVOID SystemInformation, ULONG SystemInformationLength,
                                        PULONG ReturnLength) {
  const ULONG cls = static_cast<ULONG>(SystemInformationClass);
  if (cls != kSystemProcessInformation && cls != kSystemExtendedProcessInformation)
    return STATUS_INVALID_INFO_CLASS;
  // Only the basic thread fields are written into each slot; the rest stays zero.
  const size_t threadSize = cls == kSystemExtendedProcessInformation
                                ? sizeof(SYSTEM_EXTENDED_THREAD_INFORMATION)
                                : sizeof(SYSTEM_THREAD_INFORMATION);
  std::vector<ProcEntry> list;
  try {
    list = Snapshot();
  } catch (const std::bad_alloc &) {
    return STATUS_NO_MEMORY;
  }

  size_t total = 0;
  std::vector<size_t> sizes;
  sizes.reserve(list.size());
  for (const ProcEntry &e : list) {
    // Header, thread slots, name and terminating zero, padded so the next header stays 8-aligned:
    // 3 class-5 threads and "bash" take 256 + 240 + 5 × sizeof(WCHAR), rounded up.
    size_t s = Align8(sizeof(SYSTEM_PROCESS_INFORMATION) + e.threads.size() * threadSize +
                      (e.name.size() + 1) * sizeof(WCHAR));
    sizes.push_back(s);
    total += s;
  }
  // Lengths are ULONG, so a larger list can be neither reported nor filled.
  if (total > 0xFFFFFFFFu) return STATUS_NO_MEMORY;
  if (!SystemInformation || SystemInformationLength < total) {
    // Callers ask again with the size told plus a little (the bus key's look-up: 2 KiB, ten
    // times at most). On a busy Linux machine threads come and go by the hundred between two
    // calls, far more than that margin, and a look-up that gives up makes a wrong bus key: the
    // size told leaves room for the list to grow.
    const size_t told = total + std::max(total / 2, kListGrowthRoom);
    if (ReturnLength) *ReturnLength = static_cast<ULONG>(std::min<size_t>(told, 0xFFFFFFFFu));
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  if (ReturnLength) *ReturnLength = static_cast<ULONG>(total);

  auto *base = static_cast<unsigned char *>(SystemInformation);
  // Zeroing supplies every unset field, each name's terminating zero and an empty ImageName for
  // the unnamed idle entry.
  std::memset(base, 0, total);
  size_t at = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const ProcEntry &e = list[i];
    auto *spi = reinterpret_cast<SYSTEM_PROCESS_INFORMATION *>(base + at);
    // The last record's 0 ends the chain.
    spi->NextEntryOffset = i + 1 < list.size() ? static_cast<ULONG>(sizes[i]) : 0;
    spi->NumberOfThreads = static_cast<ULONG>(e.threads.size());
    spi->CreateTime.QuadPart = static_cast<LONGLONG>(e.createTime);
    spi->UserTime.QuadPart = static_cast<LONGLONG>(e.userTime);
    spi->KernelTime.QuadPart = static_cast<LONGLONG>(e.kernelTime);
    spi->BasePriority = e.priority;
    spi->UniqueProcessId = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(e.pid));
    spi->InheritedFromUniqueProcessId = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(e.ppid));
    spi->SessionId = e.session;
    spi->VirtualMemoryCounters.VirtualSize = e.virtualSize;
    spi->VirtualMemoryCounters.PeakVirtualSize = e.virtualSize;
    spi->VirtualMemoryCounters.WorkingSetSize = e.workingSet;
    spi->VirtualMemoryCounters.PeakWorkingSetSize = e.workingSet;

    unsigned char *t = base + at + sizeof(SYSTEM_PROCESS_INFORMATION);
    for (DWORD tid : e.threads) {
      auto *ti = reinterpret_cast<SYSTEM_THREAD_INFORMATION *>(t);
      ti->ClientId.UniqueProcess = spi->UniqueProcessId;
      ti->ClientId.UniqueThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(tid));
      ti->Priority = e.priority;
      ti->BasePriority = e.priority;
      t += threadSize;
    }
    auto *name = reinterpret_cast<WCHAR *>(t);
    if (!e.name.empty()) {
      // Buffer points inside the caller's buffer, just after the thread slots; MaximumLength
      // counts the terminating zero.
      std::memcpy(name, e.name.data(), e.name.size() * sizeof(WCHAR));
      spi->ImageName.Length = static_cast<USHORT>(e.name.size() * sizeof(WCHAR));
      spi->ImageName.MaximumLength = static_cast<USHORT>(spi->ImageName.Length + sizeof(WCHAR));
      spi->ImageName.Buffer = name;
    }
    at += sizes[i];
  }
  return STATUS_SUCCESS;
}

// Pids 0 and 4 are the synthetic entries, always session 0; any other pid missing from /proc fails
// with ERROR_INVALID_PARAMETER.
BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD *pSessionId) {
  if (!pSessionId) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (dwProcessId == 0 || dwProcessId == kSystemPid) {
    *pSessionId = 0;
    return TRUE;
  }
  char pidText[16];
  std::snprintf(pidText, sizeof pidText, "%u", dwProcessId);
  bool exists = false;
  DWORD session = SessionOf(pidText, &exists);
  if (!exists) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pSessionId = session;
  return TRUE;
}

// One malloc block holds the entries and both names, so WTSFreeMemory frees it with one call. With
// the caller in session 0 there is one active console session 0; otherwise a disconnected services
// session 0 and the caller's session as the console.
BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                  PWTS_SESSION_INFOW *ppSessionInfo, DWORD *pCount) {
  if (!ppSessionInfo || !pCount || Reserved != 0 || Version != 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *ppSessionInfo = nullptr;
  *pCount = 0;
  if (hServer != WTS_CURRENT_SERVER_HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD own = 0;
  // A failed lookup leaves own at 0, the single-session case.
  ProcessIdToSessionId(static_cast<DWORD>(getpid()), &own);

  // Like Windows: session 0 holds the services; the login session is the active console.
  static const wchar_t kServices[] = L"Services";
  static const wchar_t kConsole[] = L"Console";
  const DWORD count = own == 0 ? 1 : 2;
  const size_t header = sizeof(WTS_SESSION_INFOW) * count;
  const size_t bytes = header + sizeof kServices + sizeof kConsole;
  auto *block = static_cast<unsigned char *>(std::malloc(bytes));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto *services = reinterpret_cast<wchar_t *>(block + header);
  auto *console = reinterpret_cast<wchar_t *>(block + header + sizeof kServices);
  std::memcpy(services, kServices, sizeof kServices);
  std::memcpy(console, kConsole, sizeof kConsole);
  auto *info = reinterpret_cast<WTS_SESSION_INFOW *>(block);
  if (own == 0) {
    info[0] = {0, console, WTSActive};
  } else {
    info[0] = {0, services, WTSDisconnected};
    info[1] = {own, console, WTSActive};
  }
  *ppSessionInfo = info;
  *pCount = count;
  return TRUE;
}

VOID WINAPI WTSFreeMemory(PVOID pMemory) { std::free(pMemory); }

// Fix at compile time the offsets and sizes the buffer layout relies on.
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, CreateTime) == 32);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId) == 80);
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == 256);
static_assert(sizeof(SYSTEM_THREAD_INFORMATION) == 80);
static_assert(sizeof(SYSTEM_EXTENDED_THREAD_INFORMATION) == 136);
