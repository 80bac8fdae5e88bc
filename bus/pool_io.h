// Read binding of a handle to the thread pool: overlapped reads whose completions run on pool
// threads, each message handed to a data callback inline or on a work item of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/win32.h"

// IoFlags
inline constexpr uint32_t ObIoNotifyOnSuccess = 0x1;  // reads completing at once still go through ReadEnd
inline constexpr uint32_t ObIoWorkItems = 0x2;        // each message on a work item with its own copy

// Size callback modes.
inline constexpr uint32_t ObIoSizePeriodic = 0;
inline constexpr uint32_t ObIoSizeTooSmall = 1;
inline constexpr uint32_t ObIoSizeRelease = 2;

// A slot whose buffer grew is offered back to the size callback after this long.
inline constexpr uint64_t ObIoSizeCheckMs = 10000;
// The interval in force (ObIoSizeCheckMs); tests shorten it.
extern std::atomic<uint64_t> ObIoSizeCheckIntervalMs;
// Beyond this many queued work items, or this many bytes in them, a message is handled inline on
// the reading thread.
inline constexpr uint32_t ObIoMaxPendingWorkItems = 1024;
inline constexpr uint64_t ObIoMaxPendingWorkBytes = uint64_t{64} << 20;
// Pause before a read chain that ended on an error is started again.
inline constexpr uint32_t ObIoRestartPauseMs = 50;

struct ObIoSlot {
  OVERLAPPED overlapped;  // first: the completion's OVERLAPPED pointer is the slot
  uint8_t* buffer;
  uint32_t bufferSize;    // a multiple of 4096
  uint64_t userWord;
  uint64_t lastSizeCheck;
};

typedef void (*ObIoDataCallback)(HANDLE handle, uint8_t* bytes, uint32_t size, void* context,
                                 PTP_CALLBACK_INSTANCE delivery);
typedef DWORD (*ObIoReadCallback)(HANDLE handle, uint8_t* buffer, uint32_t capacity, DWORD* bytesRead,
                                  ObIoSlot* slot, void* context);
typedef DWORD (*ObIoSizeCallback)(HANDLE handle, uint32_t mode, uint32_t bytesRead, uint32_t* size,
                                  uint64_t* userWord, ObIoSlot* slot, void* context);
typedef void (*ObIoErrorCallback)(HANDLE handle, DWORD error, ObIoSlot* slot, void* context);

struct ObPoolIoCallbacks {
  ObIoDataCallback data;
  ObIoReadCallback read;    // none: ReadFile with the slot's OVERLAPPED
  ObIoSizeCallback size;    // none: a buffer that is too small doubles
  ObIoErrorCallback error;
};

class ObPoolIo;

// The environment that I/O objects and timers are created in.
class ObPool {
 public:
  static constexpr int32_t kUsable = 3;
  static ObPool& Default();

  ObPool();
  ~ObPool();

  // context goes to every callback.
  DWORD StartIo(ObPoolIo** out, HANDLE handle, const ObPoolIoCallbacks& callbacks, void* context, uint32_t ioFlags);
  // Creates the timer into slot and arms it with ObArmEverySecond.
  DWORD StartTimer(std::atomic<PTP_TIMER>& slot, PTP_TIMER_CALLBACK callback, void* context);
  // Takes the timer out of slot, stops and closes it. With waitForCallbacks the running and queued
  // callbacks are waited for first (never from a callback of that timer). Always 0.
  DWORD StopTimer(std::atomic<PTP_TIMER>& slot, bool waitForCallbacks = false);
  // One live object less (an ObPoolIo closed by its owner).
  void ReleaseObject();

  PTP_CALLBACK_ENVIRON Environment() const { return environment; }
  int32_t LiveObjects() const;

  int32_t kind = kUsable;

 private:
  mutable SRWLOCK lock;
  int32_t liveObjects = 0;
  PTP_CALLBACK_ENVIRON environment = nullptr;
};

// (Re)arms timer: first tick after 1 s, then every 1000 ms.
void ObArmEverySecond(PTP_TIMER timer);
// Lets another thread run while one spins on a count.
void ObGiveWay();

