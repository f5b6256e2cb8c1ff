/*
 * Groups an enumerated protocol catalog by layered provider and ranks the groups. BuildLspMap
 * finds the dummy entries, gathers for each the entries whose chain names its id, and sorts the
 * result by distance from a base provider. The map holds copies, so the catalog block may be freed
 * after it is built, but the map itself has to go back through FreeLspMap. The own provider's path
 * is kept in one shared variable from its first use until ReleaseOwnLspPath, and SameDllName is
 * how the removal code matches providers.
 */
#include "lspmap.h"

#include "runtime.h"
#include "winsock_binding.h"

#include "LayerSetup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace providercatalog {
namespace {

// A pointer handed out by OwnLspPath is valid only until ReleaseOwnLspPath frees this block.
WCHAR* g_own_path = nullptr; // during one delete operation

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

void* HeapAllocZeroed(size_t bytes) {
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes ? bytes : 1);
}

// File name without folder and extension, lower-cased.
std::u16string Stem(const WCHAR* path) {
    // "C:\Net\KltLsp.DLL" becomes "kltlsp", and a null path gives an empty name.
    std::u16string s;
    for (const WCHAR* p = path; p && *p; ++p)
        s.push_back(*p);
    // The folder is cut before the extension is looked for; otherwise the dot in "C:\a.b\lsp"
    // would be taken for the start of an extension.
    size_t slash = s.find_last_of(u"\\/:");
    if (slash != std::u16string::npos)
        s.erase(0, slash + 1);
    size_t dot = s.rfind(u'.');
    if (dot != std::u16string::npos)
        s.resize(dot);
    for (auto& c : s)
        if (c < 0x80)
            c = static_cast<WCHAR>(std::towlower(c));
    return s;
}

bool ChainHolds(const WSAPROTOCOL_INFOW& e, DWORD id) {
    // The length is held to the size of the array. A dummy entry has length 0 and so holds no id.
    const int n = std::min(e.ProtocolChain.ChainLen, MAX_PROTOCOL_CHAIN);
    for (int i = 0; i < n; ++i)
        if (e.ProtocolChain.ChainEntries[i] == id)
            return true;
    return false;
}

} // namespace

bool SameDllName(const WCHAR* a, const WCHAR* b) {
    return Stem(a) == Stem(b);
}

const WCHAR* OwnLspPath() {
    if (g_own_path)
        return g_own_path;
    const std::string path = InstallFolder() + "kltlsp.dll";
    // The copy is needed because the converted text belongs to the text library and is released
    // with FreeText, while the kept block is released with FreeAt.
    auto* w = static_cast<WCHAR*>(Allocate((path.size() + 1) * sizeof(WCHAR)));
    if (!w)
        return nullptr;
    // The folder comes from the registry in the system code page; ASCII is copied, anything
    // else goes through the text library.
    WCHAR* converted = NarrowToWide(path.c_str());
    if (!converted) {
        Free(w);
        return nullptr;
    }
    size_t n = 0;
    // Copies at most path.size() characters, which leaves room for the terminator in the block.
    while (converted[n] && n < path.size())
        ++n;
    std::memcpy(w, converted, n * sizeof(WCHAR));
    w[n] = 0;
    FreeText(reinterpret_cast<void**>(&converted));
    g_own_path = w;
    return g_own_path;
}

void ReleaseOwnLspPath() {
    FreeAt(reinterpret_cast<void**>(&g_own_path));
}

