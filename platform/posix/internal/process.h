// Command-line text and process helpers shared by the process area and main().
#pragma once
#include <string>
#include <vector>

#include "platform/win32.h"

namespace platform::posix {

// One argument quoted so that CommandLineToArgvW reads it back unchanged.
std::wstring QuoteArgument(const std::wstring& arg);
// The program name as Windows writes it first: quoted when it holds blanks (no escapes exist there).
std::wstring QuoteProgramName(const std::wstring& name);
// The whole command line for argv (program name first).
std::wstring BuildCommandLine(const std::vector<std::wstring>& argv);
// The process's command line, rebuilt from /proc/self/cmdline on first use.
const std::wstring& ProcessCommandLine();
// The descriptor behind a file handle (or -1), for handing standard handles to a child.
int NativeFd(HANDLE handle);
// Adds a function that GetProcAddress finds in the given pseudo module ("ntdll.dll", "kernel32.dll").
void RegisterProcAddress(const char* module, const char* name, FARPROC proc);

// The process that started this one, as it was when this process started: its id (getppid at
// start-up) and its real and effective users. A process that is re-parented later (its parent
// ended) keeps this one; an empty list when its parent could not be read.
struct StartupParent {
  int pid = 0;
  std::vector<unsigned> uids;
};
const StartupParent& GetStartupParent();
// The effective user of a process now, or false when it cannot be read.
bool ProcessEffectiveUid(int pid, unsigned* uid);

}  // namespace platform::posix