struct ObIoWorkItem {
  ObPoolIo* owner;
  uint32_t size;
  uint8_t bytes[1];  // size bytes follow
};

// Shared ownership: the owner that started it holds one reference, every queued work item one
// more, so nothing a work item still needs is freed while it waits to run.
class ObPoolIo {
 public:
  ObPoolIo();

  DWORD Open(HANDLE handle, PTP_CALLBACK_ENVIRON environment, const ObPoolIoCallbacks& callbacks, void* context,
             uint32_t ioFlags);
  // closeFunction none: CloseHandle. Always 0.
  DWORD Close(BOOL (*closeFunction)(HANDLE) = nullptr, bool wait = true);
  DWORD ReadBegin(ObIoSlot* slot, PTP_CALLBACK_INSTANCE delivery);
  void ReadEnd(ObIoSlot* slot, ULONG ioResult, ULONG_PTR bytesTransferred, PTP_CALLBACK_INSTANCE delivery);
  DWORD DeliverData(ObIoSlot* slot, uint32_t size, PTP_CALLBACK_INSTANCE delivery);
  void RunWorkItem(ObIoWorkItem* item, PTP_CALLBACK_INSTANCE instance);

  void AddRef();
  void Release();  // the last reference closes without waiting and frees the object

  HANDLE Handle() const;
  uint32_t PendingWorkItems() const { return pendingWorkItems.load(); }
  // For tests and diagnostics: the buffer size of the last read posted.
  uint32_t SlotBufferSize(size_t i) const;

  ObPoolIo(const ObPoolIo&) = delete;
  ObPoolIo& operator=(const ObPoolIo&) = delete;

 private:
  ~ObPoolIo();
  void ReportError(ObIoSlot* slot, DWORD outcome);
  // A copy of the message for the reading thread to handle itself, counted as a work item;
  // none when work items wait already (or without work items).
  ObIoWorkItem* TakeForThisThread(ObIoSlot* slot, uint32_t size, PTP_CALLBACK_INSTANCE delivery);
  // A copy of the slot's message, counted as pending; nullptr when out of memory.
  ObIoWorkItem* NewWorkItem(ObIoSlot* slot, uint32_t size);
  // Carries the slot's read chain on on a pool thread: completedBytes 0 starts it again after a
  // pause, else finishes the read that completed with that many bytes. False when not queued.
  bool ScheduleChain(ObIoSlot* slot, uint32_t completedBytes);
  DWORD GrowBuffer(ObIoSlot* slot);
  static void CALLBACK IoCompletion(PTP_CALLBACK_INSTANCE instance, PVOID context, PVOID overlapped,
                                    ULONG ioResult, ULONG_PTR bytes, PTP_IO io);
  static void CALLBACK WorkItemCallback(PTP_CALLBACK_INSTANCE instance, PVOID context);
  static void CALLBACK ChainCallback(PTP_CALLBACK_INSTANCE instance, PVOID context);

  mutable SRWLOCK handleLock;
  HANDLE handle = nullptr;
  PTP_CALLBACK_ENVIRON environment = nullptr;
  PTP_IO io = nullptr;
  std::vector<ObIoSlot> slots;
  ObPoolIoCallbacks callbacks{};
  void* context = nullptr;
  SRWLOCK errorLock;
  uint32_t ioFlags = 0;
  std::atomic<uint32_t> pendingWorkItems{0};  // submitted or taken by the reading thread, not finished
  std::atomic<uint32_t> queuedWorkItems{0};   // submitted, not started by the pool yet
  std::atomic<uint64_t> pendingWorkBytes{0};
  std::atomic<uint32_t> pendingChains{0};  // ScheduleChain requests not finished
  std::atomic<bool> closing{false};
  std::atomic<int32_t> references{1};
  std::atomic<uint32_t> postedBufferSize{0};
};

// Grows or shrinks *buffer to newSize raised to a multiple of 4096 (contents not kept); 0 frees it.
// 0 or ERROR_OUTOFMEMORY.
DWORD ResizeIoBuffer(uint8_t** buffer, uint32_t* size, uint32_t newSize);
