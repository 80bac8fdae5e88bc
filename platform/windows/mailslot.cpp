#include "platform/overlapped_mailslot.h"

namespace platform {

namespace {

// ntdll's NtCreateMailslotFile, as documented (it has no import library entry in MinGW).
using NtCreateMailslotFileFunction = NTSTATUS(NTAPI*)(PHANDLE file, ULONG desiredAccess, POBJECT_ATTRIBUTES attributes,
                                                      PIO_STATUS_BLOCK status, ULONG createOptions, ULONG mailslotQuota,
                                                      ULONG maximumMessageSize, PLARGE_INTEGER readTimeout);

// Wine's CreateMailslotW opens the mailslot for synchronous I/O only, and CreateThreadpoolIo then
// refuses it with ERROR_INVALID_PARAMETER; Windows' CreateMailslotW makes an asynchronous handle.
// So under Wine (Wine's ntdll exports wine_get_version) the mailslot is made as Windows makes it:
// NtCreateMailslotFile with CreateOptions 0. On Windows CreateMailslotW is called as it is.
NtCreateMailslotFileFunction WineMailslotCall() {
  static const NtCreateMailslotFileFunction call = []() -> NtCreateMailslotFileFunction {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return nullptr;
    return reinterpret_cast<NtCreateMailslotFileFunction>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateMailslotFile")));
  }();
  return call;
}

}  // namespace

HANDLE CreateOverlappedMailslot(LPCWSTR name, DWORD maximumMessageSize, DWORD readTimeout,
                                LPSECURITY_ATTRIBUTES security) {
  const NtCreateMailslotFileFunction create = WineMailslotCall();
  if (!create || !name) return CreateMailslotW(name, maximumMessageSize, readTimeout, security);

  UNICODE_STRING path{};
  if (!RtlDosPathNameToNtPathName_U(name, &path, nullptr, nullptr)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr,
                             security ? security->lpSecurityDescriptor : nullptr);
  if (security && security->bInheritHandle) attributes.Attributes |= OBJ_INHERIT;
  // A relative time in 100-nanosecond units; -1 waits forever.
  LARGE_INTEGER timeout;
  timeout.QuadPart = readTimeout == MAILSLOT_WAIT_FOREVER ? -1 : -static_cast<LONGLONG>(readTimeout) * 10000;
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      create(&handle, GENERIC_READ | SYNCHRONIZE | WRITE_DAC, &attributes, &io, 0, 0, maximumMessageSize, &timeout);
  RtlFreeUnicodeString(&path);
  if (status < 0) {
    SetLastError(RtlNtStatusToDosError(status));
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

}  // namespace platform
