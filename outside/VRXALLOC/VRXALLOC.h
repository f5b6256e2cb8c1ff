// Allocation library VRXALLOC.dll, called by ordinal (each ordinal also has a name of its own).
// Kernel objects are those of the Windows layer.
//
//   1  VrxAlloc_Allocate(size, flags)                 malloc; null on failure
//   2  VrxAlloc_AllocateZeroed(count, size, null)     calloc
//   3  VrxAlloc_Reallocate(block, size)               realloc
//   4  VrxAlloc_Free(block)                           free
//   5  VrxAlloc_DuplicateText(text)                   new copy of a text
//   26 VrxAlloc_RegisterModule(kind, version)         0; kept for the test control's records
//   28 VrxAlloc_FreeAt(void** block)                  frees *block and clears it
//   29 VrxAlloc_CreateMapping(file, sa, protect, high, low, name)   CreateFileMappingA
//   31 VrxAlloc_MapView(mapping, access, high, low, bytes)          MapViewOfFile
//   32 VrxAlloc_UnmapView(view)   33 VrxAlloc_CloseHandle(handle)   1 success, 0 failure
//   38 VrxAlloc_CreateMutex(sa, owned, name, global)  CreateMutexA ("Global\" + name when global)
//   40 VrxAlloc_ReleaseMutex(mutex)
//   34 VrxAlloc_CreateEvent(sa, manual, signalled, name, global)    CreateEventA, same naming
//   36 VrxAlloc_SetEvent(event)   37 VrxAlloc_ResetEvent(event)
//   41 VrxAlloc_Wait(handle, milliseconds)            0 signalled, 128 abandoned, 258 time-out
//   9  VrxAlloc_OpenBlock(name, global)               named shared block, or null
//   10 VrxAlloc_CreateBlock(name, size, global)       opens or creates it (zero-filled)
//   13 VrxAlloc_BlockAddress(block)   11 VrxAlloc_CloseBlock(block)
#pragma once

#include "platform/win32.h"

#include <cstddef>

extern "C" {
void* VrxAlloc_Allocate(size_t size, unsigned flags);
void* VrxAlloc_AllocateZeroed(size_t count, size_t size, void* reserved);
void* VrxAlloc_Reallocate(void* block, size_t size);
void VrxAlloc_Free(void* block);
char* VrxAlloc_DuplicateText(const char* text);
int VrxAlloc_RegisterModule(unsigned kind, unsigned version);
void VrxAlloc_FreeAt(void** block);
HANDLE VrxAlloc_CreateMapping(HANDLE file, SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD high,
                              DWORD low, const char* name);
void* VrxAlloc_MapView(HANDLE mapping, DWORD access, DWORD high, DWORD low, size_t bytes);
int VrxAlloc_UnmapView(void* view);
int VrxAlloc_CloseHandle(HANDLE handle);
HANDLE VrxAlloc_CreateMutex(SECURITY_ATTRIBUTES* sa, int owned, const char* name, int global);
int VrxAlloc_ReleaseMutex(HANDLE mutex);
HANDLE VrxAlloc_CreateEvent(SECURITY_ATTRIBUTES* sa, int manual, int signalled, const char* name,
                            int global);
int VrxAlloc_SetEvent(HANDLE event);
int VrxAlloc_ResetEvent(HANDLE event);
DWORD VrxAlloc_Wait(HANDLE handle, DWORD milliseconds);
void* VrxAlloc_OpenBlock(const char* name, int global);
void* VrxAlloc_CreateBlock(const char* name, size_t size, int global);
void* VrxAlloc_BlockAddress(void* block);
void VrxAlloc_CloseBlock(void* block);
int VRXALLOC_TestControl(int command, const char* name, long long value, char* buffer,
                         unsigned size);
}
