// Glue between handles that do overlapped I/O and the thread pool's I/O objects. A handle bound
// to a TP_IO (CreateThreadpoolIo) hands every completion of an overlapped operation to its sink;
// the pool turns it into a callback. Kept apart from both sides so neither knows the other.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/win32.h"

namespace platform::posix {

class IoCompletionSink {
 public:
  virtual ~IoCompletionSink() = default;
  // An overlapped operation of the bound handle finished with a Win32 error (0 = success).
  virtual void Post(OVERLAPPED* overlapped, DWORD error, ULONG_PTR bytes) = 0;
};

// Implemented by object kinds whose operations can complete later.
class OverlappedCapable {
 public:
  virtual ~OverlappedCapable() = default;
  // ERROR_INVALID_PARAMETER when the handle is bound already (as with a completion port).
  virtual DWORD BindCompletion(std::shared_ptr<IoCompletionSink> sink) = 0;
  virtual void SetCompletionModes(UCHAR flags) = 0;
  // Ends matching pending operations with ERROR_OPERATION_ABORTED (null: all); the count ended.
  virtual size_t CancelPending(const OVERLAPPED* overlapped) = 0;
};

// A handle whose descriptor the pool's threads wait on themselves, as they wait on a completion
// port on Windows: the thread that sees the descriptor become readable runs OnReady, and the
// first completion posted from there runs on that same thread, with no hand-off.
class ReadyTarget {
 public:
  virtual ~ReadyTarget() = default;
  virtual void OnReady() = 0;
};

// Edge-triggered: OnReady runs once per arrival, so it must drain what it can use. Returns a
// token for UnwatchReadable, 0 on failure.
uint64_t WatchReadable(int fd, std::weak_ptr<ReadyTarget> target);
void UnwatchReadable(int fd, uint64_t token);
// True on a pool thread between its OnReady call and the end of the completion it runs from
// there: what OnReady learnt about its descriptor still holds for that completion's own work.
bool InReadyDispatch();

// The default pool's growth policy, for tests and diagnostics that need its bounds: up to
// baseWorkers workers start at once while work waits; beyond that one more only while work
// waits and no callback finished for injectionMs, up to maxWorkers. A worker in a callback that
// called CallbackMayRunLong does not count against the base. At most maxPollers threads wait on
// watched descriptors or run the completions they took, beside the workers. Idle threads leave
// after idleMs.
struct ThreadPoolPolicy {
  size_t baseWorkers;
  size_t maxWorkers;
  size_t maxPollers;
  uint32_t injectionMs;
  uint32_t idleMs;
};
ThreadPoolPolicy DefaultThreadPoolPolicy();
struct ThreadPoolCounts {
  size_t workers;
  size_t pollers;
};
ThreadPoolCounts DefaultThreadPoolCounts();

// OVERLAPPED.Internal holds an NTSTATUS, as on Windows.
NTSTATUS OverlappedStatusFromWin32(DWORD error);
DWORD Win32FromOverlappedStatus(NTSTATUS status);
// Records the outcome in the OVERLAPPED so that GetOverlappedResult and HasOverlappedIoCompleted
// see it; the status is stored last, with release ordering.
void CompleteOverlapped(OVERLAPPED* overlapped, DWORD error, ULONG_PTR bytes);
void MarkOverlappedPending(OVERLAPPED* overlapped);

}  // namespace platform::posix
