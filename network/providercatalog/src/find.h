// Find handles over the enumerated catalog: layered-provider searches (kind 1) and name-space
// searches (kind 2).
#pragma once

#include "platform/win32.h"
#include "platform/win32/winsock.h"

namespace providercatalog {

constexpr DWORD kHandleTag = 0x00BADB01;

struct CatalogFindHandle {
    DWORD tag;
    DWORD size;
    int kind;      // 1 layered providers, 2 name spaces
    void* entries; // WSAPROTOCOL_INFOW[] or WSANAMESPACE_INFOW[] (with their strings)
    int count;
    int position; // -1 before the first move
    char* path;   // layered: provider DLL path; 8-bit
    int path_length;
    char* name; // layered: protocol name; name space: identifier; 8-bit
    int name_length;
    DWORD flags;
};

constexpr int kKindLsp = 1;
constexpr int kKindNsp = 2;

// Each answers a result code; the exports store it.
int FindFirstLsp(int catalog, void** handle, DWORD flags);
int FindNextLsp(void* handle);
int FindClose(void* handle, int kind);
int FindFirstNsp(int catalog, void** handle, DWORD flags);
int FindNextNsp(void* handle);
int GetInfoString(void* handle, int id, char* buffer, DWORD* size);

// Enumerates the 32-bit protocol catalog into a zeroed block: 0 with the block and count, or
// 11 (empty), 7, -1.
int EnumerateProtocols(WSAPROTOCOL_INFOW** entries, int* count);
// Same for the name-space providers: 0, 11, 7, -1.
int EnumerateNameSpaces(WSANAMESPACE_INFOW** entries, int* count);

} // namespace providercatalog
