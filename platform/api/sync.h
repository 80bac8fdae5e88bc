// Handles, events, mutexes, waits, critical sections, SRW locks, interlocked operations, threads.
#pragma once
#include "platform/api/errors.h"
#include "platform/api/security.h"

// A wait's result names what ended it: for WaitForMultipleObjects, WAIT_OBJECT_0 + i means handle
// i was signalled (2 for the third handle), and WAIT_ABANDONED_0 + i means mutex i was abandoned.
#define WAIT_OBJECT_0 ((DWORD)0x00000000L)
#define WAIT_ABANDONED ((DWORD)0x00000080L)
#define WAIT_ABANDONED_0 ((DWORD)0x00000080L)
#define WAIT_IO_COMPLETION ((DWORD)0x000000C0L)
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
// Upper bound on nCount for WaitForMultipleObjects.
#define MAXIMUM_WAIT_OBJECTS 64

#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x1F0003u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x1F0001u
// Bits for CreateEventExW's dwFlags, ORed together: 3 asks for a manual-reset event that starts
// signalled, and 0 asks for an auto-reset event that starts clear.
#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u
#define CREATE_MUTEX_INITIAL_OWNER 0x00000001u

#define THREAD_TERMINATE 0x0001u
#define THREAD_QUERY_INFORMATION 0x0040u
#define THREAD_ALL_ACCESS 0x1FFFFFu
// CreateThread flag: the thread is made but does not run until ResumeThread.
#define CREATE_SUSPENDED 0x00000004u
// CreateThread flag: dwStackSize is taken as the stack's reservation rather than its initial
// commit.
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

BOOL CloseHandle(HANDLE hObject);

// Events. Named events are not supported (ERROR_NOT_SUPPORTED); the system uses unnamed ones.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES lpEventAttributes, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// Mutexes. Names live in one machine-wide namespace ("Global\", "Local\" or no prefix): the
// name exists while any process holds a handle to it. Ownership (waits, ReleaseMutex) is per
// process.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL ReleaseMutex(HANDLE hMutex);

// Waits on events, mutexes, threads and processes.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                               BOOL bAlertable);

// Critical sections: recursive, with spinning before sleeping.
typedef struct _RTL_CRITICAL_SECTION_DEBUG *PRTL_CRITICAL_SECTION_DEBUG;
typedef struct _RTL_CRITICAL_SECTION {
  PRTL_CRITICAL_SECTION_DEBUG DebugInfo;
  LONG LockCount;       // the lock word: 0 free, 1 held, 2 held with sleepers
  // Number of nested Enters by the owning thread; each needs its own Leave before the lock is free
  // again.
  LONG RecursionCount;
  HANDLE OwningThread;  // owner's thread id
  HANDLE LockSemaphore;
  // How many times a contended Enter spins before sleeping, set by the Initialize calls that take
  // a spin count and by SetCriticalSectionSpinCount.
  ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION, CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

// A critical section must be initialised by one of these three calls before its first Enter, and
// deleted only when no thread holds it or waits on it.
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount, DWORD Flags);
// Returns the previous spin count.
DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Returns TRUE having taken or re-entered the lock, or FALSE at once if another thread holds it.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Slim reader/writer locks: not recursive; a waiting writer holds back new readers.
typedef struct _RTL_SRWLOCK {
  PVOID Ptr;
} RTL_SRWLOCK, SRWLOCK, *PSRWLOCK;
// A zero pointer is an unlocked lock, so a static SRWLOCK can be set up with SRWLOCK_INIT and
// needs no InitializeSRWLock call.
#define RTL_SRWLOCK_INIT {0}
#define SRWLOCK_INIT RTL_SRWLOCK_INIT

void InitializeSRWLock(PSRWLOCK SRWLock);
void AcquireSRWLockExclusive(PSRWLOCK SRWLock);
void AcquireSRWLockShared(PSRWLOCK SRWLock);
void ReleaseSRWLockExclusive(PSRWLOCK SRWLock);
void ReleaseSRWLockShared(PSRWLOCK SRWLock);
// Both return TRUE only if the lock was taken without waiting.
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK SRWLock);
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK SRWLock);

