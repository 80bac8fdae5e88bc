// Local, global and heap blocks: one allocator with a size header, so HeapSize works and every
// free function can check what it is given.
#include <cstdlib>
#include <cstring>

#include "platform/posix/internal/object.h"

using namespace platform::posix;

namespace {

// Two 8-byte fields aligned to 16 make the header exactly 16 bytes, so the caller's pointer (h +
// 1) sits 16 bytes past what malloc returned and keeps any 16-byte alignment malloc gave.
constexpr uint64_t kMagic = 0x4F53545249484541ull;  // marks a live block
struct alignas(16) Header {
  uint64_t magic;
  uint64_t size;
};

// The 2^48 cap keeps sizeof(Header) + bytes from wrapping: with bytes = SIZE_MAX the sum would
// come to 15 and yield a tiny block. A zero-byte request still gets a header and a distinct,
// non-null pointer.
void* Allocate(SIZE_T bytes, bool zero) {
  if (bytes > (SIZE_T(1) << 48)) return nullptr;
  Header* h = static_cast<Header*>(zero ? calloc(1, sizeof(Header) + bytes) : malloc(sizeof(Header) + bytes));
  if (!h) return nullptr;
  h->magic = kMagic;
  h->size = bytes;
  return h + 1;
}

// Reads the 16 bytes just before p and accepts them only if they carry kMagic; every free, size
// and realloc path goes through here to tell its own blocks from anything else.
Header* HeaderOf(LPCVOID p) {
  if (!p) return nullptr;
  Header* h = const_cast<Header*>(static_cast<const Header*>(p)) - 1;
  return h->magic == kMagic ? h : nullptr;
}

bool Release(LPVOID p) {
  Header* h = HeaderOf(p);
  if (!h) return false;
  // The mark is cleared before free, so the freed header no longer carries kMagic.
  h->magic = 0;
  free(h);
  return true;
}

// realloc moves the header along with the data, so only the size needs rewriting; if realloc
// fails, the old block and its header stay as they were.
void* Reallocate(LPVOID p, SIZE_T bytes, bool zero) {
  Header* h = HeaderOf(p);
  if (!h || bytes > (SIZE_T(1) << 48)) return nullptr;
  SIZE_T old = h->size;
  Header* n = static_cast<Header*>(realloc(h, sizeof(Header) + bytes));
  if (!n) return nullptr;
  n->size = bytes;
  // Only the grown tail is zeroed: going from 10 to 16 bytes clears offsets 10 to 15 and leaves
  // the first 10 as they were.
  if (zero && bytes > old) std::memset(reinterpret_cast<char*>(n + 1) + old, 0, bytes - old);
  return n + 1;
}

char g_processHeap;

}  // namespace

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  void* p = Allocate(uBytes, (uFlags & LMEM_ZEROINIT) != 0);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalReAlloc(HLOCAL hMem, SIZE_T uBytes, UINT uFlags) {
  void* p = Reallocate(hMem, uBytes, (uFlags & LMEM_ZEROINIT) != 0);
  // Reallocate returns null for both a foreign pointer and a failed realloc, so the header is
  // checked again here to choose which error to report.
  if (!p) SetLastError(HeaderOf(hMem) ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_HANDLE);
  return p;
}

// Follows the Windows convention: null on success, and the same handle returned unchanged when it
// is not a block of this allocator.
HLOCAL LocalFree(HLOCAL hMem) {
  if (!hMem) return nullptr;
  if (!Release(hMem)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return hMem;
  }
  return nullptr;
}

SIZE_T LocalSize(HLOCAL hMem) {
  Header* h = HeaderOf(hMem);
  return h ? h->size : 0;
}

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) { return LocalAlloc(uFlags, dwBytes); }
// Blocks never move while allocated, so locking simply hands back the block's own address once it
// is confirmed to be a live block.
LPVOID GlobalLock(HGLOBAL hMem) {
  if (!HeaderOf(hMem)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return hMem;
}
BOOL GlobalUnlock(HGLOBAL hMem) {
  // Nothing is locked for real: report the count as zero, as Windows does for the last unlock.
  SetLastError(HeaderOf(hMem) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
  return FALSE;
}
HGLOBAL GlobalFree(HGLOBAL hMem) { return LocalFree(hMem); }
SIZE_T GlobalSize(HGLOBAL hMem) { return LocalSize(hMem); }

// The address of this byte is the heap handle; the heap functions only test it for null, so every
// heap shares the one allocator.
HANDLE GetProcessHeap(void) { return &g_processHeap; }

LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (!hHeap) return nullptr;
  void* p = Allocate(dwBytes, (dwFlags & HEAP_ZERO_MEMORY) != 0);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
  if (!hHeap || !HeaderOf(lpMem)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // In place, only a shrink or a same-size call succeeds, and it just records the new size: 100 to
  // 60 bytes returns the same pointer and HeapSize then reports 60, while 100 to 120 fails.
  if (dwFlags & HEAP_REALLOC_IN_PLACE_ONLY) {
    Header* h = HeaderOf(lpMem);
    if (dwBytes > h->size) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    h->size = dwBytes;
    return lpMem;
  }
  void* p = Reallocate(lpMem, dwBytes, (dwFlags & HEAP_ZERO_MEMORY) != 0);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

BOOL HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
  if (!lpMem) return TRUE;
  if (!hHeap || !Release(lpMem)) return Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}

// On failure it returns (SIZE_T)-1, the failure value HeapSize uses, because 0 is a valid size for
// a zero-byte block.
SIZE_T HeapSize(HANDLE hHeap, DWORD, LPCVOID lpMem) {
  Header* h = HeaderOf(lpMem);
  if (!hHeap || !h) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<SIZE_T>(-1);
  }
  return h->size;
}
