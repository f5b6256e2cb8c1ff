// Thread priorities: declared with the other thread functions in threads.h. SetThreadPriority
// keeps a per-thread value of this process (THREAD_PRIORITY_NORMAL until set) and, at
// THREAD_PRIORITY_LOWEST or below, also raises the thread's nice value (a later higher priority
// lowers it again as far as the host allows).
#pragma once

#include "platform/win32/threads.h"