// Condition variables over critical sections and SRW locks.
typedef struct _RTL_CONDITION_VARIABLE {
  PVOID Ptr;
} RTL_CONDITION_VARIABLE, CONDITION_VARIABLE, *PCONDITION_VARIABLE;
#define RTL_CONDITION_VARIABLE_INIT {0}
#define CONDITION_VARIABLE_INIT RTL_CONDITION_VARIABLE_INIT
// Flags value for SleepConditionVariableSRW when the caller holds the lock shared; 0 means held
// exclusive.
#define CONDITION_VARIABLE_LOCKMODE_SHARED 0x1
void InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
// Both Sleep calls release the given lock while waiting and hold it again on return, and return
// FALSE when dwMilliseconds runs out. Wakes can be spurious, so callers recheck their condition in
// a loop.
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE ConditionVariable, PCRITICAL_SECTION CriticalSection,
                              DWORD dwMilliseconds);
BOOL SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable, PSRWLOCK SRWLock, DWORD dwMilliseconds,
                               ULONG Flags);
void WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
void WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable);

// Interlocked operations: full barriers, as on Windows.
inline LONG InterlockedIncrement(LONG volatile *Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile *Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile *Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition: *Addend 10 with Value 3 stores 13 but returns 10, where
// InterlockedAdd would return 13.
inline LONG InterlockedExchangeAdd(LONG volatile *Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAdd(LONG volatile *Addend, LONG Value) {
  return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
// Always returns the value found at Destination: on failure the builtin writes the current value
// into Comperand, and on success Comperand already equals it. With *Destination 7, Comperand 7 and
// Exchange 9, it stores 9 and returns 7; with *Destination 8, it stores nothing and returns 8.
// Callers test success by comparing the result with Comperand; the strong form (false) never fails
// spuriously.
inline LONG InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comperand) {
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comperand;
}
// Or, And and Xor return the value before the operation: *Destination 0x5 ORed with 0x2 becomes
// 0x7, and the call returns 0x5.
inline LONG InterlockedOr(LONG volatile *Destination, LONG Value) {
  return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile *Destination, LONG Value) {
  return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedXor(LONG volatile *Destination, LONG Value) {
  return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}
// The 64-bit forms keep the 32-bit rule: Increment, Decrement and Add return the new value, while
// ExchangeAdd, Or and And return the old one.
inline LONG64 InterlockedIncrement64(LONG64 volatile *Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(LONG64 volatile *Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(LONG64 volatile *Target, LONG64 Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile *Addend, LONG64 Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAdd64(LONG64 volatile *Addend, LONG64 Value) {
  return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile *Destination, LONG64 Exchange, LONG64 Comperand) {
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comperand;
}
inline LONG64 InterlockedOr64(LONG64 volatile *Destination, LONG64 Value) {
  return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAnd64(LONG64 volatile *Destination, LONG64 Value) {
  return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile *Target, PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Same return rule as InterlockedCompareExchange, applied to a pointer.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile *Destination, PVOID Exchange, PVOID Comperand) {
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comperand;
}
// A sequentially consistent fence that orders all loads and stores around it, not only those on
// one variable.
inline void MemoryBarrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#if defined(__x86_64__) || defined(__i386__)
// The x86 pause instruction, a hint for spin-wait loops; on other targets it expands to nothing.
#define YieldProcessor() __builtin_ia32_pause()
#else
#define YieldProcessor() ((void)0)
#endif

// Threads.
typedef DWORD(WINAPI *PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
// Returns the previous suspend count, or (DWORD)-1 on failure; a thread made with CREATE_SUSPENDED
// starts running when this drops the count to zero.
DWORD ResumeThread(HANDLE hThread);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
[[noreturn]] void ExitThread(DWORD dwExitCode);
DWORD GetCurrentThreadId(void);
DWORD GetThreadId(HANDLE Thread);
// A pseudo handle that always means the calling thread; CloseHandle ignores it.
HANDLE GetCurrentThread(void);

void Sleep(DWORD dwMilliseconds);
// With bAlertable set, it returns WAIT_IO_COMPLETION early if a queued completion routine ran;
// otherwise it returns 0 after the full delay.
DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
// Returns FALSE when no other thread was ready to run.
BOOL SwitchToThread(void);

#ifdef UNICODE
// Under UNICODE the plain names map to the wide-character forms.
#define CreateEvent CreateEventW
#define CreateMutex CreateMutexW
#define OpenMutex OpenMutexW
#endif
