/*
 * Lists the Winsock protocol and name-space catalogs through find handles. A first call starts
 * Winsock, copies the whole catalog into the handle and loads the strings of the first entry that
 * qualifies; the next calls move the position and replace those strings. GetInfoString copies them
 * out, and FindClose frees the handle and balances the StartUp of the first call. The entries are
 * a snapshot taken at the first call, while provider paths are asked of Winsock when needed.
 */
#include "find.h"

#include "runtime.h"
#include "winsock_binding.h"

#include <cstdio>
#include <cstring>

namespace providercatalog {
namespace {

// Checks a handle the caller gives: 5 null, 4 not a find handle of `kind`.
int Check(void* handle, int kind) {
    if (!handle)
        return 5;
    const auto* h = static_cast<const CatalogFindHandle*>(handle);
    // Tag and size show that the block was made by Create, and the kind keeps layered and
    // name-space handles apart, since their entries have different types.
    if (h->tag != kHandleTag || h->size != sizeof(CatalogFindHandle) || h->kind != kind)
        return 4;
    return 0;
}

void FreeStrings(CatalogFindHandle* h) {
    FreeText(reinterpret_cast<void**>(&h->path));
    FreeText(reinterpret_cast<void**>(&h->name));
    h->path_length = h->name_length = 0;
}

void Destroy(CatalogFindHandle* h) {
    // The strings and entries go first because their pointers live in the handle; the tag is
    // cleared before the handle's own block is given back.
    FreeStrings(h);
    FreeAt(&h->entries);
    h->tag = 0;
    Free(h);
}

CatalogFindHandle* Create(int kind, DWORD flags) {
    auto* h = static_cast<CatalogFindHandle*>(AllocateZeroed(1, sizeof(CatalogFindHandle)));
    if (!h)
        return nullptr;
    h->tag = kHandleTag;
    h->size = sizeof(CatalogFindHandle);
    h->kind = kind;
    // AdvanceLsp moves before it looks, so -1 makes its first step land on entry 0.
    h->position = -1;
    h->flags = flags;
    return h;
}

// Provider path of an entry as UTF-16 (260 characters, grown when the catalog asks for more),
// in a block of ours; null when it cannot be read.
WCHAR* ProviderPath(WSAPROTOCOL_INFOW& e) {
    int length = MAX_PATH;
    auto* path = static_cast<WCHAR*>(AllocateZeroed(length, sizeof(WCHAR)));
    if (!path)
        return nullptr;
    int error = 0;
    if (ws::GetProviderPath(&e.ProviderId, path, &length, &error) == 0)
        return path;
    Free(path);
    // A failure with WSAEFAULT leaves the needed length in `length`: a path needing 300 characters
    // fails at 260 and is read again into a block of 300. Any other error, or a length that is no
    // larger, ends the attempt.
    if (error != WSAEFAULT || length <= MAX_PATH)
        return nullptr;
    path = static_cast<WCHAR*>(AllocateZeroed(length, sizeof(WCHAR)));
    if (path && ws::GetProviderPath(&e.ProviderId, path, &length, &error) == 0)
        return path;
    Free(path);
    return nullptr;
}

int LoadLspStrings(CatalogFindHandle* h) {
    // Loads both strings or neither: the old pair is dropped first, and a later failure frees what
    // was already loaded. Code 1 means the path could not be read, 7 that a string could not be
    // made.
    FreeStrings(h);
    auto& e = static_cast<WSAPROTOCOL_INFOW*>(h->entries)[h->position];
    h->name = WideToNarrow(e.szProtocol, &h->name_length);
    if (!h->name)
        return 7;
    WCHAR* path = ProviderPath(e);
    if (!path) {
        FreeStrings(h);
        return 1;
    }
    h->path = WideToNarrow(path, &h->path_length);
    Free(path);
    if (!h->path) {
        FreeStrings(h);
        return 7;
    }
    return 0;
}

bool SamePathEarlier(CatalogFindHandle* h, int position) {
    auto* entries = static_cast<WSAPROTOCOL_INFOW*>(h->entries);
    WCHAR* mine = ProviderPath(entries[position]);
    // An entry whose path cannot be read is not taken for a repeat, so AdvanceLsp goes on to load
    // it and reports the failure.
    if (!mine)
        return false;
    bool same = false;
    for (int i = 0; i < position && !same; ++i) {
        WCHAR* other = ProviderPath(entries[i]);
        if (other) {
            const WCHAR* a = mine;
            const WCHAR* b = other;
            // Stops at the first difference or at the end of `mine`. The paths are equal only if
            // both are at their terminator there, so "ab" and "abc" differ. Upper and lower case
            // count as different.
            while (*a && *a == *b)
                ++a, ++b;
            same = *a == *b;
        }
        Free(other);
    }
    Free(mine);
    return same;
}

int AdvanceLsp(CatalogFindHandle* h) {
    auto* entries = static_cast<WSAPROTOCOL_INFOW*>(h->entries);
    while (h->position + 1 < h->count) {
        // The position moves before the tests, so an entry that is skipped or fails to load is not
        // visited again by the next call.
        ++h->position;
        const WSAPROTOCOL_INFOW& e = entries[h->position];
        if (!(h->flags & 0x1) && e.ProtocolChain.ChainLen == BASE_PROTOCOL)
            continue;
        // The comparison covers all earlier entries, including base entries that were themselves
        // left out by the test above.
        if (!(h->flags & 0x2) && SamePathEarlier(h, h->position))
            continue;
        return LoadLspStrings(h);
    }
    return 9;
}

int LoadNspString(CatalogFindHandle* h) {
    FreeStrings(h);
    // The identifier lies in the block of entries, so it is not freed by itself; the handle keeps
    // a narrow copy.
    const auto& e = static_cast<WSANAMESPACE_INFOW*>(h->entries)[h->position];
    if (!e.lpszIdentifier)
        return 1;
    h->name = WideToNarrow(e.lpszIdentifier, &h->name_length);
    return h->name ? 0 : 7;
}

int Fail(CatalogFindHandle* h, void** out, int code, bool started) {
    Destroy(h);
    // `started` tells whether StartUp succeeded; only then is there a start to balance.
    if (started)
        ShutDown();
    *out = nullptr;
    return code;
}

} // namespace

int EnumerateProtocols(WSAPROTOCOL_INFOW** entries, int* count) {
    *entries = nullptr;
    *count = 0;
    DWORD length = 0;
    int error = 0;
    // The call without a buffer is meant to fail with WSAENOBUFS and give the size in `length`.
    // Success here means there is nothing to list.
    int n = ws::EnumProtocols(nullptr, &length, &error);
    if (n != SOCKET_ERROR)
        return 11;
    if (error != WSAENOBUFS)
        return -1;
    auto* block = static_cast<WSAPROTOCOL_INFOW*>(AllocateZeroed(1, length ? length : 1));
    if (!block)
        return 7;
    n = ws::EnumProtocols(block, &length, &error);
    // The catalog can change between the two calls; if it has outgrown the block, this call fails
    // and the answer is -1.
    if (n == SOCKET_ERROR || n <= 0) {
        Free(block);
        return n == 0 ? 11 : -1;
    }
    *entries = block;
    *count = n;
    return 0;
}

int EnumerateNameSpaces(WSANAMESPACE_INFOW** entries, int* count) {
    *entries = nullptr;
    *count = 0;
    DWORD length = 0;
    int n = ws::EnumNameSpaceProviders(&length, nullptr);
    if (n != SOCKET_ERROR)
        return 11;
    // Here the error comes from LastError, and a buffer that is too short shows as WSAEFAULT
    // instead of WSAENOBUFS.
    if (ws::LastError() != WSAEFAULT)
        return -1;
    auto* block = static_cast<WSANAMESPACE_INFOW*>(Allocate(length ? length : 1));
    if (!block)
        return 7;
    n = ws::EnumNameSpaceProviders(&length, block);
    if (n == SOCKET_ERROR) {
        Free(block);
        return -1;
    }
    *entries = block;
    *count = n;
    return 0;
}

int FindFirstLsp(int catalog, void** out, DWORD flags) {
    // Only the two lowest flag bits exist, so 3 is the highest value allowed.
    if (catalog > 2 || catalog < 0 || !out || flags > 3) {
        if (out)
            *out = nullptr;
        return 5;
    }
    *out = nullptr;
    CatalogFindHandle* h = Create(kKindLsp, flags);
    if (!h)
        return 7;
    if (int code = StartUp())
        return Fail(h, out, code, false);
    // Winsock is already started at this point, so the refusal has to go through Fail with
    // `started` true.
    if (catalog == 2) {
        std::fputs("Unable to enumerate 64-bit Winsock catalog from 32-bit process!\n", stderr);
        return Fail(h, out, -1, true);
    }
    WSAPROTOCOL_INFOW* entries = nullptr;
    if (int code = EnumerateProtocols(&entries, &h->count))
        return Fail(h, out, code, true);
    // The block joins the handle only after success; from here on Destroy frees it.
    h->entries = entries;
    if (int code = AdvanceLsp(h))
        return Fail(h, out, code, true);
    *out = h;
    return 0;
}

int FindNextLsp(void* handle) {
    if (int code = Check(handle, kKindLsp))
        return code;
    return AdvanceLsp(static_cast<CatalogFindHandle*>(handle));
}

int FindClose(void* handle, int kind) {
    if (int code = Check(handle, kind))
        return code;
    Destroy(static_cast<CatalogFindHandle*>(handle));
    ShutDown();
    return 0;
}

int FindFirstNsp(int catalog, void** out, DWORD flags) {
    if (catalog > 2 || catalog < 0 || !out || flags != 0) {
        if (out)
            *out = nullptr;
        return 5;
    }
    *out = nullptr;
    CatalogFindHandle* h = Create(kKindNsp, flags);
    if (!h)
        return 7;
    if (int code = StartUp())
        return Fail(h, out, code, false);
    WSANAMESPACE_INFOW* entries = nullptr;
    if (int code = EnumerateNameSpaces(&entries, &h->count))
        return Fail(h, out, code, true);
    h->entries = entries;
    if (h->count <= 0)
        return Fail(h, out, 9, true);
    h->position = 0;
    if (int code = LoadNspString(h))
        return Fail(h, out, code, true);
    *out = h;
    return 0;
}

int FindNextNsp(void* handle) {
    if (int code = Check(handle, kKindNsp))
        return code;
    auto* h = static_cast<CatalogFindHandle*>(handle);
    // The position stays on the last entry, so further calls answer 9 again.
    if (h->position + 1 >= h->count) {
        FreeStrings(h);
        return 9;
    }
    ++h->position;
    return LoadNspString(h);
}

int GetInfoString(void* handle, int id, char* buffer, DWORD* size) {
    if (!handle || !size)
        return 5;
    const auto* h = static_cast<const CatalogFindHandle*>(handle);
    if (h->tag != kHandleTag || h->size != sizeof(CatalogFindHandle))
        return 4;
    const char* text = nullptr;
    // The kind is tested for each id, because paths and protocol names belong to layered handles
    // and identifiers to name-space handles. Id 2 has its own code, 6, apart from unknown ids.
    switch (id) {
    case 0:
    case 1:
        if (h->kind != kKindLsp)
            return 4;
        text = id == 0 ? h->path : h->name;
        break;
    case 2:
        return 6;
    case 3:
        if (h->kind != kKindNsp)
            return 4;
        text = h->name;
        break;
    default:
        return 5;
    }
    if (!text || !*text)
        return 11;
    // The size counts the terminator. For "tcp", a null buffer gives size 4 and code 0, a size of
    // 3 gives code 10 with size set to 4, and a size of 4 copies the text.
    const DWORD needed = static_cast<DWORD>(std::strlen(text) + 1);
    if (!buffer) {
        *size = needed;
        return 0;
    }
    if (*size < needed) {
        *size = needed;
        return 10;
    }
    std::memcpy(buffer, text, needed);
    *size = needed;
    return 0;
}

} // namespace providercatalog
