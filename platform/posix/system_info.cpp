// Memory, disk, processor and kernel-version information.
#include <errno.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/posix/internal/object.h"
#include "platform/posix/internal/path.h"
#include "platform/text.h"

using namespace platform::posix;

namespace {

// /proc/meminfo values in bytes.
bool MemInfo(uint64_t* total, uint64_t* available, uint64_t* swapTotal, uint64_t* swapFree) {
  std::ifstream in("/proc/meminfo");
  if (!in) return false;
  std::string key;
  uint64_t value;
  std::string unit;
  bool haveAvail = false;
  *total = *available = *swapTotal = *swapFree = 0;
  uint64_t freeMem = 0;
  // Each line reads as key, number and the rest of the line; getline discards the rest (the unit),
  // so the next read starts on the next line, and the loop ends when extraction fails.
  while (in >> key >> value) {
    std::getline(in, unit);
    // Values are taken as kibibytes, so "MemTotal: 16384 kB" becomes 16777216 bytes.
    uint64_t bytes = value * 1024;
    if (key == "MemTotal:") *total = bytes;
    else if (key == "MemAvailable:") { *available = bytes; haveAvail = true; }
    else if (key == "MemFree:") freeMem = bytes;
    else if (key == "SwapTotal:") *swapTotal = bytes;
    else if (key == "SwapFree:") *swapFree = bytes;
  }
  // Without a MemAvailable line, MemFree stands in for available memory.
  if (!haveAvail) *available = freeMem;
  // With no MemTotal, this counts as failure and the caller falls back to sysinfo.
  return *total != 0;
}

}  // namespace

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX m) {
  if (!m || m->dwLength != sizeof(MEMORYSTATUSEX)) return Fail(ERROR_INVALID_PARAMETER);
  uint64_t total, avail, swapTotal, swapFree;
  // sysinfo counts in units of mem_unit bytes and has no available figure, so freeram stands in
  // for it.
  if (!MemInfo(&total, &avail, &swapTotal, &swapFree)) {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return FailErrno();
    total = uint64_t(si.totalram) * si.mem_unit;
    avail = uint64_t(si.freeram) * si.mem_unit;
    swapTotal = uint64_t(si.totalswap) * si.mem_unit;
    swapFree = uint64_t(si.freeswap) * si.mem_unit;
  }
  // Used share in percent, rounded down: total 8 GiB and available 2 GiB give 6*100/8 = 75; a zero
  // total gives 0 instead of dividing by zero.
  m->dwMemoryLoad = total ? static_cast<DWORD>((total - avail) * 100 / total) : 0;
  m->ullTotalPhys = total;
  m->ullAvailPhys = avail;
  // Windows' page file figures are the commit limit: memory plus swap.
  m->ullTotalPageFile = total + swapTotal;
  m->ullAvailPageFile = avail + swapFree;
  // The virtual figures are fixed constants, not measured.
  m->ullTotalVirtual = 0x00007FFFFFFE0000ull;
  m->ullAvailVirtual = 0x00007FFFFFFE0000ull;
  m->ullAvailExtendedVirtual = 0;
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total, PULARGE_INTEGER totalFree) {
  std::string path(".");
  // A null or empty dir means the current directory.
  if (dir && *dir) path = ToNativePath(dir);
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    return FailErrno();
  }
  // Block counts are in f_frsize units, or f_bsize when that is zero: 1000 blocks of 4096 bytes
  // give 4096000.
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  // Every output pointer is optional; f_bavail leaves out reserved blocks, so freeToCaller can be
  // below totalFree.
  if (freeToCaller) freeToCaller->QuadPart = uint64_t(st.f_bavail) * unit;
  if (total) total->QuadPart = uint64_t(st.f_blocks) * unit;
  if (totalFree) totalFree->QuadPart = uint64_t(st.f_bfree) * unit;
  return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO si) {
  // Fields not set below stay zero.
  std::memset(si, 0, sizeof *si);
#if defined(__x86_64__)
  si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  si->dwProcessorType = 8664;  // PROCESSOR_AMD_X8664
#elif defined(__aarch64__)
  si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
  si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
  si->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
  si->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  si->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x00007FFFFFFEFFFFull);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // If the processor count cannot be read, 1 is used.
  si->dwNumberOfProcessors = n > 0 ? static_cast<DWORD>(n) : 1;
  // The low N bits are set, so 4 processors give 0xF; at 64 or more, all bits are set, since a
  // shift by the full width is undefined.
  si->dwActiveProcessorMask = si->dwNumberOfProcessors >= 64 ? ~DWORD_PTR(0) : (DWORD_PTR(1) << si->dwNumberOfProcessors) - 1;
  si->dwAllocationGranularity = 65536;
  int info[4];
  __cpuid(info, 1);
  DWORD eax = static_cast<DWORD>(info[0]);
  // With eax 0x000906EA, family is 6, model is 0xE plus 0x9<<4 = 0x9E, stepping is 0xA, and the
  // revision is 0x9E0A.
  DWORD family = (eax >> 8) & 0xF, model = (eax >> 4) & 0xF;
  if (family == 0xF) family += (eax >> 20) & 0xFF;
  if (family >= 6) model += ((eax >> 16) & 0xF) << 4;
  si->wProcessorLevel = static_cast<WORD>(family);
  si->wProcessorRevision = static_cast<WORD>((model << 8) | (eax & 0xF));
}

