/*
 * Removes layered providers by DLL name and name-space providers by identifier. For a layered
 * provider, DeleteLsp first looks for a match, then takes the own provider out of the catalog,
 * deinstalls the match and puts the own provider back. Each step enumerates the catalog again,
 * because the step before may have changed it. The two entry points convert the name, keep Winsock
 * started for the whole operation and release what was made on the way, including the shared own
 * path.
 */
#include "remove.h"

#include "find.h"
#include "lspmap.h"
#include "runtime.h"
#include "winsock_binding.h"

#include "LayerSetup.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace providercatalog {
namespace {

const char kRefuse64[] = "Unable to remove providers in 64-bit catalog from 32-bit process!\n";

// The catalog of a map operation; catalog 2 cannot be read from this process.
int Enumerate(int catalog, WSAPROTOCOL_INFOW** entries, int* count) {
    if (catalog == 2) {
        std::fputs("Unable to enumerate 64-bit Winsock catalog from 32-bit process!\n", stderr);
        *entries = nullptr;
        *count = 0;
        return -1;
    }
    return EnumerateProtocols(entries, count);
}

// Owns the enumerated block for one step. If the enumeration fails, the pointer stays null and the
// count 0. Copying is barred because two owners would free the same block.
class Catalog {
public:
    explicit Catalog(int catalog) { ok_ = Enumerate(catalog, &entries_, &count_) == 0; }
    ~Catalog() { Free(entries_); }
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;
    bool ok() const { return ok_; }
    WSAPROTOCOL_INFOW* entries() const { return entries_; }
    int count() const { return count_; }

private:
    WSAPROTOCOL_INFOW* entries_ = nullptr;
    int count_ = 0;
    bool ok_ = false;
};

// Owns the map for one step and, like Catalog, cannot be copied, since both copies would free the
// same heap blocks.
class Map {
public:
    explicit Map(const Catalog& c) : map_(BuildLspMap(c.entries(), c.count())) {}
    ~Map() { FreeLspMap(map_); }
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
    const LspMap& get() const { return map_; }

private:
    LspMap map_;
};

// True when the provider of the entry has a DLL whose name matches.
bool EntryMatches(WSAPROTOCOL_INFOW& e, const WCHAR* name) {
    WCHAR path[MAX_PATH] = {};
    int length = MAX_PATH - 1;
    int error = 0;
    // A provider whose path cannot be read, or does not fit the buffer, counts as no match.
    if (ws::GetProviderPath(&e.ProviderId, path, &length, &error) != 0)
        return false;
    return SameDllName(path, name);
}

bool DeinstallProvider(int catalog, GUID id) {
    if (catalog != 1) {
        std::fputs(kRefuse64, stderr);
        return false;
    }
    int error = 0;
    if (ws::DeinstallProvider(&id, &error) == 0)
        return true;
    // WSAEFAULT is passed on only as false, without a message.
    if (error != WSAEFAULT)
        std::fprintf(stderr, "DeinstallProvider: WSCDeinstallProvider failed: %d\n", error);
    return false;
}

bool AreThereLayeredEntriesWithThisDllName(int catalog, const WCHAR* name) {
    Catalog c(catalog);
    if (!c.ok()) {
        std::fputs("AreThereLayeredEntriesWithThisDllName: Unable to enumerate catalog!\n", stderr);
        return false;
    }
    // Looks at protocol chains only, that is entries with more than one link, and so finds those
    // left behind without a dummy entry.
    for (int i = 0; i < c.count(); ++i)
        if (c.entries()[i].ProtocolChain.ChainLen > 1 && EntryMatches(c.entries()[i], name))
            return true;
    return false;
}

// `orphaned` is set only together with `found`, when chain entries match but no dummy entry does.
struct Found {
    bool found = false;
    bool orphaned = false;
};

// Only searches and prints; the catalog is left as it was. The map is tried first, and if no dummy
// entry matches, the chain entries are searched for leftovers.
Found RemoveLayeredEntriesByDllName(int catalog, const WCHAR* name) {
    Found result;
    {
        // The inner block frees this catalog and map before the second search enumerates its own.
        Catalog c(catalog);
        if (!c.ok()) {
            std::fputs("RemoveLayeredEntriesByDllName: Unable to enumerate catalog!\n", stderr);
            return result;
        }
        Map map(c);
        PrintLspMap(map.get());
        for (int i = 0; i < map.get().count; ++i) {
            LspMapEntry& m = map.get().entries[i];
            int length = 0;
            char* text = WideToNarrow(m.dummy.szProtocol, &length);
            std::printf("Removing dummy entry for: %s\n", text ? text : "");
            FreeText(reinterpret_cast<void**>(&text));
            if (SameDllName(m.path, name)) {
                std::puts("LSP found");
                result.found = true;
                break;
            }
        }
    }
    if (!result.found) {
        if (AreThereLayeredEntriesWithThisDllName(catalog, name)) {
            std::puts("Corrupt LSP found");
            result.found = result.orphaned = true;
        } else {
            std::fputs("\nNo LSPs to remove!\n", stdout);
        }
    }
    std::fflush(stdout);
    return result;
}

// Counts only what was taken out of the catalog.
bool RemoveOrphanedLayeredEntries(int catalog, const WCHAR* name) {
    Catalog c(catalog);
    if (!c.ok()) {
        std::fputs("AreThereLayeredEntriesWithThisDllName: Unable to enumerate catalog!\n", stderr);
        return false;
    }
    bool removed = false;
    // The loop runs over a snapshot, so taking a provider out does not shift the entries still to
    // come. The call stands left of the "or" so that it is made even after an earlier success.
    for (int i = 0; i < c.count(); ++i) {
        WSAPROTOCOL_INFOW& e = c.entries()[i];
        if (e.ProtocolChain.ChainLen > 1 && EntryMatches(e, name))
            removed = DeinstallProvider(catalog, e.ProviderId) || removed;
    }
    return removed;
}

bool DeinstallLspByDllName(int catalog, const WCHAR* name) {
    Catalog c(catalog);
    if (!c.ok())
        return false;
    Map map(c);
    PrintLspMap(map.get());
    if (map.get().count == 0) {
        std::fputs("\nNo LSPs to remove!\n", stdout);
        std::fflush(stdout);
        return false;
    }
    bool removed = false;
    for (int i = 0; i < map.get().count; ++i) {
        LspMapEntry& m = map.get().entries[i];
        if (!SameDllName(m.path, name) || m.provider_count == 0)
            continue;
        // The dummy entry's provider goes first, then each distinct provider layered over it. A
        // failure does not stop the rest, and one success is enough for true.
        removed = DeinstallProvider(catalog, m.dummy.ProviderId) || removed;
        for (int k = 0; k < m.provider_count; ++k)
            removed = DeinstallProvider(catalog, m.provider_ids[k]) || removed;
    }
    return removed;
}

using SetupFn = int (*)();

HMODULE LoadLayerSetup() {
    HMODULE m = LoadLibraryA("LayerSetup.dll");
    if (m)
        return m;
    // The plain name is tried first and the install folder second.
    char path[259] = {};
    std::snprintf(path, sizeof(path), "%s%s", InstallFolder().c_str(), "LayerSetup.dll");
    return LoadLibraryA(path);
}

bool UninstallOwnProvider() {
    HMODULE m = LoadLayerSetup();
    if (!m) {
        std::fputs("No se ha podido mapear la layersetup.dll \n", stderr);
        return false;
    }
    auto fn = reinterpret_cast<SetupFn>(GetProcAddress(m, "DesInstalarLsp"));
    bool ok = false;
    if (!fn) {
        std::fputs("No se ha podido obtener el procedimiento DesInstalarLSP !!\n", stderr);
    } else {
        const int r = fn();
        // Results 0 and 3 both count as done. The library stays loaded until the call has
        // returned.
        ok = r == 0 || r == 3;
        std::fputs(ok ? "KLTLsp desinstalado correctamente\n" : "Error al desinstalar KLTLsp !!\n",
                   stderr);
    }
    FreeLibrary(m);
    return ok;
}

bool ReinstallOwnProvider() {
    HMODULE m = LoadLayerSetup();
    if (!m)
        return false;
    auto fn = reinterpret_cast<SetupFn>(GetProcAddress(m, "InstalarLsp"));
    // A missing export gives -1 and so counts as failure; 0 and 13 are the accepted results.
    const int r = fn ? fn() : -1;
    FreeLibrary(m);
    return r == 0 || r == 13;
}

bool OwnKeyExists() {
    HKEY k = nullptr;
    // The key is opened only to learn whether it is there, so the handle is closed at once.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, layersetup::kOwnKey, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

// Takes the own provider out before a removal: 0 with `reinstall` set when it has to go back,
// or 1 when its stale key cannot be deleted.
int PrepareOwnProvider(int catalog, bool& reinstall) {
    reinstall = false;
    const WCHAR* own = OwnLspPath();
    // Without a path there is nothing to look for, and the removal goes on without touching the
    // own provider.
    if (!own)
        return 0;
    // The setup library is used when the provider is in the catalog or has no key. It goes back
    // later only if that uninstall succeeded.
    if (RemoveLayeredEntriesByDllName(catalog, own).found || !OwnKeyExists()) {
        reinstall = UninstallOwnProvider();
        return 0;
    }
    // Here the key exists but the catalog has no such provider, so the key is stale. It is
    // deleted, and the provider is marked to be installed afresh.
    if (RegDeleteKeyA(HKEY_LOCAL_MACHINE, layersetup::kOwnKey) != ERROR_SUCCESS)
        return 1;
    reinstall = true;
    return 0;
}

int DeleteLsp(int catalog, const WCHAR* name) {
    // The search comes before any change, so an unknown name answers 11 with the own provider
    // still in place.
    const Found match = RemoveLayeredEntriesByDllName(catalog, name);
    if (!match.found)
        return 11;
    bool reinstall = false;
    if (PrepareOwnProvider(catalog, reinstall) != 0)
        return 1;
    // Leftover chain entries appear in no map entry, so they are removed by walking the catalog
    // itself.
    const bool removed = match.orphaned ? RemoveOrphanedLayeredEntries(catalog, name)
                                        : DeinstallLspByDllName(catalog, name);
    int code = removed ? 0 : -1;
    // The own provider is put back even when the removal failed, and a failed reinstall turns a
    // success into -1.
    if (reinstall && !ReinstallOwnProvider())
        code = -1;
    return code;
}

} // namespace

int DeleteLspByName(int catalog, const char* dll_name) {
    if (!dll_name || catalog > 2 || catalog < 0)
        return 5;
    WCHAR* name = NarrowToWide(dll_name);
    if (!name)
        return 7;
    int code = StartUp();
    if (code == 0) {
        code = DeleteLsp(catalog, name);
        // The cached path is dropped here so that the next delete reads the install folder again.
        ReleaseOwnLspPath();
        ShutDown();
    }
    FreeText(reinterpret_cast<void**>(&name));
    return code;
}

int DeleteNspById(int catalog, const char* identifier) {
    if (!identifier || catalog > 2 || catalog < 0)
        return 5;
    WCHAR* wanted = NarrowToWide(identifier);
    if (!wanted)
        return 7;
    int code = StartUp();
    if (code == 0) {
        WSANAMESPACE_INFOW* list = nullptr;
        int count = 0;
        code = EnumerateNameSpaces(&list, &count);
        if (code == 0) {
            // Stays 11 unless an identifier matches.
            code = 11;
            for (int i = 0; i < count; ++i) {
                const WCHAR* id = list[i].lpszIdentifier;
                // Entries without an identifier are passed over. The comparison is exact,
                // including case, and only the first match is removed.
                if (!id || std::u16string(id) != std::u16string(wanted))
                    continue;
                code = ws::UnInstallNameSpace(&list[i].NSProviderId) == 0 ? 0 : -1;
                break;
            }
            // The provider id passed to the uninstall lies in this block, so the block is freed
            // only after the loop.
            Free(list);
        }
        ShutDown();
    }
    FreeText(reinterpret_cast<void**>(&wanted));
    return code;
}

} // namespace providercatalog
