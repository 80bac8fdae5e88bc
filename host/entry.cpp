#include "host/entry.h"

#include <cstring>

#include "host/log.h"

HANDLE StopEvent = nullptr;
HANDLE RunningMutex = nullptr;
int LogVerbosity = 1;
HINSTANCE ModuleInstance = nullptr;

namespace {

constexpr wchar_t kRunningMutexPrefix[] = L"Global\\Ostrik.Mutex.Running.{42169FAC-4F73-4069-B937-76A20C3B05FB}.";
constexpr long long kInt32Min = -2147483647LL - 1;
constexpr long long kInt32Max = 2147483647LL;

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// Reads blanks, a sign and digits; outOfRange tells whether the value left the 32-bit range,
// in which case the returned value is the nearest limit.
long long ParseSigned32(const wchar_t* text, bool& outOfRange) {
  outOfRange = false;
  if (!text) return 0;
  while (IsBlank(*text)) ++text;
  bool negative = false;
  if (*text == L'+' || *text == L'-') {
    negative = *text == L'-';
    ++text;
  }
  long long magnitude = 0;
  for (; *text >= L'0' && *text <= L'9'; ++text) {
    if (magnitude <= kInt32Max + 1) magnitude = magnitude * 10 + (*text - L'0');
  }
  long long value = negative ? -magnitude : magnitude;
  if (value > kInt32Max) {
    outOfRange = true;
    value = kInt32Max;
  } else if (value < kInt32Min) {
    outOfRange = true;
    value = kInt32Min;
  }
  return value;
}

// A failing call that left no error code must still not read as success.
DWORD LastErrorOrFailure() {
  const DWORD error = GetLastError();
  return error != 0 ? error : ERROR_INVALID_FUNCTION;
}

}  // namespace

bool SplitCommandLine(const wchar_t* tail, std::vector<std::wstring>& args) {
  args.clear();
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(tail ? tail : L"", &count);
  if (!argv) return false;
  bool ok = true;
  try {
    for (int i = 0; i < count; ++i) args.emplace_back(argv[i] ? argv[i] : L"");
  } catch (...) {
    ok = false;
  }
  LocalFree(argv);
  return ok;
}

DWORD ParseParentProcessId(const wchar_t* text) {
  bool outOfRange = false;
  const long long value = ParseSigned32(text, outOfRange);
  if (outOfRange) return 0;
  return static_cast<DWORD>(static_cast<int>(value));
}

int ParseVerbosity(const wchar_t* text) {
  bool outOfRange = false;
  return static_cast<int>(ParseSigned32(text, outOfRange));
}

std::wstring RunningMutexName(const std::wstring& hostEndpointName) {
  return kRunningMutexPrefix + hostEndpointName;
}

void ReleaseEveryoneSecurityAttributes(EveryoneSecurityAttributes* record) {
  if (!record) return;
  if (record->everyoneSid) FreeSid(record->everyoneSid);
  if (record->dacl) LocalFree(record->dacl);
  if (record->descriptor) LocalFree(record->descriptor);
  std::memset(record, 0, sizeof(*record));
}

DWORD MakeEveryoneSecurityAttributes(EveryoneSecurityAttributes* record) {
  if (!record) return ERROR_INVALID_PARAMETER;
  std::memset(record, 0, sizeof(*record));

  SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
  if (!AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &record->everyoneSid)) {
    const DWORD error = LastErrorOrFailure();
    ReleaseEveryoneSecurityAttributes(record);
    return error;
  }

  EXPLICIT_ACCESSW access;
  std::memset(&access, 0, sizeof(access));
  access.grfAccessPermissions = SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = static_cast<LPWSTR>(record->everyoneSid);
  const DWORD aclResult = SetEntriesInAclW(1, &access, nullptr, &record->dacl);
  if (aclResult != ERROR_SUCCESS) {
    ReleaseEveryoneSecurityAttributes(record);
    return aclResult;
  }

  record->descriptor = static_cast<PSECURITY_DESCRIPTOR>(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
  if (!record->descriptor) {
    ReleaseEveryoneSecurityAttributes(record);
    return ERROR_OUTOFMEMORY;
  }
  if (!InitializeSecurityDescriptor(record->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(record->descriptor, TRUE, record->dacl, FALSE)) {
    const DWORD error = LastErrorOrFailure();
    ReleaseEveryoneSecurityAttributes(record);
    return error;
  }

  record->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  record->attributes.lpSecurityDescriptor = record->descriptor;
  record->attributes.bInheritHandle = FALSE;
  return 0;
}

bool RunningMutexExists(const std::wstring& hostEndpointName) {
  HANDLE existing = OpenMutexW(SYNCHRONIZE, FALSE, RunningMutexName(hostEndpointName).c_str());
  if (!existing) return false;
  CloseHandle(existing);
  return true;
}

bool CreateRunningMutex(const std::wstring& hostEndpointName) {
  EveryoneSecurityAttributes security;
  if (MakeEveryoneSecurityAttributes(&security) != 0) return true;
  SetLastError(0);
  HANDLE mutex = CreateMutexW(&security.attributes, FALSE, RunningMutexName(hostEndpointName).c_str());
  const DWORD error = GetLastError();
  ReleaseEveryoneSecurityAttributes(&security);
  if (!mutex) return false;
  // Two workers started together can both miss each other's mutex in OpenMutexW; the one
  // that did not create it leaves, as if it had found it there.
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  RunningMutex = mutex;
  return true;
}

bool ClaimRunningMutex(const std::wstring& hostEndpointName) {
  if (RunningMutexExists(hostEndpointName)) return false;
  return CreateRunningMutex(hostEndpointName);
}

void ReleaseRunningMutex() {
  if (RunningMutex) {
    CloseHandle(RunningMutex);
    RunningMutex = nullptr;
  }
}

void StartLog(const wchar_t* path) {
  Logger::GetInstance().SetDefaultLogFile(path);
  LogRawText(L"\r\n\r\n");
  LogTimestampedLine(std::wstring(42, L'-').c_str());
  if (ModuleInstance) LogModuleAndOsVersion(static_cast<HMODULE>(ModuleInstance));
  LogTimestampedLine(GetCommandLineW());
}

ParentWatch::ParentWatch(DWORD parentProcessId) : parentProcessId(parentProcessId), parent(nullptr) {
  if (IsWatching()) parent = OpenProcess(SYNCHRONIZE, FALSE, parentProcessId);
}

ParentWatch::~ParentWatch() {
  if (parent) CloseHandle(parent);
}

bool ParentWatch::ParentGone() const {
  if (!IsWatching()) return false;
  if (!parent) return true;
  return WaitForSingleObject(parent, 0) != WAIT_TIMEOUT;
}

void RunMainLoop(const ParentWatch& watch, void (*everySecond)()) {
  for (;;) {
    if (WaitForSingleObject(StopEvent, 1000) == WAIT_OBJECT_0) return;
    if (everySecond) everySecond();
    if (!watch.IsWatching()) continue;
    if (watch.ParentGone()) {
      SetEvent(StopEvent);
      LogMessage(L"[i] Parent process (%d) not found shuting down!", static_cast<int>(watch.ParentProcessId()));
      return;
    }
  }
}
