// The library's exported interface: the ten ScanCore_ functions (extern "C", WINAPI). Nothing
// throws out of them; every failure is a result code, recorded as the calling thread's last
// error (and the session's where one is named) as each function says.
#pragma once

#include "platform/win32.h"

#include <cstdint>

extern "C" {
// 104733; no state check, nothing recorded.
int WINAPI ScanCore_GetCurrentVersion();
// The version gate: 0 for 104711..104733 (ready), 4096 older, 4097 newer (back to loaded).
int WINAPI ScanCore_InitializeAPI(unsigned version);
// A session from the caller's 614-byte block (AnalysisSystemInitData), or null.
void* WINAPI ScanCore_InitializeAnalysisSystem(const void* block);
int WINAPI ScanCore_FreeAnalysisSystem(void* session);
// One option of the session; value is an integer or a pointer, by option.
int WINAPI ScanCore_ConfigureAnalysis(void* session, unsigned id, uintptr_t value);
// An empty item list; params is null or a block whose first word is its size (at least 4).
void* WINAPI ScanCore_CreateAnalizableItemsList(const unsigned* params);
int WINAPI ScanCore_FreeAnalizableItemsList(void* list);
int WINAPI ScanCore_AddAnalizableItem(void* list, unsigned type, const void* descriptor);
// Runs the analysis of the list on the calling thread.
int WINAPI ScanCore_Analyse(void* session, void* list);
// The session's last code for this thread, else this thread's last significant code.
int WINAPI ScanCore_GetLastError(void* session);
}
