// Mailslots: one reader (the server handle) and any number of writers (CreateFileW on
// \\.\mailslot\name), one write = one message. Overlapped reads complete through the thread
// pool (CreateThreadpoolIo); see platform/api/thread_pool.h.
#pragma once
#include "platform/api/errors.h"

#define MAILSLOT_NO_MESSAGE ((DWORD)-1)
#define MAILSLOT_WAIT_FOREVER ((DWORD)-1)

HANDLE WINAPI CreateMailslotW(LPCWSTR lpName, DWORD nMaxMessageSize, DWORD lReadTimeout,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// lpMessageCount: 0 when no message waits, else at least 1 (the exact queue length is not
// observable on Linux).
BOOL WINAPI GetMailslotInfo(HANDLE hMailslot, LPDWORD lpMaxMessageSize, LPDWORD lpNextSize,
                            LPDWORD lpMessageCount, LPDWORD lpReadTimeout);
BOOL WINAPI SetMailslotInfo(HANDLE hMailslot, DWORD lReadTimeout);

#ifdef UNICODE
#define CreateMailslot CreateMailslotW
#endif
