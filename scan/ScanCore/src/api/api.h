// The library's exported interface: the ten ScanCore_ functions (extern "C", WINAPI), the
// process-wide interface state and the per-thread last errors behind ScanCore_GetLastError.
#pragma once

#include "platform/win32.h"

#include <cstdint>

extern "C" {
int WINAPI ScanCore_GetCurrentVersion();
int WINAPI ScanCore_InitializeAPI(unsigned version);
void* WINAPI ScanCore_InitializeAnalysisSystem(const void* block);
int WINAPI ScanCore_FreeAnalysisSystem(void* handle);
int WINAPI ScanCore_ConfigureAnalysis(void* handle, unsigned id, intptr_t value);
void* WINAPI ScanCore_CreateAnalizableItemsList(const unsigned* params);
int WINAPI ScanCore_FreeAnalizableItemsList(void* list);
int WINAPI ScanCore_AddAnalizableItem(void* list, unsigned type, const void* descriptor);
int WINAPI ScanCore_Analyse(void* handle, void* list);
int WINAPI ScanCore_GetLastError(void* handle);
}
