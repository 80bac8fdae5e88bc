/*
 * Binds a handle to the Windows thread pool and keeps one read chain going on it. ReadBegin posts
 * a read into the slot's buffer; IoCompletion and ReadEnd, or ReadBegin's own loop for reads that
 * finish at once, hand each message to DeliverData and post the next read. A message reaches the
 * data callback inline, or as a heap copy on a work item that is counted in pendingWorkItems,
 * queuedWorkItems and pendingWorkBytes and holds a reference on the ObPoolIo. Errors go to the
 * error callback and, unless the handle is gone, restart the chain on a pool thread after a pause.
 * Close sets closing, takes the handle, cancels the reads and waits for callbacks, work items and
 * chains before it frees the buffers; ObPool counts the I/O objects and timers it starts.
 */
#include "bus/pool_io.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "bus/lock.h"
#include "bus/trace.h"

// ReadBegin reads this on every read it posts, so a change applies from the next read.
std::atomic<uint64_t> ObIoSizeCheckIntervalMs{ObIoSizeCheckMs};

namespace {

// Every read buffer is a multiple of this: ResizeIoBuffer rounds up to it, and GrowBuffer grows by
// at least one granule.
constexpr uint32_t kBufferGranule = 4096;
// Close stops cancelling after this long and goes on to close the handle.
constexpr uint64_t kCancelLimitMs = 10000;
// How long Close waits for pending work items and chains; past it, Close frees the buffers anyway.
constexpr uint64_t kWorkItemWaitMs = 60000;
constexpr DWORD kNoDataCallback = 127;  // ERROR_PROC_NOT_FOUND
// A work item is allocated as this header plus the message bytes, so bytes[1] adds nothing: a
// 100-byte message takes 112 bytes.
constexpr size_t kWorkItemHeader = offsetof(ObIoWorkItem, bytes);
static_assert(kWorkItemHeader == 12, "a work item is its message plus 12 bytes");

// A close function that leaves the handle open, for a binding that must let go of a handle its
// caller still owns.
BOOL KeepHandle(HANDLE) { return TRUE; }

// ReportError restarts the chain after any other outcome, such as ERROR_OUTOFMEMORY from a buffer
// that could not grow.
bool EndsReading(DWORD outcome) {
  // The handle is gone or was cancelled: nothing to start again.
  return outcome == ERROR_CANCELLED || outcome == ERROR_OPERATION_ABORTED || outcome == ERROR_INVALID_HANDLE ||
         outcome == ERROR_HANDLE_EOF;
}

// A read chain carried on by a pool thread: started again after an error, or finishing a read
// that completed while the binding opened.
struct ChainRequest {
  // From ScheduleChain until ChainCallback ends, the request holds a reference on owner and counts
  // in pendingChains.
  ObPoolIo* owner;
  ObIoSlot* slot;
  uint32_t completedBytes;  // 0: start the chain again after a pause
};

}  // namespace

// On failure the old buffer and size stay as they were. A buffer already at the rounded size is
// kept with its contents; any other size gets a fresh allocation whose contents are undefined.
DWORD ResizeIoBuffer(uint8_t** buffer, uint32_t* size, uint32_t newSize) {
  if (!buffer || !size) return ERROR_INVALID_PARAMETER;
  // Checked before rounding, since anything above 0xFFFFF000 would wrap past 32 bits when rounded
  // up.
  if (newSize > 0xFFFFFFFFu - (kBufferGranule - 1)) return ERROR_OUTOFMEMORY;
  // For example, 1 becomes 4096, 5000 becomes 8192, and 8192 stays 8192.
  newSize = (newSize + kBufferGranule - 1) / kBufferGranule * kBufferGranule;
  if (newSize == 0) {
    if (*buffer) HeapFree(GetProcessHeap(), 0, *buffer);
    *buffer = nullptr;
    *size = 0;
    return 0;
  }
  if (newSize == *size && *buffer) return 0;
  auto* fresh = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, newSize));
  if (!fresh) return ERROR_OUTOFMEMORY;
  // The old buffer is freed only after the new one exists, so a failed allocation leaves the slot
  // usable.
  if (*buffer) HeapFree(GetProcessHeap(), 0, *buffer);
  *buffer = fresh;
  *size = newSize;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ObPool

ObPool& ObPool::Default() {
  static ObPool instance;
  return instance;
}

ObPool::ObPool() { InitializeSRWLock(&lock); }

