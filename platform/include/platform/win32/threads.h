// threads family of the Windows layer: threads (pthreads with a waitable slot in the machine
// root's namespace), pseudo handles, sleeping, critical sections, interlocked operations and
// thread-local storage.
//
// TerminateThread is not provided: a thread is never killed. Code that must end a thread asks
// it to stop (an event or a flag), waits for its handle with a bound, and leaves a thread that
// does not stop to the end of the process.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu

#define THREAD_TERMINATE 0x0001u
#define THREAD_SUSPEND_RESUME 0x0002u
#define THREAD_GET_CONTEXT 0x0008u
#define THREAD_SET_CONTEXT 0x0010u
#define THREAD_SET_INFORMATION 0x0020u
#define THREAD_QUERY_INFORMATION 0x0040u
#define THREAD_QUERY_LIMITED_INFORMATION 0x0800u
#define THREAD_ALL_ACCESS 0x001FFFFFu

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// pthread_create (detached) with the given stack size; the new thread publishes its tid and,
// when created suspended, blocks before the start routine until ResumeThread.
WL_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                  LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                  DWORD dwCreationFlags, LPDWORD lpThreadId);
// Previous suspend count; releases the start gate of a suspended thread at zero.
WL_API DWORD WINAPI ResumeThread(HANDLE hThread);
// Counts only for a thread still held at its start gate; a running thread cannot be stopped:
// (DWORD)-1 with 50.
WL_API DWORD WINAPI SuspendThread(HANDLE hThread);
WL_API BOOL WINAPI GetExitCodeThread(HANDLE hThread,
                                     LPDWORD lpExitCode); // STILL_ACTIVE while running
WL_API void WINAPI ExitThread(DWORD dwExitCode); // signals the thread's slot, then pthread_exit
// A thread of this process by id (gettid); 87 for an unknown id.
WL_API HANDLE WINAPI OpenThread(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwThreadId);
WL_API DWORD WINAPI GetThreadId(HANDLE hThread);
WL_API HANDLE WINAPI GetCurrentThread(void); // pseudo handle (HANDLE)-2

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
// A thread's priority level as Windows keeps it, per thread id of this process (normal until
// set). At THREAD_PRIORITY_LOWEST or below the thread's nice value is also raised; a later
// higher level lowers it again as far as the host allows. Other values than the seven levels
// answer 87 (platform/src/kernel/thread_priority.cpp).
WL_API int WINAPI GetThreadPriority(HANDLE hThread); // THREAD_PRIORITY_ERROR_RETURN, last error 6
WL_API BOOL WINAPI SetThreadPriority(HANDLE hThread, int priority);
WL_API DWORD WINAPI GetCurrentThreadId(void);  // gettid()
WL_API DWORD WINAPI GetCurrentProcessId(void); // getpid()

WL_API void WINAPI Sleep(DWORD dwMilliseconds);                     // nanosleep
WL_API DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable); // nanosleep; answers 0
WL_API BOOL WINAPI SwitchToThread(void);                            // sched_yield

// A recursive pthread mutex kept inside the structure, plus the owner and recursion count
// for readers of the fields.
typedef struct _RTL_CRITICAL_SECTION {
    PVOID DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread; // thread id of the owner, 0 when free
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
    alignas(8) BYTE Impl[48]; // pthread_mutex_t
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

WL_API void WINAPI
InitializeCriticalSection(LPCRITICAL_SECTION cs); // pthread_mutex_init, recursive
WL_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin);
WL_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);    // pthread_mutex_lock
WL_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs); // pthread_mutex_trylock
WL_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);    // pthread_mutex_unlock
WL_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);   // pthread_mutex_destroy

// Sequentially consistent atomics (__atomic builtins); they work on shared views too.
WL_API LONG WINAPI InterlockedIncrement(LONG volatile* p);
WL_API LONG WINAPI InterlockedDecrement(LONG volatile* p);
WL_API LONG WINAPI InterlockedExchange(LONG volatile* p, LONG value);
WL_API LONG WINAPI InterlockedExchangeAdd(LONG volatile* p, LONG value);
WL_API LONG WINAPI InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand);
WL_API PVOID WINAPI InterlockedExchangePointer(PVOID volatile* p, PVOID value);
WL_API PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange,
                                                      PVOID comparand);

// Thread-local storage over pthread keys.
WL_API DWORD WINAPI TlsAlloc(void);                 // TLS_OUT_OF_INDEXES when none is left
WL_API LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex); // sets last error 0 on success
WL_API BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);
WL_API BOOL WINAPI TlsFree(DWORD dwTlsIndex);
