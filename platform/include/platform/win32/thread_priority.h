// Thread priorities (a header of its own beside threads.h, so that the layer's other callers
// do not depend on it).
#pragma once

#include "platform/win32/threads.h"

// Thread priorities: a per-thread value of this process (THREAD_PRIORITY_NORMAL until set);
// SetThreadPriority keeps it and, at THREAD_PRIORITY_LOWEST or below, also raises the thread's
// nice value (a later higher priority leaves the nice value as the host allows).
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7fffffff
WL_API BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority); // 87 for another value
WL_API int WINAPI GetThreadPriority(HANDLE hThread); // THREAD_PRIORITY_ERROR_RETURN with 6
