/*
 * Implements VirtualAlloc and VirtualFree over anonymous mmap. It accepts only fresh read-write
 * commits at an address the system picks, and release of whole regions. Each region's start and
 * rounded length go into a map under regionLock, because munmap needs the length, so VirtualFree
 * must pass exactly the start that VirtualAlloc returned. Regions of 2 MiB or more start on a 2
 * MiB boundary and are advised for huge pages.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/win32.h"

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t PageSize() {
  static const size_t size = [] {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return size;
}

// munmap needs the length that MEM_RELEASE does not pass.
std::mutex regionLock;
std::unordered_map<uintptr_t, size_t>& Regions() {
  // Never destroyed, so calls made while static objects are torn down still find it.
  static auto* regions = new std::unordered_map<uintptr_t, size_t>();
  return *regions;
}

}  // namespace

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
  if (lpAddress != nullptr || dwSize == 0 || !(flAllocationType & MEM_COMMIT) || flProtect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t page = PageSize();
  // Keeps the rounding and the over-map below from wrapping.
  if (dwSize > SIZE_MAX - kHugePage) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Rounds up to whole pages, assuming a power-of-two page size: 5000 bytes with 4096-byte pages
  // become 8192.
  const size_t length = (dwSize + page - 1) & ~(page - 1);
  const bool huge = length >= kHugePage;
  // Over-map by one huge page and trim, so that a large region starts on a huge-page boundary.
  const size_t reserve = huge ? length + kHugePage - page : length;
  void* p = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  uintptr_t base = reinterpret_cast<uintptr_t>(p);
  uintptr_t start = base;
  if (huge) {
    // Trims the unaligned head and the unused tail, leaving exactly length bytes at start.
    start = (base + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    if (start > base) munmap(p, start - base);
    if (base + reserve > start + length) munmap(reinterpret_cast<void*>(start + length), base + reserve - start - length);
    // Advice only: without huge pages the region works with small pages.
    madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
  }
  std::lock_guard<std::mutex> lock(regionLock);
  Regions()[start] = length;
  return reinterpret_cast<LPVOID>(start);
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  if (lpAddress == nullptr || dwFreeType != MEM_RELEASE || dwSize != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(regionLock);
    // Only an exact start matches. The entry is erased before munmap, so a second free of the same
    // address fails.
    auto it = Regions().find(reinterpret_cast<uintptr_t>(lpAddress));
    if (it == Regions().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    length = it->second;
    Regions().erase(it);
  }
  munmap(lpAddress, length);
  return TRUE;
}