ObPool::~ObPool() = default;

int32_t ObPool::LiveObjects() const {
  ObSharedLock hold(lock);
  return liveObjects;
}

void ObPool::ReleaseObject() {
  ObExclusiveLock hold(lock);
  --liveObjects;
}

// On success the caller holds the object's one reference in *out. On failure *out stays nullptr
// and the handle is left open.
DWORD ObPool::StartIo(ObPoolIo** out, HANDLE handle, const ObPoolIoCallbacks& callbacks, void* context,
                      uint32_t ioFlags) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (!handle || handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_PARAMETER;

  // Opened without the pool's lock: the binding's first callbacks may already run, and they may
  // start a timer of this pool (a handler that sends a request with a reply deadline).
  DWORD error = 0;
  ObPoolIo* io = new (std::nothrow) ObPoolIo();
  if (!io) {
    error = ERROR_OUTOFMEMORY;
  } else {
    error = io->Open(handle, environment, callbacks, context, ioFlags);
    if (error) {
      // The caller keeps the handle and closes it once; the binding only lets go of it.
      io->Close(KeepHandle, false);
      // This is the only reference, so Release deletes the object; its destructor's Close finds no
      // handle left to close.
      io->Release();
    } else {
      ObExclusiveLock hold(lock);
      // Counted only on success. The owner undoes this with ReleaseObject.
      ++liveObjects;
      *out = io;
    }
  }
  if (error && TraceEnabled())
    Trace("Pool", 2, L"StartIo( Pool:0x%zx, Obj:0x%zx, IoFlags:0x%x, IoCount=%u ) = %s\n",
          reinterpret_cast<size_t>(environment), reinterpret_cast<size_t>(handle), ioFlags, 1u,
          FormatErrorText(error).c_str());
  return error;
}

DWORD ObPool::StartTimer(std::atomic<PTP_TIMER>& slot, PTP_TIMER_CALLBACK callback, void* context) {
  ObExclusiveLock hold(lock);
  PTP_TIMER timer = CreateThreadpoolTimer(callback, context, environment);
  DWORD error = timer ? 0 : GetLastError();
  if (timer && error == 0) {
    ++liveObjects;
    slot.store(timer);
    ObArmEverySecond(timer);
  } else if (!timer && error == 0) {
    error = ERROR_OUTOFMEMORY;
  }
  // The lock is dropped before tracing, so the trace runs without the pool's lock.
  hold.Unlock();
  if (TraceEnabled()) {
    char due[128], period[128];
    Trace("Pool", 0, L"StartTimer( \"%hs\", Due:%hs, Period:%hs ) = %s\n", "ReplyMap", FormatDuration(1000, due),
          FormatDuration(1000, period), FormatErrorText(error).c_str());
  }
  return error;
}

