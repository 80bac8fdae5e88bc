#include "host/log.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "platform/own_file.h"
#include "platform/processor.h"
#include "platform/text.h"

namespace {

// Delete sharing lets another process that shares the log rotate it while this one has it open.
constexpr DWORD kLogShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The log may lie in a folder that other users can write: a link planted at one of its paths
// is not followed.
constexpr DWORD kLogFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr unsigned char kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};
constexpr DWORD kFormatInvalidArg = 0x80070057;  // E_INVALIDARG
constexpr DWORD kFormatFailed = 0x80004005;      // E_FAIL

// Threads may still log while static objects are destroyed at exit. Every entry into the
// writer registers here; once the writer is gone, entries back out without touching it, and
// the destructor waits for those already inside. Both are trivially destructible, so they
// outlive the writer.
std::atomic<bool> loggerGone{false};
std::atomic<int> loggerUsers{0};

class LoggerUse {
 public:
  LoggerUse() {
    loggerUsers.fetch_add(1);
    live = !loggerGone.load();
  }
  ~LoggerUse() { loggerUsers.fetch_sub(1); }
  LoggerUse(const LoggerUse&) = delete;
  LoggerUse& operator=(const LoggerUse&) = delete;
  bool live;
};

bool SeekFile(HANDLE file, DWORD method) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  return SetFilePointerEx(file, zero, nullptr, method) != FALSE;
}

// Reads the first three bytes through a handle of its own; any failure counts as no mark.
bool BeginsWithByteOrderMark(HANDLE file) {
  HANDLE reader = ReOpenFile(file, FILE_READ_DATA, kLogShare, 0);
  if (reader == INVALID_HANDLE_VALUE || reader == nullptr) return false;
  bool marked = false;
  LARGE_INTEGER size;
  size.QuadPart = 0;
  if (SeekFile(reader, FILE_BEGIN) && GetFileSizeEx(reader, &size) && size.QuadPart >= 3) {
    unsigned char head[3] = {0, 0, 0};
    DWORD read = 0;
    if (ReadFile(reader, head, 3, &read, nullptr) && read == 3 && std::memcmp(head, kByteOrderMark, 3) == 0) {
      marked = true;
    }
  }
  CloseHandle(reader);
  return marked;
}

bool TruncateFile(HANDLE file) {
  HANDLE writer = ReOpenFile(file, FILE_WRITE_DATA, kLogShare, 0);
  if (writer == INVALID_HANDLE_VALUE || writer == nullptr) return false;
  const bool ok = SeekFile(writer, FILE_BEGIN) && SetEndOfFile(writer);
  CloseHandle(writer);
  return ok;
}

// Opens the log for appending; a file that this user did not make (another user's, a device, a
// pipe, a second name of some other file) is not written: no log rather than a stranger's file.
HANDLE CreateLogHandle(const platform::Folder& folder, const std::wstring& name) {
  // The owner and file checks below need the attribute and security reads.
  HANDLE file =
      folder.OpenFile(name, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL, kLogShare, OPEN_ALWAYS, kLogFlags);
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return INVALID_HANDLE_VALUE;
  const DWORD created = GetLastError();
  if (!platform::IsOwnPlainFile(file)) {
    CloseHandle(file);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(created);
  return file;
}

// A stamped line of the writer's own; empty when it cannot be built.
std::string NoteLine(const wchar_t* format, va_list args) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  try {
    std::wstring text;
    if (!platform::VFormat(text, format, args)) return std::string();
    return platform::ToUtf8(platform::Format(L"%hu/%02hu/%02hu %02hu:%02hu:%02hu.%03hu | %s\r\n", now.wYear,
                                             now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                                             now.wMilliseconds, text.c_str()));
  } catch (...) {
    return std::string();  // a note that cannot be built is left out
  }
}

HANDLE RecreateLogFile(const platform::Folder& folder, const std::wstring& name, HANDLE file) {
  CloseHandle(file);
  if (!folder.Remove(name)) return INVALID_HANDLE_VALUE;
  return CreateLogHandle(folder, name);
}

