// ProviderCatalog.dll: lists and removes Winsock layered and name-space providers of the
// 32-bit catalog. Every export but WSPGetLastError stores a result code for the calling thread
// and returns 0 when it is 0, else 1; WSPGetLastError answers the stored code.
#pragma once

#include "platform/win32.h"

extern "C" {
// catalog: 0 both, 1 the 32-bit catalog, 2 the 64-bit catalog (refused); flags 0x1 also base
// providers, 0x2 also entries whose DLL an earlier entry has.
int WSPFindFirstLsp(int catalog, void** handle, DWORD flags);
int WSPFindNextLsp(void* handle);
int WSPFindCloseLsp(void* handle);
// Removes the layered provider whose DLL file name (without folder and extension) matches.
int WSPDeleteLspByName(int catalog, const char* dll_name);
int WSPFindFirstNsp(int catalog, void** handle, DWORD flags);
int WSPFindNextNsp(void* handle);
int WSPFindCloseNsp(void* handle);
int WSPDeleteNspById(int catalog, const char* identifier);
// id 0 provider path, 1 protocol name (layered handles), 3 identifier (name-space handles).
int WSPGetInfoString(void* handle, int id, char* buffer, DWORD* size);
int WSPGetInfoInt(void* handle, int id, int* value);
int WSPGetLastError(void);
}

// Result codes.
enum ProviderCatalogCode {
    PC_OK = 0,
    PC_NO_PATH = 1,
    PC_BAD_HANDLE = 4,
    PC_BAD_ARGUMENT = 5,
    PC_UNSUPPORTED_ID = 6,
    PC_NO_MEMORY = 7,
    PC_NO_WINSOCK = 8,
    PC_NO_MORE = 9,
    PC_BUFFER_SHORT = 10,
    PC_NOT_FOUND = 11,
    PC_SOCKETS_FAILED = -1,
};