void GetNativeSystemInfo(LPSYSTEM_INFO si) { GetSystemInfo(si); }

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  char host[256] = {};
  // One byte is held back, so the zeroed array stays NUL-terminated even if the name is cut.
  if (gethostname(host, sizeof host - 1) != 0) return FailErrno();
  std::string h = host;
  // Only the part before the first dot is kept, with ASCII letters uppercased: "node1.lan" gives
  // "NODE1".
  size_t dot = h.find('.');
  if (dot != std::string::npos) h.resize(dot);
  std::wstring w = platform::ToWide(h);
  for (auto& c : w) c = static_cast<wchar_t>((c >= L'a' && c <= L'z') ? c - L'a' + L'A' : c);
  // *size is capacity in characters including the terminator: "NODE1" needs 6, so 5 fails and
  // reports 6; on success it returns the length without the terminator.
  if (!buffer || *size <= w.size()) {
    *size = static_cast<DWORD>(w.size() + 1);
    return Fail(ERROR_BUFFER_OVERFLOW);
  }
  std::copy(w.begin(), w.end(), buffer);
  buffer[w.size()] = 0;
  *size = static_cast<DWORD>(w.size());
  return TRUE;
}

NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW info) {
  if (!info) return STATUS_INVALID_PARAMETER;
  DWORD size = info->dwOSVersionInfoSize;
  // Only the listed sizes are accepted; ex marks the extended ones.
  bool ex = size == sizeof(OSVERSIONINFOEXW) || size == 284;
  if (!ex && size != sizeof(OSVERSIONINFOW) && size != 276) return STATUS_INVALID_PARAMETER;
  struct utsname u;
  unsigned major = 0, minor = 0, build = 0;
  // "6.1.0-13" gives 6, 1, 0; unparsed fields, or a failed uname, leave zeros.
  if (uname(&u) == 0) std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  // Extended fields are written only when the size equals sizeof(OSVERSIONINFOEXW) exactly.
  if (ex && size == sizeof(OSVERSIONINFOEXW)) {
    auto* e = reinterpret_cast<OSVERSIONINFOEXW*>(info);
    e->wServicePackMajor = e->wServicePackMinor = e->wSuiteMask = 0;
    e->wProductType = VER_NT_WORKSTATION;
    e->wReserved = 0;
  }
  return STATUS_SUCCESS;
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  // Since info is non-null here, failure means a rejected size, reported as
  // ERROR_INSUFFICIENT_BUFFER.
  if (RtlGetVersion(info) != STATUS_SUCCESS) return Fail(ERROR_INSUFFICIENT_BUFFER);
  return TRUE;
}