std::wstring FormatFailureText(DWORD code, const wchar_t* format) {
  std::wstring text = platform::Format(L"[e] Logger FormatV exception 0x%X; format string: ", code);
  if (format) text += format;
  return text;
}

std::wstring AnsiToWide(const char* text) {
  const int length = static_cast<int>(std::strlen(text));
  if (length == 0) return std::wstring();
  const int needed = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, length, &wide[0], needed);
  return wide;
}

typedef NTSTATUS(WINAPI* RtlGetVersionFunction)(OSVERSIONINFOW*);

}  // namespace

CriticalSectionLock::CriticalSectionLock(CRITICAL_SECTION* section) : section(section) {
  if (section) EnterCriticalSection(section);
}

CriticalSectionLock::~CriticalSectionLock() {
  if (section) LeaveCriticalSection(section);
}

std::unique_ptr<LogFile> NewLogFile(const wchar_t* path, HANDLE handle) {
  std::unique_ptr<LogFile> log(new LogFile);
  log->path = path ? path : L"";
  log->handle = handle;
  return log;
}

HANDLE OpenLogFile(const platform::Folder& folder, const std::wstring& name) {
  SetLastError(0);
  HANDLE file = CreateLogHandle(folder, name);
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return INVALID_HANDLE_VALUE;

  bool recreate = false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    if (BeginsWithByteOrderMark(file)) {
      if (SeekFile(file, FILE_END)) return file;
      recreate = true;
    } else if (!TruncateFile(file)) {
      recreate = true;
    }
  }
  if (!recreate && !SeekFile(file, FILE_END)) recreate = true;
  if (recreate) {
    file = RecreateLogFile(folder, name, file);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) return INVALID_HANDLE_VALUE;
  }

  DWORD written = 0;
  if (!WriteFile(file, kByteOrderMark, 3, &written, nullptr) || written < 3) {
    const DWORD error = written < 3 && GetLastError() == 0 ? ERROR_DISK_FULL : GetLastError();
    CloseHandle(file);
    SetLastError(error);  // the caller says why the log is gone
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

HANDLE AcquireRotationLock(const LogFile& log) { return log.folder->ClaimName(log.name + L".lck"); }

Logger::Logger() {
  InitializeCriticalSectionAndSpinCount(&defaultLogLock, 4000);
}

Logger::~Logger() {
  loggerGone.store(true);
  // Writers hold the lock only for one write; give those already inside time to leave.
  for (int i = 0; i < 2000 && loggerUsers.load() > 0; ++i) Sleep(1);
  if (loggerUsers.load() > 0) {
    // Still in use: leaving the lock and the log alive is safer than freeing them under a writer.
    (void)defaultLog.release();
    return;
  }
  DeleteCriticalSection(&defaultLogLock);
  defaultLog.reset();
}

Logger& Logger::GetInstance() {
  static Logger instance;
  return instance;
}

void Logger::SetDefaultLogFile(const wchar_t* path) {
  if (!path) return;
  LoggerUse use;
  if (!use.live) return;
  CriticalSectionLock lock(&defaultLogLock);
  if (defaultLog && defaultLog->handle != nullptr) return;

  try {
    // Forward slashes count as separators too, so POSIX-style paths get their directory.
    const std::wstring full(path);
    const size_t separator = full.find_last_of(L"\\/");
    auto folder = std::make_unique<platform::Folder>();
    std::wstring name;
    if (folder->Open(full, separator != std::wstring::npos && separator > 3, &name) != 0) return;
    HANDLE file = OpenLogFile(*folder, name);
    if (file == INVALID_HANDLE_VALUE) return;
    std::unique_ptr<LogFile> log;
    try {
      log = NewLogFile(path, file);
    } catch (...) {
      CloseHandle(file);
      throw;
    }
    log->folder = std::move(folder);
    log->name = std::move(name);
    defaultLog = std::move(log);
  } catch (const std::bad_alloc&) {
    // No log; lines are dropped as for any log that cannot be opened.
  }
}

void Logger::CloseAllLogFiles() {
  LoggerUse use;
  if (!use.live) return;
  CriticalSectionLock lock(&defaultLogLock);
  if (defaultLog && defaultLog->IsOpen()) {
    CloseHandle(defaultLog->handle);
    defaultLog->handle = nullptr;
  }
}

void Logger::WriteLogBytes(const char* bytes, DWORD length) {
  LoggerUse use;
  if (!use.live) return;
  bool written = false;
  {
    CriticalSectionLock lock(&defaultLogLock);
    if (defaultLog && defaultLog->IsOpen()) {
      Append(bytes, length);
      written = true;
    } else if (defaultLog && defaultLog->handle == INVALID_HANDLE_VALUE) {
      ++linesLost;
      written = true;  // a dead log is tried again at the size tests
    }
  }
  if (written) CheckLogRotation();
}

bool Logger::WriteWhole(const char* bytes, DWORD length) {
  DWORD done = 0;
  if (WriteFile(defaultLog->handle, bytes, length, &done, nullptr) && done == length) return true;
  if (linesLost == 0) lostError = GetLastError() ? GetLastError() : ERROR_DISK_FULL;
  if (done) lineCut = true;
  return false;
}

bool Logger::CatchUp() {
  // A line cut short (disk full) is ended before anything else, so that the two stay apart.
  if (lineCut) {
    if (!WriteWhole("\r\n", 2)) return false;
    lineCut = false;
  }
  if (linesLost == 0) return true;
  std::string note = Note(lostWhileDead ? L"[!] Logger: %lu lines were lost, the log could not be reopened (error %lu)"
                                        : L"[!] Logger: %lu lines were lost, the log could not be written (error %lu)",
                          linesLost, lostError);
  if (!note.empty() && !WriteWhole(note.data(), static_cast<DWORD>(note.size()))) return false;
  linesLost = 0;
  lostWhileDead = false;
  return true;
}

bool Logger::Append(const char* bytes, DWORD length) {
  SeekFile(defaultLog->handle, FILE_END);
  if (CatchUp() && WriteWhole(bytes, length)) return true;
  ++linesLost;
  return false;
}

std::string Logger::Note(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = NoteLine(format, args);
  va_end(args);
  return line;
}

void Logger::AppendNote(const std::string& line) {
  if (!line.empty() && line.size() <= MAXDWORD) Append(line.data(), static_cast<DWORD>(line.size()));
}

void Logger::Reopen() {
  defaultLog->handle = OpenLogFile(*defaultLog->folder, defaultLog->name);
  // A fresh file has no line cut short; a failed reopen is tried again at the next size test.
  if (defaultLog->IsOpen()) {
    lineCut = false;
    CatchUp();
  } else {
    if (linesLost == 0) lostError = GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
    lostWhileDead = true;
  }
}

void Logger::CheckLogRotation() {
  if (sizeLimit == 0 || sizeLimit == 0x7FFFFFFF) return;
  if (checkCountdown.load() > 0) {
    checkCountdown.fetch_sub(1);
    return;
  }
  checkCountdown.exchange(static_cast<int16_t>(checkInterval));

  LoggerUse use;
  if (!use.live) return;
  CriticalSectionLock lock(&defaultLogLock);
  if (!defaultLog || defaultLog->handle == nullptr) return;
  if (defaultLog->handle == INVALID_HANDLE_VALUE) {
    Reopen();
    return;
  }
  LARGE_INTEGER size;
  size.QuadPart = 0;
  if (!GetFileSizeEx(defaultLog->handle, &size) || size.QuadPart < 0) size.QuadPart = 0;
  // Another process that shares the log has rotated it: follow it to the new file.
  const bool movedAway = !defaultLog->folder->Holds(defaultLog->handle, defaultLog->name);
  if (!movedAway && size.QuadPart < sizeLimit) return;

  HANDLE rotationLock = AcquireRotationLock(*defaultLog);
  if (rotationLock == INVALID_HANDLE_VALUE) {
    // Another process rotating holds the lock (a sharing violation): its turn. Anything else
    // stands in the lock file's way and is worth a line.
    const DWORD error = GetLastError();
    if (!movedAway && error != ERROR_SHARING_VIOLATION) {
      AppendNote(Note(L"[!] Logger: no rotation, the lock file %s.lck cannot be had (error %lu)",
                      defaultLog->path.c_str(), error));
    }
    return;
  }
  // Re-tested under the lock: another process may have rotated the log since.
  const bool rotate = !movedAway && defaultLog->folder->Holds(defaultLog->handle, defaultLog->name);
  CloseHandle(defaultLog->handle);
  defaultLog->handle = INVALID_HANDLE_VALUE;
  const DWORD error = rotate ? RotateLogFileOrEmpty(*defaultLog) : 0;
  Reopen();
  if (error && defaultLog->IsOpen()) {
    AppendNote(Note(L"[!] Logger: %sA.log cannot replace the old copy (error %lu); the log was emptied instead",
                    defaultLog->path.c_str(), error));
  }
  CloseHandle(rotationLock);
}

void Logger::RotateLogFile(LogFile& log) {
  try {
    log.folder->Rename(log.name, log.name + L"A.log", true);
  } catch (const std::bad_alloc&) {
    // The reopen then goes on writing into the same file.
  }
}

DWORD Logger::RotateLogFileOrEmpty(LogFile& log) {
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;
  try {
    const std::wstring backup = log.name + L"A.log";
    if (log.folder->Rename(log.name, backup, true)) return 0;
    error = GetLastError();
    // Whatever stands at the copy's name (a file or link of someone else's) is no reason to let
    // the log grow without bound: take it away, and failing that, start the log afresh.
    if (log.folder->Remove(backup) && log.folder->Rename(log.name, backup, true)) return 0;
  } catch (const std::bad_alloc&) {
  }
  HANDLE file = CreateLogHandle(*log.folder, log.name);
  if (file != INVALID_HANDLE_VALUE) {
    if (!TruncateFile(file)) error = GetLastError();
    CloseHandle(file);
  }
  return error ? error : ERROR_GEN_FAILURE;
}

void WriteToLog(const char* bytes, DWORD length) {
  if (!bytes || length == 0) return;
  LoggerUse use;
  if (!use.live) return;
  Logger::GetInstance().WriteLogBytes(bytes, length);
}

void LogRawText(const wchar_t* text) {
  if (!text || !*text || loggerGone.load()) return;
  try {
    const std::string utf8 = platform::ToUtf8(text);
    if (utf8.empty() || utf8.size() > MAXDWORD) return;
    WriteToLog(utf8.data(), static_cast<DWORD>(utf8.size()));
  } catch (...) {
    // A line that cannot be converted is dropped.
  }
}

void LogTimestampedLine(const wchar_t* text) {
  if (loggerGone.load()) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  try {
    const std::wstring line =
        platform::Format(L"%hu/%02hu/%02hu %02hu:%02hu:%02hu.%03hu | %s\r\n", now.wYear, now.wMonth, now.wDay,
                         now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, text ? text : L"");
    LogRawText(line.c_str());
  } catch (...) {
    // Dropped, like any line that cannot be converted.
  }
}

void LogMessageV(const wchar_t* format, va_list args) {
  if (loggerGone.load()) return;
  std::wstring text;
  try {
    if (!format) {
      text = FormatFailureText(kFormatInvalidArg, nullptr);
    } else if (!platform::VFormat(text, format, args)) {
      text = FormatFailureText(kFormatFailed, format);
    }
  } catch (...) {
    try {
      text = L"[e] Logger FormatV exception ...; format string: ";
      if (format) text += format;
    } catch (...) {
      return;
    }
  }
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == L'\r' || text[end - 1] == L'\n')) --end;
  text.resize(end);
  LogTimestampedLine(text.c_str());
}