// Exchanging with nullptr lets only one caller stop a given timer. A second call, or a call on an
// empty slot, returns 0 and leaves the live count alone.
DWORD ObPool::StopTimer(std::atomic<PTP_TIMER>& slot, bool waitForCallbacks) {
  PTP_TIMER timer = slot.exchange(nullptr);
  if (!timer) return 0;
  uint64_t start = GetTickCount64();
  SetThreadpoolTimer(timer, nullptr, 0, 0);
  // With TRUE, callbacks that are queued but not yet started are cancelled as well.
  if (waitForCallbacks) WaitForThreadpoolTimerCallbacks(timer, TRUE);
  CloseThreadpoolTimer(timer);
  if (TraceEnabled()) {
    char took[128];
    Trace("Pool", 0, L"StopTimer( \"%hs\" ) = 0x%x (%hs)\n", "ReplyMap", 0u,
          FormatDuration(GetTickCount64() - start, took));
  }
  ReleaseObject();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ObPoolIo

ObPoolIo::ObPoolIo() {
  InitializeSRWLock(&handleLock);
  InitializeSRWLock(&errorLock);
}

// Closes with CloseHandle if a handle is still bound. After an earlier Close, this only resets
// state that is already empty.
ObPoolIo::~ObPoolIo() { Close(nullptr, false); }

void ObPoolIo::AddRef() { references.fetch_add(1); }

// fetch_sub returns the count before the decrement, so 1 means this was the last reference.
void ObPoolIo::Release() {
  if (references.fetch_sub(1) == 1) delete this;
}

HANDLE ObPoolIo::Handle() const {
  ObSharedLock hold(handleLock);
  return handle;
}

uint32_t ObPoolIo::SlotBufferSize(size_t i) const { return i == 0 ? postedBufferSize.load() : 0; }

// Resets counters and state, leaves exactly one slot with a 4096-byte buffer, binds the handle to
// a thread-pool I/O object and posts the first read. Returns the first error other than
// ERROR_IO_PENDING. The handle stays bound after such a read error, which is why StartIo still
// runs Close.
DWORD ObPoolIo::Open(HANDLE newHandle, PTP_CALLBACK_ENVIRON newEnvironment, const ObPoolIoCallbacks& newCallbacks,
                     void* newContext, uint32_t flags) {
  environment = newEnvironment;
  callbacks = newCallbacks;
  context = newContext;
  ioFlags = flags;
  InitializeSRWLock(&errorLock);
  pendingWorkItems.store(0);
  queuedWorkItems.store(0);
  pendingWorkBytes.store(0);
  pendingChains.store(0);
  closing.store(false);

  // Buffers of extra slots are freed before the vector is reset, because ObIoSlot does not free
  // its own buffer.
  if (slots.size() != 1) {
    for (ObIoSlot& slot : slots) ResizeIoBuffer(&slot.buffer, &slot.bufferSize, 0);
    slots.assign(1, ObIoSlot{});
  }
  if (ResizeIoBuffer(&slots[0].buffer, &slots[0].bufferSize, kBufferGranule)) return ERROR_OUTOFMEMORY;

  if (io) {
    CloseThreadpoolIo(io);
    io = nullptr;
  }
  if (!newHandle || newHandle == INVALID_HANDLE_VALUE) return ERROR_INVALID_PARAMETER;

  // Without ObIoNotifyOnSuccess, a read that succeeds at once queues no completion, so ReadBegin
  // handles it in its own loop. With the flag, every read ends in IoCompletion.
  if (!(ioFlags & ObIoNotifyOnSuccess))
    SetFileCompletionNotificationModes(newHandle, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);

  // this is the callback context. Close waits for the I/O object's callbacks before closing it, so
  // the object outlives them.
  io = CreateThreadpoolIo(newHandle, IoCompletion, this, environment);
  if (!io) {
    DWORD error = GetLastError();
    if (error == 0) error = ERROR_OUTOFMEMORY;
    if (TraceEnabled())
      Trace("I/O", 2, L"CreateThreadpoolIo( Handle:0x%zx, ObjectCtx:0x%zx, *PoolIo:0x%zx ) = %s\n",
            reinterpret_cast<size_t>(newHandle), reinterpret_cast<size_t>(this), static_cast<size_t>(0),
            FormatErrorText(error).c_str());
    return error;
  }
  {
    // ReadBegin, ReadEnd and DeliverData treat a null handle as closed.
    ObExclusiveLock hold(handleLock);
    handle = newHandle;
  }

  DWORD result = 0;
  // A null delivery marks the call as coming from Open rather than from a pool thread.
  for (ObIoSlot& slot : slots) {
    DWORD error = ReadBegin(&slot, nullptr);
    if (error != ERROR_IO_PENDING && error != 0 && result == 0) result = error;
  }
  return result;
}

// In ObIoSizeTooSmall mode, the size callback names the new size. Without a callback, or when it
// fails, the size doubles (4096 becomes 8192), and a size above 0x7FFFFFFF becomes 0xFFFFF000. A
// result no larger than the current size is raised by one granule.
DWORD ObPoolIo::GrowBuffer(ObIoSlot* slot) {
  // Called with the handle lock held shared.
  uint32_t newSize = 0;
  bool known = false;
  if (callbacks.size) {
    uint32_t reported = slot->bufferSize;
    if (callbacks.size(handle, ObIoSizeTooSmall, 0, &reported, &slot->userWord, slot, context) == 0) {
      newSize = reported;
      known = true;
    }
  }
  if (!known) newSize = slot->bufferSize > 0x7FFFFFFFu ? 0xFFFFF000u : slot->bufferSize * 2;
  if (newSize <= slot->bufferSize) newSize = slot->bufferSize + kBufferGranule;
  return ResizeIoBuffer(&slot->buffer, &slot->bufferSize, newSize);
}

// Loops while reads finish at once, delivering each message and posting the next read. Returns
// ERROR_IO_PENDING while a read is outstanding, 0 when a completion will follow under
// ObIoNotifyOnSuccess, ERROR_CANCELLED once Close has taken the handle, or else the error that
// ended the chain.
DWORD ObPoolIo::ReadBegin(ObIoSlot* slot, PTP_CALLBACK_INSTANCE delivery) {
  ObSharedLock hold(handleLock);
  for (;;) {
    if (!handle) return ERROR_CANCELLED;
    uint64_t now = GetTickCount64();
    // lastSizeCheck starts at 0, so a slot's first read asks the callback once the tick count is
    // past the interval. A reported size of 0 leaves the buffer alone.
    if (callbacks.size && now - slot->lastSizeCheck > ObIoSizeCheckIntervalMs.load()) {
      uint32_t size = slot->bufferSize;
      if (callbacks.size(handle, ObIoSizePeriodic, 0, &size, &slot->userWord, slot, context) == 0 && size != 0)
        ResizeIoBuffer(&slot->buffer, &slot->bufferSize, size);
    }
    slot->lastSizeCheck = now;

    std::memset(&slot->overlapped, 0, sizeof(slot->overlapped));
    postedBufferSize.store(slot->bufferSize);
    // This must come before every read. Each path that will produce no completion calls
    // CancelThreadpoolIo below to balance it.
    StartThreadpoolIo(io);
    DWORD bytesRead = 0;
    DWORD error;
    if (callbacks.read) {
      error = callbacks.read(handle, slot->buffer, slot->bufferSize, &bytesRead, slot, context);
    } else {
      error = ReadFile(handle, slot->buffer, slot->bufferSize, &bytesRead, &slot->overlapped) ? 0 : GetLastError();
    }

    if (error == 0) {
      // Dropped before the data callback runs, because Close needs the handle lock exclusively.
      hold.Unlock();
      if (ioFlags & ObIoNotifyOnSuccess) return 0;
      CancelThreadpoolIo(io);
      // Posted while the binding opens: the opener may hold locks of its own, so the message is
      // handled on a pool thread, as a completion would be.
      if (!delivery && bytesRead && ScheduleChain(slot, bytesRead)) return ERROR_IO_PENDING;
      // Reached on a pool thread, or from Open when the chain could not be queued. DeliverData
      // ignores a 0-byte read, and the loop then posts the next read.
      DeliverData(slot, bytesRead, delivery);
    } else if (error == ERROR_INSUFFICIENT_BUFFER) {
      CancelThreadpoolIo(io);
      // Grown while the lock is still held shared, because GrowBuffer reads handle. The loop then
      // posts the read again into the larger buffer.
      DWORD grown = GrowBuffer(slot);
      hold.Unlock();
      if (grown) return ERROR_OUTOFMEMORY;
    } else if (error == ERROR_IO_PENDING) {
      return ERROR_IO_PENDING;
    } else {
      // Copied for the trace before the lock is dropped, since Close may clear handle from then
      // on.
      const HANDLE traced = handle;
      const uint32_t tracedSize = slot->bufferSize;
      hold.Unlock();
      CancelThreadpoolIo(io);
      if (TraceEnabled())
        Trace("I/O", 2, L"ReadBegin( Handle:0x%zx, Size:%u, *OutSize:%u, Ovr:0x%zx ) = %s\n",
              reinterpret_cast<size_t>(traced), tracedSize, bytesRead, reinterpret_cast<size_t>(slot),
              FormatErrorText(error).c_str());
      return error;
    }
    hold.Lock();
  }
}

// Handles the completion of a posted read, or of a read finished by a chain: it delivers the
// message, posts the next read, and passes any outcome that ends the chain to ReportError.
void ObPoolIo::ReadEnd(ObIoSlot* slot, ULONG ioResult, ULONG_PTR bytesTransferred, PTP_CALLBACK_INSTANCE delivery) {
  if (ioResult != 0 && ioResult != ERROR_INSUFFICIENT_BUFFER && ioResult != ERROR_OPERATION_ABORTED &&
      TraceEnabled())
    Trace("I/O", 2, L"ReadEnd( Size:%zu, Ovr:0x%zx ) = %s\n", static_cast<size_t>(bytesTransferred),
          reinterpret_cast<size_t>(slot), FormatErrorText(ioResult).c_str());

  ObSharedLock hold(handleLock);
  DWORD outcome;
  // Close has taken the handle, so the read is not posted again and ReportError gets
  // ERROR_CANCELLED.
  if (!handle) {
    hold.Unlock();
    outcome = ERROR_CANCELLED;
  } else if (ioResult == 0) {
    hold.Unlock();
    ObIoWorkItem* mine = nullptr;
    if (bytesTransferred) {
      // Without a copy for this thread, the message is delivered or queued now, from the slot
      // buffer that the next read will reuse.
      mine = TakeForThisThread(slot, static_cast<uint32_t>(bytesTransferred), delivery);
      if (!mine) DeliverData(slot, static_cast<uint32_t>(bytesTransferred), delivery);
    }
    // With the message copied out, the next read goes out before it is handled: what arrives
    // meanwhile is handed to work items of its own, not held back behind this one.
    outcome = ReadBegin(slot, delivery);
    if (mine) {
      RunWorkItem(mine, delivery);
      // Drops the reference NewWorkItem took for this copy, since no work item callback will.
      Release();
    }
  } else if (ioResult == ERROR_INSUFFICIENT_BUFFER) {
    DWORD grown = GrowBuffer(slot);
    hold.Unlock();
    outcome = grown ? ERROR_OUTOFMEMORY : ReadBegin(slot, delivery);
  } else {
    hold.Unlock();
    outcome = ioResult;
  }
  // ERROR_IO_PENDING, or 0 under ObIoNotifyOnSuccess, means a completion is still coming and the
  // chain is alive.
  if (outcome == ERROR_IO_PENDING || (outcome == 0 && (ioFlags & ObIoNotifyOnSuccess))) return;
  ReportError(slot, outcome);
}

// Error callbacks run one at a time through errorLock and see handle as it stands, which is null
// after Close.
void ObPoolIo::ReportError(ObIoSlot* slot, DWORD outcome) {
  if (callbacks.error) {
    ObExclusiveLock serial(errorLock);
    ObSharedLock hold(handleLock);
    // Checked again under the locks, because Close resets callbacks.
    if (callbacks.error) callbacks.error(handle, outcome, slot, context);
  }
  // A chain that ended on an error (a message too large to buffer, a failing read) must not
  // leave the endpoint deaf while the handle is still bound.
  if (!EndsReading(outcome) && !closing.load()) ScheduleChain(slot, 0);
}

// The reference and the pendingChains count are taken before submitting, so the object stays alive
// and Close waits. Both are undone when allocation or submission fails.
bool ObPoolIo::ScheduleChain(ObIoSlot* slot, uint32_t completedBytes) {
  auto* request = static_cast<ChainRequest*>(HeapAlloc(GetProcessHeap(), 0, sizeof(ChainRequest)));
  if (!request) return false;
  request->owner = this;
  request->slot = slot;
  request->completedBytes = completedBytes;
  pendingChains.fetch_add(1);
  AddRef();
  if (TrySubmitThreadpoolCallback(ChainCallback, request, environment)) return true;
  pendingChains.fetch_sub(1);
  HeapFree(GetProcessHeap(), 0, request);
  Release();
  return false;
}

void CALLBACK ObPoolIo::ChainCallback(PTP_CALLBACK_INSTANCE instance, PVOID context) {
  auto* request = static_cast<ChainRequest*>(context);
  ObPoolIo* self = request->owner;
  ObIoSlot* slot = request->slot;
  const uint32_t completedBytes = request->completedBytes;
  HeapFree(GetProcessHeap(), 0, request);
  // The read completed while Open posted it. Its bytes are still in the slot buffer and are
  // handled as a completion, with delivery set.
  if (completedBytes) {
    self->ReadEnd(slot, 0, completedBytes, instance);
  } else {
    // Sleeps in 10 ms steps up to ObIoRestartPauseMs (five steps for 50 ms), stopping early once
    // Close begins.
    for (uint32_t waited = 0; waited < ObIoRestartPauseMs && !self->closing.load(); waited += 10) Sleep(10);
    if (!self->closing.load()) {
      DWORD outcome = self->ReadBegin(slot, instance);
      if (outcome != ERROR_IO_PENDING && !(outcome == 0 && (self->ioFlags & ObIoNotifyOnSuccess)))
        self->ReportError(slot, outcome);
    }
  }
  self->pendingChains.fetch_sub(1);
  // Undoes ScheduleChain's count and reference. The reference goes last, because it may delete
  // self.
  self->Release();
}

// Returns 0 whether the message was queued, handled, or dropped because the handle is gone;
// returns 127 when there is no data callback.
DWORD ObPoolIo::DeliverData(ObIoSlot* slot, uint32_t size, PTP_CALLBACK_INSTANCE delivery) {
  if (!slot || size == 0) return ERROR_INVALID_PARAMETER;
  if (!callbacks.data) return kNoDataCallback;
  // Copies wait in memory until a pool thread runs them: bounded in count and in bytes. Past
  // either bound, and while a copy of ours still waits for a pool thread (one more would only
  // wait behind it), the message is handled here, which holds back the reading until it is done.
  if ((ioFlags & ObIoWorkItems) && queuedWorkItems.load() == 0 && pendingWorkItems.load() < ObIoMaxPendingWorkItems &&
      (pendingWorkBytes.load() == 0 || pendingWorkBytes.load() + size <= ObIoMaxPendingWorkBytes)) {
    // For example, with 1000 items pending, none queued and 10 MiB in them, a 1 MiB message gets a
    // work item. A message larger than 64 MiB gets one only when no bytes are pending.
    if (ObIoWorkItem* item = NewWorkItem(slot, size)) {
      // Counted as queued before submission, so WorkItemCallback's decrement cannot come first.
      queuedWorkItems.fetch_add(1);
      if (TrySubmitThreadpoolCallback(WorkItemCallback, item, environment)) return 0;
      // Submission failed: every count and the reference are undone, and the message is handled
      // inline below.
      queuedWorkItems.fetch_sub(1);
      pendingWorkItems.fetch_sub(1);
      pendingWorkBytes.fetch_sub(size);
      HeapFree(GetProcessHeap(), 0, item);
      Release();
    }
  }
  ObSharedLock hold(handleLock);
  if (handle) callbacks.data(handle, slot->buffer, size, context, delivery);
  return 0;
}

// Returns a copy when no work item is pending, or while one still sits in the pool's queue. When
// copies are pending but all have started, it returns nullptr, so DeliverData can give the message
// a work item of its own.
ObIoWorkItem* ObPoolIo::TakeForThisThread(ObIoSlot* slot, uint32_t size, PTP_CALLBACK_INSTANCE delivery) {
  // A work item is a hand-off to another thread. When none is pending, the thread that read the
  // message handles it, as a work item would; so it does while work items of ours still wait
  // for a thread of the pool: one more would only wait behind them.
  if (!(ioFlags & ObIoWorkItems) || !delivery || !callbacks.data) return nullptr;
  if (pendingWorkItems.load() != 0 && queuedWorkItems.load() == 0) return nullptr;
  return NewWorkItem(slot, size);
}

ObIoWorkItem* ObPoolIo::NewWorkItem(ObIoSlot* slot, uint32_t size) {
  // size_t{size} makes the sum in size_t rather than uint32_t.
  auto* item = static_cast<ObIoWorkItem*>(HeapAlloc(GetProcessHeap(), 0, kWorkItemHeader + size_t{size}));
  if (!item) return nullptr;
  item->owner = this;
  item->size = size;
  std::memcpy(item->bytes, slot->buffer, size);
  pendingWorkItems.fetch_add(1);
  pendingWorkBytes.fetch_add(size);
  // RunWorkItem undoes the counts; whoever ran the item drops this reference.
  AddRef();
  return item;
}

// Does not drop the reference: WorkItemCallback or ReadEnd does that after this returns.
void ObPoolIo::RunWorkItem(ObIoWorkItem* item, PTP_CALLBACK_INSTANCE instance) {
  {
    ObSharedLock hold(handleLock);
    // After Close the context may be gone: a late work item only cleans up.
    if (handle && !closing.load() && callbacks.data)
      callbacks.data(handle, item->bytes, item->size, context, instance);
  }
  pendingWorkBytes.fetch_sub(item->size);
  pendingWorkItems.fetch_sub(1);
  HeapFree(GetProcessHeap(), 0, item);
}

void CALLBACK ObPoolIo::WorkItemCallback(PTP_CALLBACK_INSTANCE instance, PVOID context) {
  auto* item = static_cast<ObIoWorkItem*>(context);
  ObPoolIo* owner = item->owner;
  // Decremented as the item starts, so DeliverData and TakeForThisThread no longer see it as
  // waiting.
  owner->queuedWorkItems.fetch_sub(1);
  owner->RunWorkItem(item, instance);
  // Last, because it may delete owner.
  owner->Release();
}

void CALLBACK ObPoolIo::IoCompletion(PTP_CALLBACK_INSTANCE instance, PVOID context, PVOID overlapped, ULONG ioResult,
                                     ULONG_PTR bytes, PTP_IO) {
  auto* self = static_cast<ObPoolIo*>(context);
  // The OVERLAPPED is the slot's first member, so the same pointer is the slot.
  if (!self || !overlapped) return;
  self->ReadEnd(reinterpret_cast<ObIoSlot*>(overlapped), ioResult, bytes, instance);
}

// closing is set before the handle is taken, so chains and work items stop using the object. With
// wait false, completion callbacks not yet started are cancelled instead of run. Always returns 0.
DWORD ObPoolIo::Close(BOOL (*closeFunction)(HANDLE), bool wait) {
  closing.store(true);
  HANDLE taken = nullptr;
  {
    ObExclusiveLock hold(handleLock);
    taken = handle;
    handle = nullptr;
  }

  if (taken) {
    uint64_t start = GetTickCount64();
    DWORD error = 0;
    for (;;) {
      // Repeats until CancelIoEx fails (ERROR_NOT_FOUND once no read is outstanding, which also
      // covers reads posted in the meantime) or until 10 s have passed.
      if (!CancelIoEx(taken, nullptr)) {
        error = GetLastError();
        break;
      }
      for (ObIoSlot& slot : slots) {
        DWORD n = 0;
        // A non-blocking poll of each slot's read; the result is not used.
        GetOverlappedResult(taken, &slot.overlapped, &n, FALSE);
      }
      if (GetTickCount64() - start > kCancelLimitMs) {
        error = ERROR_TIMEOUT;
        break;
      }
      ObGiveWay();
    }
    if (error != ERROR_NOT_FOUND && error != 0 && TraceEnabled())
      Trace("I/O", 2, L"CancelIo( Handle:0x%zx ) = %s (%llums)\n", reinterpret_cast<size_t>(taken),
            FormatErrorText(error).c_str(), static_cast<unsigned long long>(GetTickCount64() - start));

    BOOL closed = closeFunction ? closeFunction(taken) : CloseHandle(taken);
    if (!closed && TraceEnabled())
      Trace("I/O", 2, L"CloseHandle( Handle:0x%zx ) = %s\n", reinterpret_cast<size_t>(taken),
            FormatErrorText(GetLastError()).c_str());

    if (io) {
      // Completions that still run see the null handle and do not post again.
      WaitForThreadpoolIoCallbacks(io, wait ? FALSE : TRUE);
      CloseThreadpoolIo(io);
      io = nullptr;
    }
    uint64_t waitStart = GetTickCount64();
    // Work items and chains hold references, so the object stays alive for them; the wait only
    // keeps the buffers and callbacks in place until they finish.
    while ((pendingWorkItems.load() != 0 || pendingChains.load() != 0) &&
           GetTickCount64() - waitStart < kWorkItemWaitMs)
      ObGiveWay();
  } else if (io) {
    WaitForThreadpoolIoCallbacks(io, TRUE);
    CloseThreadpoolIo(io);
    io = nullptr;
  }

  for (ObIoSlot& slot : slots) {
    ResizeIoBuffer(&slot.buffer, &slot.bufferSize, 0);
    if (callbacks.size) {
      uint32_t size = 0;
      // In ObIoSizeRelease mode the size callback gets a null handle and the slot's userWord,
      // which is not used after this.
      callbacks.size(nullptr, ObIoSizeRelease, 0, &size, &slot.userWord, &slot, context);
    }
  }
  slots.clear();
  environment = nullptr;
  callbacks = ObPoolIoCallbacks{};
  context = nullptr;
  ioFlags = 0;
  return 0;
}

void ObArmEverySecond(PTP_TIMER timer) {
  ULARGE_INTEGER due;
  // A negative value means relative time: -10,000,000 × 100 ns is 1 s.
  due.QuadPart = static_cast<ULONGLONG>(-10000000LL);  // relative, in 100 ns units
  FILETIME dueTime;
  dueTime.dwLowDateTime = due.LowPart;
  dueTime.dwHighDateTime = due.HighPart;
  SetThreadpoolTimer(timer, &dueTime, 1000, 0);
}

void ObGiveWay() {
  // SwitchToThread returns FALSE when no other thread was ready; Sleep(1) then gives up the
  // processor anyway.
  if (!SwitchToThread()) Sleep(1);
}
