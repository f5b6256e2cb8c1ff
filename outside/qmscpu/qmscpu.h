// Interface of the CPU usage control library qmscpu.dll: a CPU system handle keeps a budget
// for each thread added to it, and answers whether the thread may run now, from the CPU time
// the thread has used in the current measuring window against the wall time of that window.
//
// Results are 0 on success or a Win32-style code:
//   QMCPU_REFUSED (9)  the thread used more than its budget (QMCPU_IsExecutionAllowed only),
//   6  the handle is not a live CPU system of this library,
//   87 bad argument (unknown thread, thread not added, mode or setting out of range),
//   183 the thread was added already.
#pragma once

#include "platform/win32.h"

#include <cstdint>

extern "C" {

typedef void* QMCPU_HANDLE;

static constexpr int QMCPU_REFUSED = 9;

// Thread modes.
static constexpr int QMCPU_MODE_NORMAL = 1000; // default budget 50 % of one CPU
static constexpr int QMCPU_MODE_LOW = 1001;    // default budget 25 % of one CPU
static constexpr int QMCPU_MODE_FREE = 3;      // no budget: always allowed

// Thread settings (QMCPU_SetThreadConfigInt), each replacing its mode's default.
static constexpr int QMCPU_CFG_PERCENT = 0;      // budget, 1..100 % of one CPU
static constexpr int QMCPU_CFG_WINDOW_MS = 1;    // measuring window, 100..60000 ms (1000)
static constexpr int QMCPU_CFG_GRACE_MS = 2;     // CPU time free of the budget per window (0)
static constexpr int QMCPU_CFG_MAX_REFUSALS = 3; // refusals in a row before one is let
                                                 // through anyway; 0 (default): no limit

// A new CPU system; null with the thread's last error when it cannot be made.
QMCPU_HANDLE QMCPU_InitializeCPUSystem(int reserved);
int QMCPU_FreeCPUSystem(QMCPU_HANDLE system);
// Threads are given by their Win32 thread id; a new thread starts in QMCPU_MODE_NORMAL.
int QMCPU_AddThread(QMCPU_HANDLE system, DWORD threadId);
int QMCPU_RemoveThread(QMCPU_HANDLE system, DWORD threadId);
int QMCPU_SetThreadMode(QMCPU_HANDLE system, DWORD threadId, int mode);
int QMCPU_SetThreadConfigInt(QMCPU_HANDLE system, DWORD threadId, int id, int value);
// For the calling thread when it was added, else for the first thread added: 0 allowed,
// QMCPU_REFUSED while over budget.
int QMCPU_IsExecutionAllowed(QMCPU_HANDLE system);

// Test control (outside/common/standin_control.h). Settings "wall_ms" and "cpu_ms" replace
// the clocks: the wall time and every thread's CPU time, in milliseconds.
int qmscpu_TestControl(int command, const char* name, long long value, char* buffer, unsigned size);
}