void LogMessage(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessageV(format, args);
  va_end(args);
}

void LogModuleAndOsVersion(HMODULE module) {
  if (!module) return;

  wchar_t fileName[MAX_PATH] = {0};
  const DWORD nameLength = GetModuleFileNameW(module, fileName, MAX_PATH);
  if (nameLength > 0 && nameLength < MAX_PATH) {
    DWORD ignored = 0;
    const DWORD infoSize = GetFileVersionInfoSizeW(fileName, &ignored);
    HGLOBAL block = infoSize ? GlobalAlloc(GMEM_MOVEABLE, infoSize) : nullptr;
    void* info = block ? GlobalLock(block) : nullptr;
    if (info && GetFileVersionInfoW(fileName, 0, infoSize, info)) {
      void* translation = nullptr;
      UINT translationLength = 0;
      if (VerQueryValueW(info, L"\\VarFileInfo\\Translation", &translation, &translationLength) && translation &&
          translationLength >= 2 * sizeof(WORD)) {
        WORD languageAndCodePage[2];
        std::memcpy(languageAndCodePage, translation, sizeof(languageAndCodePage));
        const std::wstring query = platform::Format(L"\\StringFileInfo\\%04x%04x\\FileVersion",
                                                    languageAndCodePage[0], languageAndCodePage[1]);
        void* value = nullptr;
        UINT valueLength = 0;
        if (!query.empty() && VerQueryValueW(info, query.c_str(), &value, &valueLength) && value &&
            valueLength > 0 && valueLength <= 28) {
          const wchar_t* version = static_cast<const wchar_t*>(value);
          const std::wstring text(version, wcsnlen(version, valueLength));
          if (!text.empty()) LogMessage(L"Module v%s", text.c_str());
        }
      }
    }
    if (info) GlobalUnlock(block);
    if (block) GlobalFree(block);
  }

  OSVERSIONINFOEXW os;
  std::memset(&os, 0, sizeof(os));
  os.dwOSVersionInfoSize = sizeof(os);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC proc = ntdll ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
  if (proc) {
    reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(proc))(reinterpret_cast<OSVERSIONINFOW*>(&os));
  } else {
    GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&os));
  }
  LogMessage(L"Windows v%lu.%lu.%lu", os.dwMajorVersion, os.dwMinorVersion, os.dwBuildNumber);
}

