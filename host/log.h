// The process's log: one UTF-8 file with a byte-order mark, one stamped line per message,
// shared for appending by several processes and rotated to a single "A.log" copy at 10 MiB.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/own_file.h"
#include "platform/win32.h"

// Scoped holder of a critical section; a null section is allowed and does nothing.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CRITICAL_SECTION* section);
  ~CriticalSectionLock();
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CRITICAL_SECTION* section;
};

// One log. Open while the handle is neither null (closed) nor INVALID_HANDLE_VALUE (a reopen
// during rotation failed: dead, lines are dropped and counted, and the open is tried again at
// every size test). Its files (the log, its copy and its lock) are made, replaced and removed
// by name in the folder found once when the log was installed.
struct LogFile {
  std::wstring path;
  HANDLE handle = nullptr;
  std::unique_ptr<platform::Folder> folder;
  std::wstring name;  // the log's name in folder

  bool IsOpen() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
};

std::unique_ptr<LogFile> NewLogFile(const wchar_t* path, HANDLE handle);

// Opens or creates the log name in folder for appending; a file that does not begin with the
// byte-order mark is emptied and given one. INVALID_HANDLE_VALUE on failure.
HANDLE OpenLogFile(const platform::Folder& folder, const std::wstring& name);

// Claims "<name>.lck" for this process alone until its handle closes (the file itself on
// Windows, deleted then). INVALID_HANDLE_VALUE when another process holds it or it cannot be had.
HANDLE AcquireRotationLock(const LogFile& log);

class Logger {
 public:
  static constexpr LONGLONG kDefaultSizeLimit = 0xA00000;  // 10 MiB
  static constexpr uint16_t kCheckInterval = 1000;

  static Logger& GetInstance();

  // Creates the log's directory and opens the log; does nothing while a log is installed
  // (open or dead).
  void SetDefaultLogFile(const wchar_t* path);
  // Closes the log; later lines are dropped until a log is installed again.
  void CloseAllLogFiles();
  // Appends the bytes with one write call, then runs the rotation check.
  void WriteLogBytes(const char* bytes, DWORD length);
  void CheckLogRotation();
  void RotateLogFile(LogFile& log);
  // Rotates; when the copy's name cannot be had, empties the log instead, so that it stays within
  // its limit. 0, or the error that stopped the rename.
  DWORD RotateLogFileOrEmpty(LogFile& log);

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger();

  std::unique_ptr<LogFile> defaultLog;
  CRITICAL_SECTION defaultLogLock;
  LONGLONG sizeLimit = kDefaultSizeLimit;
  std::atomic<int16_t> checkCountdown{0};
  uint16_t checkInterval = kCheckInterval;
  // Under the lock: appends the bytes after what a full disk left pending (the end of a cut
  // line, the note of lost lines); a piece that does not go in whole counts as a lost line.
  bool Append(const char* bytes, DWORD length);
  bool CatchUp();
  bool WriteWhole(const char* bytes, DWORD length);
  static std::string Note(const wchar_t* format, ...);
  void AppendNote(const std::string& line);
  // Opens the log again after a rotation or a failed reopen; failing, the log stays dead.
  void Reopen();

  // The last write ended inside a line (the disk was full).
  bool lineCut = false;
  // Lines dropped since the log last took a write whole, the error that began it, and whether
  // the log was dead (not reopened) meanwhile.
  DWORD linesLost = 0;
  DWORD lostError = 0;
  bool lostWhileDead = false;
};

// The one logging call: wide printf-style format (Microsoft conventions: %s wide, %hs and %S
// narrow), written as one stamped line with trailing CR/LF removed. Safe from any thread at
// any time, also before the log is open and while the process exits.
void LogMessage(const wchar_t* format, ...);
void LogMessageV(const wchar_t* format, va_list args);
// Stamps the text, adds CR LF and writes it; the text is neither formatted nor trimmed.
void LogTimestampedLine(const wchar_t* text);
// Writes the text as UTF-8 without stamp or line end.
void LogRawText(const wchar_t* text);
void WriteToLog(const char* bytes, DWORD length);
// "Module v..." (the module's FileVersion, when it has one) and "Windows v...".
void LogModuleAndOsVersion(HMODULE module);
// Fills vendor and brand from CPUID; the brand is empty when the processor has none.
void GetProcessorName(std::wstring& vendor, std::wstring& brand);
// One line of processor, memory and disk figures.
void LogSystemInformation();
