// A process's queue of mailslot writes that found their reader's socket full.
//
// The kernel queues only a few datagrams per socket, where a Windows mailslot queues as many
// messages as memory allows and a write never waits for its reader. A write that finds the
// reader's socket full therefore leaves its datagram here, and one thread of this process hands
// such datagrams on as the reader takes them, in the order they were written. No writer waits,
// so many writers to one busy reader neither tie up their threads nor race each other for its
// few free places.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

namespace platform::posix {

// Charged per queued message besides its bytes.
inline constexpr size_t kOutboxMessageOverhead = 256;
// What one reader may have waiting here, and all readers together.
inline constexpr size_t kOutboxBytesPerReader = size_t{16} << 20;
inline constexpr size_t kOutboxBytesMax = size_t{64} << 20;
// A reader that took nothing of what waits for it for this long is stuck: further writes to it
// fail at once (ERROR_SEM_TIMEOUT) until it takes messages again. Long enough that a reader
// which only falls behind on a loaded machine is not taken for one: the write that then fails
// is a message lost.
inline constexpr uint64_t kOutboxStuckAfterMs = 10000;
// At exit the process waits for what it still holds while its readers take messages, until
// they have been stuck (as above) and this long at most.
inline constexpr uint64_t kOutboxExitFlushMs = 30000;

// One non-blocking datagram to a connected socket, with passFd (or -1) sent along: sendmsg's
// result, errno set on failure.
ssize_t SendDatagram(int socket, const void *data, size_t size, int passFd);

// Whether anything waits at all: a cheap check before every direct send.
bool OutboxBusy();

// When messages for the reader at addr wait already, queues this one behind them and returns
// true with the write's outcome in *result (0 or the error); false when none wait.
// passFd (or -1) is a descriptor sent along; the outbox keeps a duplicate of it. weight is what
// the message costs in memory (for a passed memory file, its length).
bool OutboxAppendIfWaiting(const sockaddr_un &addr, socklen_t len, const void *data, size_t size, int passFd,
                           size_t weight, DWORD *result);

// Queues a message whose direct send found the reader's socket full: 0 or the error.
DWORD OutboxAppend(const sockaddr_un &addr, socklen_t len, const void *data, size_t size, int passFd,
                   size_t weight);

// Waits for the outbox to empty (at exit) while its readers take messages, up to timeoutMs.
// True when it did.
bool OutboxFlush(uint64_t timeoutMs);

// For tests and diagnostics: messages waiting now, and those given up because their reader
// went away or refused them.
size_t OutboxWaiting();
uint64_t OutboxDropped();

}  // namespace platform::posix
