// Mailslot client handles kept open between sends: a send to a peer that is still there costs
// its write alone, not an open and a close. A kept handle whose write fails is closed and the
// send opens the mailslot afresh, so a missing or dead endpoint still fails as on a first send.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32.h"

class ObConnections {
 public:
  // How many handles are kept, and how long one may lie unused before it is closed. None on
  // Windows: there a writer's handle keeps the mailslot, and so its name, alive after its reader
  // has closed it, and a peer that opens its endpoint again would fail with 183 meanwhile.
#ifdef _WIN32
  static constexpr size_t kMaxKept = 0;
#else
  static constexpr size_t kMaxKept = 8;
#endif
  static constexpr uint64_t kMaxIdleMs = 2000;

  ObConnections();
  ~ObConnections();

  // A kept handle to path, now the caller's; none: nullptr.
  HANDLE Take(const wchar_t* path);
  // Keeps handle (taken or newly opened) for the next send to path; beyond kMaxKept the one
  // unused longest is closed.
  void Keep(const wchar_t* path, HANDLE handle);
  // Closes handle (taken or newly opened) for good.
  void Forget(HANDLE handle);
  // Closes every handle not taken.
  void CloseAll();

  ObConnections(const ObConnections&) = delete;
  ObConnections& operator=(const ObConnections&) = delete;

 private:
  struct Entry {
    std::wstring path;
    HANDLE handle;
    uint64_t keptAt;
    bool taken;
  };
  SRWLOCK lock;
  std::vector<Entry> entries;
};
