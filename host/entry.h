// Process-wide values of the worker and the pieces of its start-up and shutdown.
#pragma once
#include <string>
#include <vector>

#include "platform/win32.h"

// Manual-reset, unnamed; set by the "Close" command or the parent watch. Never closed.
extern HANDLE StopEvent;
// The named mutex marking that a worker serves this host endpoint name; null when none is held.
extern HANDLE RunningMutex;
// Detail level of some log lines (1 unless the fourth argument sets it).
extern int LogVerbosity;
// The process's own module, kept at the very start of wWinMain.
extern HINSTANCE ModuleInstance;

// Splits the command-line tail (text after the program name) the way CommandLineToArgvW does.
bool SplitCommandLine(const wchar_t* tail, std::vector<std::wstring>& args);
// Leading blanks, an optional sign and digits up to the first other character (0 without
// digits); a value outside the signed 32-bit range becomes 0. Used as an unsigned id.
DWORD ParseParentProcessId(const wchar_t* text);
// Read like the parent id, but a value outside the signed 32-bit range is clamped.
int ParseVerbosity(const wchar_t* text);

std::wstring RunningMutexName(const std::wstring& hostEndpointName);

// Lets every user synchronise on the running mutex. The three allocations are released with
// ReleaseEveryoneSecurityAttributes once the mutex exists.
struct EveryoneSecurityAttributes {
  PSID everyoneSid;
  PACL dacl;
  PSECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
};

// 0 on success, else a Win32 error code with everything released and the record cleared.
DWORD MakeEveryoneSecurityAttributes(EveryoneSecurityAttributes* record);
void ReleaseEveryoneSecurityAttributes(EveryoneSecurityAttributes* record);

// False when another worker already serves this host endpoint name (or the mutex cannot be
// created): the process must end. True also when no mutex could be made for lack of a
// security descriptor.
bool ClaimRunningMutex(const std::wstring& hostEndpointName);
// The two halves of the claim: is the mutex there (OpenMutexW), and create it. Creating fails
// also when the mutex appeared in between.
bool RunningMutexExists(const std::wstring& hostEndpointName);
bool CreateRunningMutex(const std::wstring& hostEndpointName);
void ReleaseRunningMutex();

// Opens the default log on path and writes the log header.
void StartLog(const wchar_t* path);

// Watches the parent process through a handle taken once at start-up, so a reused process id
// cannot keep the worker alive. Ids of 4 or less are never watched.
class ParentWatch {
 public:
  explicit ParentWatch(DWORD parentProcessId);
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

  bool IsWatching() const { return parentProcessId > 4; }
  DWORD ParentProcessId() const { return parentProcessId; }
  // True when the parent could not be opened at start-up or has ended since.
  bool ParentGone() const;

 private:
  DWORD parentProcessId;
  HANDLE parent;
};

// Waits on StopEvent in steps of 1000 ms, checking the parent after each timeout (and calling
// everySecond, when given); returns once StopEvent is set (by the parent watch itself when the
// parent has gone).
void RunMainLoop(const ParentWatch& watch, void (*everySecond)() = nullptr);
