// The server end of a mailslot for overlapped reads through the thread pool.
#pragma once
#include "platform/win32.h"

namespace platform {

// CreateMailslotW's arguments and result. On Windows, and on Linux, CreateMailslotW itself; under
// Wine a mailslot made the way Windows makes it (see platform/windows/mailslot.cpp).
#ifdef _WIN32
HANDLE CreateOverlappedMailslot(LPCWSTR name, DWORD maximumMessageSize, DWORD readTimeout,
                                LPSECURITY_ATTRIBUTES security);
#else
inline HANDLE CreateOverlappedMailslot(LPCWSTR name, DWORD maximumMessageSize, DWORD readTimeout,
                                       LPSECURITY_ATTRIBUTES security) {
  return CreateMailslotW(name, maximumMessageSize, readTimeout, security);
}
#endif

}  // namespace platform
