// Interface of the process memory access library qmspa.dll. This stand-in gives the two
// services the layer can give honestly: the token of the logged-on user
// (QMSPA_ImpersonateProcessInMemory) and whether a program file is running
// (QMSPA_IsFileRunning, from the process list of the machine root). Process, module and
// thread memory walks are not available: their functions answer QMSPA_NOT_AVAILABLE (50), or
// null with that code as the thread's last error.
#pragma once

#include "platform/win32.h"

#include <cstdint>

extern "C" {

static constexpr int QMSPA_NOT_AVAILABLE = 50;   // ERROR_NOT_SUPPORTED
static constexpr int QMSPA_NOT_INITIALISED = 21; // ERROR_NOT_READY
static constexpr int QMSPA_LOGGED_ON_USER = 1;   // impersonation mode: the console's user

// The record of QMSPA_ImpersonateProcessInMemory (size first).
struct QMSPA_IMPERSONATION {
    uint32_t size; // at least sizeof(QMSPA_IMPERSONATION)
    uint32_t what; // 1: a token of a user
    uint32_t reserved[3];
    HANDLE token; // out: the user's token; the caller closes it
};

// Counted: every initialisation needs its free. 0.
int QMSPA_InitializeProcessMemoryAccessSystem(int reserved);
int QMSPA_FreeProcessMemoryAccessSystem(void);

// Not available. Process, module and thread blocks and find handles are opaque; the "InfoPtr"
// functions would read or write a block's information record.
int QMSPA_WrapperPID(DWORD processId, void** process);
int QMSPA_DestroyProcessBlk(void* process);
int QMSPA_IsProcessRunning(DWORD processId);
int QMSPA_GetProcessInMemoryFromName(const char* name, void** process);
int QMSPA_GetProcessInMemoryFromPID(DWORD processId, void** process);
void* QMSPA_FindFirstProcessInMemory(void** process);
int QMSPA_FindNextProcessInMemory(void* find, void** process);
int QMSPA_FindCloseProcessInMemory(void* find);
int QMSPA_GetProcessInfoPtr(void* process, int id, void* value);
int QMSPA_SetProcessInfoPtr(void* process, int id, const void* value);
void* QMSPA_FindFirstModuleInMemory(void* process, void** module);
int QMSPA_FindNextModuleInMemory(void* find, void** module);
int QMSPA_FindCloseModuleInMemory(void* find);
int QMSPA_GetModuleInfoPtr(void* module, int id, void* value);
int QMSPA_SetModuleInfoPtr(void* module, int id, const void* value);
void* QMSPA_FindFirstThreadProcessInMemory(void* process, void** thread);
int QMSPA_FindNextThreadProcessInMemory(void* find, void** thread);
int QMSPA_FindCloseThreadProcessInMemory(void* find);
int QMSPA_GetThreadInfoPtr(void* thread, int id, void* value);
int QMSPA_SetThreadInfoPtr(void* thread, int id, const void* value);

// Mode QMSPA_LOGGED_ON_USER: the calling thread impersonates the user of the console session
// and record->token receives that user's token. 0, or a Win32 error: 87 bad mode or record,
// 21 not initialised, 1312 no console session, or the layer's error for the token.
int QMSPA_ImpersonateProcessInMemory(int mode, void* record); // a QMSPA_IMPERSONATION
// The calling thread stops impersonating. 0.
int QMSPA_RevertToSelf(void);
// 1 when a process of the machine runs the program file (full path, any letter case), else 0.
int QMSPA_IsFileRunning(const char* path);

// Test control (outside/common/standin_control.h).
int qmspa_TestControl(int command, const char* name, long long value, char* buffer, unsigned size);
}
