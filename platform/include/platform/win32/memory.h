// memory family of the Windows layer: local/global blocks, heaps and pointer probes.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

// LocalAlloc / GlobalAlloc flags. Moveable blocks are kept at a fixed address: the handle
// is the pointer, and Lock/Unlock only hand it back.
#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

// HeapAlloc / HeapCreate flags.
#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010u
#define HEAP_CREATE_ENABLE_EXECUTE 0x00040000u

WL_API HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes); // malloc with a size header
WL_API HLOCAL WINAPI LocalFree(HLOCAL mem);                // free; null on success
// realloc; without LMEM_MOVEABLE only when the block can grow in place
WL_API HLOCAL WINAPI LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags);
WL_API SIZE_T WINAPI LocalSize(HLOCAL mem); // the size asked for, from the header
WL_API LPVOID WINAPI LocalLock(HLOCAL mem); // the block's address
WL_API BOOL WINAPI LocalUnlock(HLOCAL mem); // no-op; FALSE with NO_ERROR as for unlocked
WL_API HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes);                // as LocalAlloc
WL_API HGLOBAL WINAPI GlobalFree(HGLOBAL mem);                              // as LocalFree
WL_API HGLOBAL WINAPI GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags); // as LocalReAlloc
WL_API SIZE_T WINAPI GlobalSize(HGLOBAL mem);                               // as LocalSize
WL_API LPVOID WINAPI GlobalLock(HGLOBAL mem);                               // as LocalLock
WL_API BOOL WINAPI GlobalUnlock(HGLOBAL mem);                               // as LocalUnlock

WL_API HANDLE WINAPI GetProcessHeap(void); // the process heap (malloc-backed)
// a private heap: a set of malloc blocks freed together; maximumSize 0 = growable
WL_API HANDLE WINAPI HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize);
WL_API BOOL WINAPI HeapDestroy(HANDLE heap); // frees every block of the heap
WL_API LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes); // malloc/calloc
WL_API BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID mem);      // free
WL_API LPVOID WINAPI HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes); // realloc
WL_API SIZE_T WINAPI HeapSize(HANDLE heap, DWORD flags, LPCVOID mem); // (SIZE_T)-1 on error

// Pointer probes: they never fault and raise no signal. Reads are probed with
// process_vm_readv on the own process (a pipe write as fallback), writes against the
// protections in /proc/self/maps. Null with a non-zero size is bad; a zero size is good.
WL_API BOOL WINAPI IsBadReadPtr(LPCVOID p, UINT_PTR size);
WL_API BOOL WINAPI IsBadWritePtr(LPVOID p, UINT_PTR size);
WL_API BOOL WINAPI IsBadStringPtrA(LPCSTR s, UINT_PTR maxChars); // readable up to NUL or max
WL_API BOOL WINAPI IsBadCodePtr(FARPROC p);                      // one readable executable byte
