// The server mailslot of an endpoint, read through the thread pool.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "bus/pool_io.h"
#include "platform/win32.h"

class ObMailslot;

// Called for every message read; the result is ignored.
typedef DWORD (*ObMailslotReceive)(uint8_t* bytes, uint32_t size, void* receiveContext,
                                   ObMailslot* mailslot, PTP_CALLBACK_INSTANCE delivery);

class ObMailslot {
 public:
  ObMailslot();
  virtual ~ObMailslot();
  virtual DWORD Create(const wchar_t* path, ObPool* pool, ObMailslotReceive receive, void* receiveContext,
                       uint32_t maximumMessageSize, uint32_t ioFlags, LPSECURITY_ATTRIBUTES security);
  virtual DWORD OnData(uint8_t* bytes, uint32_t size, PTP_CALLBACK_INSTANCE delivery);
  // Waits for the deliveries in progress and the queued work items. Always 0.
  DWORD Close();

  // The four callbacks of the read binding; context is the ObMailslot.
  static void OnIoData(HANDLE handle, uint8_t* bytes, uint32_t size, void* context,
                       PTP_CALLBACK_INSTANCE delivery);
  static DWORD OnIoRead(HANDLE handle, uint8_t* buffer, uint32_t capacity, DWORD* bytesRead, ObIoSlot* slot,
                        void* context);
  static DWORD OnIoSize(HANDLE handle, uint32_t mode, uint32_t bytesRead, uint32_t* size, uint64_t* userWord,
                        ObIoSlot* slot, void* context);
  static void Error(HANDLE handle, DWORD error, ObIoSlot* slot, void* context);
  static const ObPoolIoCallbacks kCallbacks;

  bool IsOpen() const;
  HANDLE Handle() const { return handle.load(); }
  const std::wstring& Name() const { return name; }
  ObPool* Pool() const { return pool; }
  ObPoolIo* PoolIo() const { return poolIo; }

  ObMailslot(const ObMailslot&) = delete;
  ObMailslot& operator=(const ObMailslot&) = delete;

 private:
  std::atomic<uint32_t> closing{0};
  std::wstring name;
  uint32_t maximumMessageSize = 0;
  uint32_t ioFlags = 0;
  std::atomic<HANDLE> handle{nullptr};
  ObPoolIo* poolIo = nullptr;
  ObPool* pool = nullptr;
  ObMailslotReceive receive = nullptr;
  void* receiveContext = nullptr;
  LPSECURITY_ATTRIBUTES security = nullptr;
};

// Lets the INTERACTIVE group (S-1-5-4) write to the mailslot with 0x0012019E.
DWORD GrantInteractiveWrite(HANDLE mailslot);
