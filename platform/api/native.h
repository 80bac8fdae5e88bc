// NtQuerySystemInformation (process list) and the session services.
#pragma once
#include "platform/api/errors.h"

typedef LONG KPRIORITY;

// Holds ids, not openable handles: UniqueProcess and UniqueThread carry the process and thread
// numbers in handle-sized fields.
typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef struct _VM_COUNTERS {
  SIZE_T PeakVirtualSize;
  SIZE_T VirtualSize;
  ULONG PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
} VM_COUNTERS, *PVM_COUNTERS;

#ifndef OSTRIK_HAVE_IO_COUNTERS
#define OSTRIK_HAVE_IO_COUNTERS
// Guarded so that another header declaring IO_COUNTERS can be included in the same unit without a
// redefinition.
typedef struct _IO_COUNTERS {
  ULONGLONG ReadOperationCount;
  ULONGLONG WriteOperationCount;
  ULONGLONG OtherOperationCount;
  ULONGLONG ReadTransferCount;
  ULONGLONG WriteTransferCount;
  ULONGLONG OtherTransferCount;
} IO_COUNTERS, *PIO_COUNTERS;
#endif

// The SDK names only a few classes; the extended process list (57) is passed as
// (SYSTEM_INFORMATION_CLASS)57 on both builds.
typedef enum _SYSTEM_INFORMATION_CLASS {
  SystemBasicInformation = 0,
  SystemProcessorInformation = 1,
  SystemPerformanceInformation = 2,
  SystemTimeOfDayInformation = 3,
  SystemProcessInformation = 5,
  SystemProcessorPerformanceInformation = 8,
  SystemHandleInformation = 16,
  SystemPagefileInformation = 18,
  SystemInterruptInformation = 23,
  SystemExceptionInformation = 33,
  SystemRegistryQuotaInformation = 37,
  SystemLookasideInformation = 45
} SYSTEM_INFORMATION_CLASS;

// Field names as the SDK's winternl.h; offsets as the kernel's record (CreateTime at 32,
// UniqueProcessId at 80, 256 bytes in all on x64).
typedef struct _SYSTEM_PROCESS_INFORMATION {
  // Byte distance to the next process record in the same buffer, with 0 marking the last record;
  // NumberOfThreads thread records follow this record directly, using the extended layout for
  // class 57.
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  LARGE_INTEGER Reserved[3];
  // The offset follows from 4 + 4 + 24 bytes of Reserved = 32.
  LARGE_INTEGER CreateTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER KernelTime;
  // Length and MaximumLength count bytes, not characters, and Buffer need not end in a NUL.
  UNICODE_STRING ImageName;
  KPRIORITY BasePriority;
  // The process id is stored in a HANDLE-sized field; cast it through ULONG_PTR to get a DWORD
  // pid.
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
  ULONG HandleCount;
  ULONG SessionId;
  ULONG PageDirectoryBase;
  VM_COUNTERS VirtualMemoryCounters;
  SIZE_T PrivatePageCount;
  IO_COUNTERS IoCounters;
} SYSTEM_PROCESS_INFORMATION, *PSYSTEM_PROCESS_INFORMATION;

typedef struct _SYSTEM_THREAD_INFORMATION {
  LARGE_INTEGER Reserved1[3];
  ULONG Reserved2;
  PVOID StartAddress;
  CLIENT_ID ClientId;
  KPRIORITY Priority;
  LONG BasePriority;
  ULONG Reserved3;
  ULONG ThreadState;
  ULONG WaitReason;
} SYSTEM_THREAD_INFORMATION, *PSYSTEM_THREAD_INFORMATION;

// Not in the SDK headers: the thread record of the extended list (class 57).
typedef struct _SYSTEM_EXTENDED_THREAD_INFORMATION {
  SYSTEM_THREAD_INFORMATION ThreadInfo;
  PVOID StackBase;
  PVOID StackLimit;
  PVOID Win32StartAddress;
  PVOID TebBase;
  ULONG_PTR Reserved2;
  ULONG_PTR Reserved3;
  ULONG_PTR Reserved4;
} SYSTEM_EXTENDED_THREAD_INFORMATION, *PSYSTEM_EXTENDED_THREAD_INFORMATION;

// When the buffer is too small, the call fails and reports the needed size in ReturnLength; the
// process list can grow between calls, so callers retry with a larger buffer in a loop.
NTSTATUS NTAPI NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS SystemInformationClass,
                                        PVOID SystemInformation, ULONG SystemInformationLength,
                                        PULONG ReturnLength);

// Sessions.
BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD *pSessionId);

#define WTS_CURRENT_SERVER_HANDLE ((HANDLE)NULL)

typedef enum _WTS_CONNECTSTATE_CLASS {
  WTSActive,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit
} WTS_CONNECTSTATE_CLASS;

typedef struct _WTS_SESSION_INFOW {
  DWORD SessionId;
  LPWSTR pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOW, *PWTS_SESSION_INFOW;

// Returns an array of *pCount entries allocated by the service; release it with WTSFreeMemory,
// which also frees the station name strings the entries point to.
BOOL WINAPI WTSEnumerateSessionsW(HANDLE hServer, DWORD Reserved, DWORD Version,
                                  PWTS_SESSION_INFOW *ppSessionInfo, DWORD *pCount);
VOID WINAPI WTSFreeMemory(PVOID pMemory);
