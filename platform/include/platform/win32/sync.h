// sync family of the Windows layer: mutexes, events, semaphores and waitable timers. Every
// object is a slot of the machine root's shared namespace (POSIX shared memory with a robust
// process-shared mutex), so named objects are shared by every process of the root. Waits are
// in handles.h.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

// Object-specific access rights.
#define MUTANT_QUERY_STATE 0x0001u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define EVENT_QUERY_STATE 0x0001u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define SEMAPHORE_QUERY_STATE 0x0001u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u
#define TIMER_QUERY_STATE 0x0001u
#define TIMER_MODIFY_STATE 0x0002u
#define TIMER_ALL_ACCESS 0x001F0003u

// MsgWaitForMultipleObjects wake masks (a message on the thread queue ends the wait).
#define QS_ALLEVENTS 0x04BFu
#define QS_ALLINPUT 0x04FFu

typedef void(CALLBACK* PTIMERAPCROUTINE)(LPVOID lpArgToCompletionRoutine, DWORD dwTimerLowValue,
                                         DWORD dwTimerHighValue);

// Mutex slot: owner (pid, tid, process start time) and recursion; dead owner -> abandoned.
WL_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                  LPCSTR lpName);
WL_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                                  LPCWSTR lpName);
WL_API HANDLE WINAPI OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
WL_API HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
WL_API BOOL WINAPI ReleaseMutex(HANDLE hMutex); // 288 when the caller does not own it

// Event slot: signaled flag; PulseEvent wakes the waiters present at the call (generation).
WL_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                  BOOL bInitialState, LPCSTR lpName);
WL_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                  BOOL bInitialState, LPCWSTR lpName);
WL_API HANDLE WINAPI OpenEventA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
WL_API HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
WL_API BOOL WINAPI SetEvent(HANDLE hEvent);
WL_API BOOL WINAPI ResetEvent(HANDLE hEvent);
WL_API BOOL WINAPI PulseEvent(HANDLE hEvent);

// Semaphore slot: count and maximum; 298 when a release would pass the maximum.
WL_API HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes,
                                      LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName);
WL_API HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes,
                                      LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName);
WL_API HANDLE WINAPI OpenSemaphoreA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName);
WL_API HANDLE WINAPI OpenSemaphoreW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
WL_API BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

// Timer slot: absolute due time (CLOCK_REALTIME in FILETIME units) and period, checked by the
// waits. Negative due times are relative (100 ns units), positive ones absolute FILETIMEs. The
// completion routine is not called (the layer has no APCs).
WL_API HANDLE WINAPI CreateWaitableTimerA(LPSECURITY_ATTRIBUTES lpTimerAttributes,
                                          BOOL bManualReset, LPCSTR lpTimerName);
WL_API HANDLE WINAPI CreateWaitableTimerW(LPSECURITY_ATTRIBUTES lpTimerAttributes,
                                          BOOL bManualReset, LPCWSTR lpTimerName);
WL_API HANDLE WINAPI OpenWaitableTimerA(DWORD dwDesiredAccess, BOOL bInheritHandle,
                                        LPCSTR lpTimerName);
WL_API HANDLE WINAPI OpenWaitableTimerW(DWORD dwDesiredAccess, BOOL bInheritHandle,
                                        LPCWSTR lpTimerName);
WL_API BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                                    PTIMERAPCROUTINE pfnCompletionRoutine,
                                    LPVOID lpArgToCompletionRoutine, BOOL fResume);
WL_API BOOL WINAPI CancelWaitableTimer(HANDLE hTimer);

// A plain wait of the handles (no message queue): WaitForMultipleObjects, or Sleep for none.
WL_API DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                              DWORD dwMilliseconds, DWORD dwWakeMask);
