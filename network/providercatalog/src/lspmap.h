// The map of installed layered providers: one entry per dummy entry (chain length 0) with the
// catalog entries layered over it, ordered by how close to a base provider they sit.
#pragma once

#include "platform/win32.h"
#include "platform/win32/winsock.h"

namespace providercatalog {

struct LspMapEntry {
    WCHAR path[MAX_PATH];
    WSAPROTOCOL_INFOW dummy;
    WSAPROTOCOL_INFOW* layered; // process heap
    int layered_count;
    GUID* provider_ids; // process heap
    int provider_count;
    int max_chain;
    int order;
};

struct LspMap {
    LspMapEntry* entries = nullptr; // process heap
    int count = 0;
};

// Builds the map from an enumerated catalog; messages go to standard error. A stop keeps
// what was built, with the full count.
LspMap BuildLspMap(const WSAPROTOCOL_INFOW* catalog, int count);
void FreeLspMap(LspMap& map);
// "\n%d LSPs installed:\n" and one line per entry, on standard output.
void PrintLspMap(const LspMap& map);

// True when both paths have the same file name without extension (case-insensitive).
bool SameDllName(const WCHAR* a, const WCHAR* b);

// The own provider's DLL path (install folder + kltlsp.dll), made once per delete operation.
const WCHAR* OwnLspPath(); // null on failure
void ReleaseOwnLspPath();

} // namespace providercatalog