LspMap BuildLspMap(const WSAPROTOCOL_INFOW* catalog, int count) {
    LspMap map;
    int dummies = 0;
    for (int i = 0; i < count; ++i)
        dummies += catalog[i].ProtocolChain.ChainLen == LAYERED_PROTOCOL;
    if (dummies == 0)
        return map;
    map.entries = static_cast<LspMapEntry*>(HeapAllocZeroed(sizeof(LspMapEntry) * dummies));
    if (!map.entries) {
        std::fprintf(stderr, "BuildLspMap: HeapAlloc failed: %d\n", int(GetLastError()));
        return map;
    }
    // The count is set before the entries are filled. After an early return the rest are still
    // zeroed, with null pointers that FreeLspMap skips and counts of 0.
    map.count = dummies;
    int slot = 0;
    for (int i = 0; i < count; ++i) {
        const WSAPROTOCOL_INFOW& d = catalog[i];
        if (d.ProtocolChain.ChainLen != LAYERED_PROTOCOL)
            continue;
        LspMapEntry& m = map.entries[slot++];
        m.dummy = d;
        int length = MAX_PATH - 1;
        int error = 0;
        GUID id = d.ProviderId;
        if (ws::GetProviderPath(&id, m.path, &length, &error) != 0) {
            std::fprintf(stderr, "BuildLspMap: WSCGetProviderPath failed: %d\n", error);
            // Only the own provider has a path that can be worked out without the catalog; for
            // another one the build stops here.
            if (!SameGuid(d.ProviderId, layersetup::kOwnProviderGuid))
                return map;
            const WCHAR* own = OwnLspPath();
            if (!own) {
                std::fputs("BuildLspMap: ObtenerPathLsp failed.\n", stderr);
                return map;
            }
            size_t n = 0;
            while (own[n])
                ++n;
            // The terminator has to fit too: 259 characters are accepted, 260 are not.
            if (n >= MAX_PATH) {
                std::fputs("BuildLspMap: g_PathLspUnicode mayor que destino.\n", stderr);
                return map;
            }
            std::memcpy(m.path, own, (n + 1) * sizeof(WCHAR));
        }
        m.path[MAX_PATH - 1] = 0;
        // A first pass counts the entries so that both arrays can be allocated at full size; there
        // can be no more distinct provider ids than entries.
        int layered = 0;
        for (int j = 0; j < count; ++j)
            layered += ChainHolds(catalog[j], d.dwCatalogEntryId);
        // Positions run from 1 to 6, so 7 means that no base provider was found in a chain and
        // puts the entry at the end.
        m.order = 7;
        if (layered == 0)
            continue;
        m.layered =
            static_cast<WSAPROTOCOL_INFOW*>(HeapAllocZeroed(sizeof(WSAPROTOCOL_INFOW) * layered));
        m.provider_ids = static_cast<GUID*>(HeapAllocZeroed(sizeof(GUID) * layered));
        if (!m.layered || !m.provider_ids) {
            std::fprintf(stderr, "BuildLspMap: HeapAlloc failed: %d\n", int(GetLastError()));
            return map;
        }
        for (int j = 0; j < count; ++j) {
            const WSAPROTOCOL_INFOW& e = catalog[j];
            if (!ChainHolds(e, d.dwCatalogEntryId))
                continue;
            m.layered[m.layered_count++] = e;
            m.max_chain = std::max(m.max_chain, e.ProtocolChain.ChainLen);
            // Several entries may share a provider id, which is kept once: three entries under two
            // ids give layered_count 3 and provider_count 2.
            bool known = false;
            for (int k = 0; k < m.provider_count && !known; ++k)
                known = SameGuid(m.provider_ids[k], e.ProviderId);
            if (!known)
                m.provider_ids[m.provider_count++] = e.ProviderId;
        }
    }
    std::vector<DWORD> base;
    for (int i = 0; i < count; ++i)
        if (catalog[i].ProtocolChain.ChainLen == BASE_PROTOCOL)
            base.push_back(catalog[i].dwCatalogEntryId);
    if (base.empty()) {
        std::fputs("BuildLspMap: GetProviderCount(BASE_PROTOCOL) returned zero!\n", stderr);
        return map;
    }
    // Position 0 is the layer itself, so the search starts at 1. Each entry keeps the lowest
    // position at which one of its chains names a base provider: a chain of layer and base gives
    // 1, a chain of layer, layer and base gives 2.
    for (int position = 1; position < MAX_PROTOCOL_CHAIN; ++position)
        for (int i = 0; i < map.count; ++i) {
            LspMapEntry& m = map.entries[i];
            for (int j = 0; j < m.layered_count; ++j) {
                const WSAPROTOCOL_INFOW& e = m.layered[j];
                if (position >= std::min(e.ProtocolChain.ChainLen, MAX_PROTOCOL_CHAIN))
                    continue;
                const DWORD id = e.ProtocolChain.ChainEntries[position];
                if (std::find(base.begin(), base.end(), id) != base.end() && position < m.order)
                    m.order = position;
            }
        }
    // Of two entries with the same order, the one with the shorter longest chain comes first; full
    // ties keep catalog order.
    std::stable_sort(map.entries, map.entries + map.count,
                     [](const LspMapEntry& a, const LspMapEntry& b) {
                         return a.order != b.order ? a.order < b.order : a.max_chain < b.max_chain;
                     });
    return map;
}

void FreeLspMap(LspMap& map) {
    if (!map.entries)
        return;
    for (int i = 0; i < map.count; ++i) {
        if (map.entries[i].layered)
            HeapFree(GetProcessHeap(), 0, map.entries[i].layered);
        if (map.entries[i].provider_ids)
            HeapFree(GetProcessHeap(), 0, map.entries[i].provider_ids);
    }
    HeapFree(GetProcessHeap(), 0, map.entries);
    // Resetting the map makes a second call return at once.
    map = LspMap{};
}

void PrintLspMap(const LspMap& map) {
    std::printf("\n%d LSPs installed:\n", map.count);
    for (int i = 0; i < map.count; ++i) {
        const LspMapEntry& m = map.entries[i];
        int length = 0;
        char* name = WideToNarrow(m.dummy.szProtocol, &length);
        std::printf("   %d: %s with %d layered entries\n", int(m.dummy.dwCatalogEntryId),
                    name ? name : "", m.layered_count);
        FreeText(reinterpret_cast<void**>(&name));
    }
    std::fflush(stdout);
}

} // namespace providercatalog
