// Mailslots: one reader (the server handle) and any number of writers (CreateFileW on
// \\.\mailslot\name), one write = one message. Overlapped reads complete through the thread
// pool (CreateThreadpoolIo); see platform/api/thread_pool.h.
#pragma once
#include "platform/api/errors.h"

#define MAILSLOT_NO_MESSAGE ((DWORD)-1)
#define MAILSLOT_WAIT_FOREVER ((DWORD)-1)

HANDLE WINAPI CreateMailslotW(LPCWSTR lpName, DWORD nMaxMessageSize, DWORD lReadTimeout,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// lpMessageCount: the messages the reader has taken in (more may still wait in its connections
// while the reader holds its maximum).
BOOL WINAPI GetMailslotInfo(HANDLE hMailslot, LPDWORD lpMaxMessageSize, LPDWORD lpNextSize,
                            LPDWORD lpMessageCount, LPDWORD lpReadTimeout);
BOOL WINAPI SetMailslotInfo(HANDLE hMailslot, DWORD lReadTimeout);
// Linux only: what the mailslot dropped unread since its creation: the connections of writers that
// may not write to it, and the records that were no well-formed message (too large, a bad memory
// file).
BOOL WINAPI GetMailslotDiscards(HANDLE hMailslot, PULONGLONG lpRefused, PULONGLONG lpMalformed);

#ifdef UNICODE
#define CreateMailslot CreateMailslotW
#endif