void GetProcessorName(std::wstring& vendor, std::wstring& brand) {
  std::string vendorText;
  std::string brandText;
  platform::GetProcessorIdentification(vendorText, brandText);
  vendor = AnsiToWide(vendorText.c_str());
  brand = AnsiToWide(brandText.c_str());
}

void LogSystemInformation() {
  try {
    std::wstring vendor;
    std::wstring brand;
    GetProcessorName(vendor, brand);
    std::wstring line = platform::Format(L"[i] Processor %s: %s.", vendor.c_str(), brand.c_str());

    MEMORYSTATUSEX memory;
    std::memset(&memory, 0, sizeof(memory));
    memory.dwLength = sizeof(memory);
    if (GlobalMemoryStatusEx(&memory)) {
      line += platform::Format(L" Available memory is %lldMB, %lldMB, %lldMB.",
                               static_cast<long long>(memory.ullTotalPhys >> 20),
                               static_cast<long long>(memory.ullAvailPhys >> 20),
                               static_cast<long long>(memory.ullAvailPageFile >> 20));
    }

    ULARGE_INTEGER freeToCaller;
    ULARGE_INTEGER total;
    ULARGE_INTEGER totalFree;
    if (GetDiskFreeSpaceExW(nullptr, &freeToCaller, &total, &totalFree)) {
      line += platform::Format(L" Available disk space is %lldMB.", static_cast<long long>(freeToCaller.QuadPart >> 20));
    }
    if (!line.empty()) LogTimestampedLine(line.c_str());
  } catch (...) {
    // The machine line is informational; without memory for it, it is left out.
  }
}
