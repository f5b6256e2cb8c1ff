// The manager's counted binding of LiveGuardApi.dll.
#include "liveguard_binding.h"

#include <atomic>
#include <string>

namespace guardsvc::lg {
namespace {

// The order is that of enum Fn in the header, since a name's position is its index in g_table. The
// static_assert there compares only the counts, so an insertion or a swap has to be made at the
// same position in both lists.
const char* const kNames[kNameCount] = {"KltRes_Initialize",
                                        "KltRes_IsCompatibleAPI",
                                        "KltRes_Open",
                                        "KltRes_OpenEx",
                                        "KltRes_Close",
                                        "KltRes_CloseEx",
                                        "KltRes_ExcludeProcess",
                                        "KltRes_ExcludeCurrentProcess",
                                        "KltRes_SetLanguage",
                                        "KltRes_SetAplicationDisplayName",
                                        "KltRes_SendConfiguration",
                                        "KltRes_ActivateResident",
                                        "KltRes_SetScanMalwareType",
                                        "KltRes_SetFyleType",
                                        "KltRes_SetScanCompressedFiles",
                                        "KltRes_SetScanAllExtensions",
                                        "KltRes_SetScanAllOLE",
                                        "KltRes_SetScanMicrosoftNetworks",
                                        "KltRes_SetScanNovellNetworks",
                                        "KltRes_SetReportOptions",
                                        "KltRes_SetExtensionsToScan",
                                        "KltRes_GetExtensionsToScan",
                                        "KltRes_AddExtensionToScan",
                                        "KltRes_RemoveExtensionToScan",
                                        "KltRes_SetScanFilesWOExtension",
                                        "KltRes_SetOnVirusFoundPrimaryAction",
                                        "KltRes_SetOnMalwareFoundPrimaryAction",
                                        "KltRes_SetOnVirusFoundSecondaryAction",
                                        "KltRes_SetOnMalwareFoundSecondaryAction",
                                        "KltRes_SetOnSuspiciousFoundAction",
                                        "KltRes_SetOnMalwareFoundActionsEx",
                                        "KltRes_SetDangerousAttachedFileExtensions",
                                        "KltRes_SetDangerousAttachedFileWDblExtension",
                                        "KltRes_SetDangerousIncorrectMIMETypes",
                                        "KltRes_GetStatus",
                                        "KltRes_ResetCounters",
                                        "KltRes_ActivateSentinelExclusions",
                                        "KltRes_SetExcludedFolderList",
                                        "KltRes_AddExcludedFolder",
                                        "KltRes_GetExcludedFolders",
                                        "KltRes_RemoveExcludedFolder",
                                        "KltRes_SetExcludedFileList",
                                        "KltRes_AddExcludedFile",
                                        "KltRes_GetExcludedFiles",
                                        "KltRes_RemoveExcludedFile",
                                        "KltRes_SetExcludedProcessList",
                                        "KltRes_AddExcludedProcess",
                                        "KltRes_GetExcludedProcess",
                                        "KltRes_RemoveExcludedProcess",
                                        "KltRes_GetSuspiciousProcessInfo",
                                        "KltRes_SetSuspiciousProcessInfo",
                                        "KltRes_GetSuspiciousProcessList",
                                        "KltRes_GetBoAttackInfo",
                                        "KltRes_SetBoAttackInfo",
                                        "KltRes_GetBoAttackList",
                                        "KltRes_LoadPhoneNumberList",
                                        "KltRes_AddPhoneNumber",
                                        "KltRes_RemovePhoneNumber",
                                        "KltRes_SetPhoneNumberList",
                                        "KltRes_GetPhoneNumberList",
                                        "KltRes_SetCallback",
                                        "KltRes_SetExcludedExtensionList",
                                        "KltRes_GetExcludedExtensions",
                                        "KltRes_AddExcludedExtension",
                                        "KltRes_RemoveExcludedExtension",
                                        "KltRes_SetExcludedMalwareNameList",
                                        "KltRes_GetExcludedMalwareNames",
                                        "KltRes_SetExcludedDblExtensionList",
                                        "KltRes_GetExcludedDblExtensions",
                                        "KltRes_SetScanInputs",
                                        "KltRes_SetScanOutputs",
                                        "KltRes_SetScanRenames",
                                        "KltRes_SetScanMimeType",
                                        "KltRes_ActivateHeuristicAnalisis",
                                        "KltRes_SetHeuristicExclusionList",
                                        "KltRes_ActivateLocalAlerts",
                                        "KltRes_SetLocalAlertsOptions",
                                        "KltRes_SetEmailAlertsOptions",
                                        "KltRes_SetNetworkAlertsOptions",
                                        "KltRes_ActivateResidentScanningCallback",
                                        "KltRes_WaitForCallBacks",
                                        "KltRes_CancelCallBacks",
                                        "KltRes_SetAdminInfo"};

using Word6 = int (*)(W, W, W, W, W, W);

// Entries are atomic because Call reads them without the loader mutex; null stands for a name that
// is missing or not bound yet.
std::atomic<void*> g_table[kNameCount];
std::atomic<HMODULE> g_library{nullptr};
// Lives from the first use to the last release: UnbindLocked closes it, and the next
// TakeLoaderMutex creates another.
std::atomic<HANDLE> g_mutex{nullptr};
// False from just before FreeLibrary until the old mutex handle is closed; TakeLoaderMutex spins
// on it, so no thread goes on with a new binding during that time.
std::atomic<bool> g_unloadFinished{true};
unsigned g_count = 0; // under the loader mutex

constexpr const char kIdentKey[] = "Software\\Qimra Software\\LiveGuard";
constexpr DWORD kBlockSize = 77;

// Takes the published loader mutex, creating and publishing one when none exists.
HANDLE TakeLoaderMutex() {
    for (;;) {
        HANDLE m = g_mutex.load();
        if (!m) {
            HANDLE created = CreateMutexA(nullptr, FALSE, nullptr);
            if (!created)
                return nullptr;
            HANDLE expected = nullptr;
            // When two threads create a mutex at once, only one is published; the loser closes its
            // own and uses the published one. That one may already be retired by a quick release,
            // hence the null check and the new round.
            if (!g_mutex.compare_exchange_strong(expected, created))
                CloseHandle(created);
            m = g_mutex.load();
            if (!m)
                continue;
        }
        DWORD w;
        do
            w = WaitForSingleObject(m, 1000);
        while (w == WAIT_TIMEOUT);
        // An abandoned mutex still passes to the waiter, so it counts as taken just like a
        // normally released one.
        if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED)
            continue; // closed by a concurrent last release: start again
        while (!g_unloadFinished.load())
            Sleep(0);
        // A waiter can obtain the mutex that UnbindLocked has just retired and released. g_mutex
        // then holds null or a newer handle, and the old one no longer excludes anybody, so the
        // search starts again.
        if (g_mutex.load() == m)
            return m;
        ReleaseMutex(m);
    }
}

// The volatile pointer keeps the compiler from removing these writes as dead although the buffer
// is not read afterwards.
void Wipe(void* p, size_t n) {
    volatile BYTE* b = static_cast<BYTE*>(p);
    for (size_t i = 0; i < n; ++i)
        b[i] = 0;
}

// The identification of the installation (setup writes it; never traced).
void ReadIdentification(BYTE (&block)[kBlockSize], DWORD& value) {
    // Failures are not reported: without the key, block and value keep the zeros set by
    // Inicializar, and the library's answer to them decides.
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kIdentKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return;
    DWORD type = 0, size = sizeof block;
    // A value of another type or size may have left something in the block, so it is cleared; only
    // exactly 77 bytes of REG_BINARY are passed on.
    if (RegQueryValueExA(key, "ClientBlock", nullptr, &type, block, &size) != ERROR_SUCCESS ||
        type != REG_BINARY || size != sizeof block)
        Wipe(block, sizeof block);
    DWORD v = 0, vsize = sizeof v;
    if (RegQueryValueExA(key, "ClientCheck", nullptr, &type, reinterpret_cast<BYTE*>(&v), &vsize) ==
            ERROR_SUCCESS &&
        type == REG_DWORD)
        value = v;
    RegCloseKey(key);
}

// Tears the binding down at the last reference; the caller holds the mutex.
void UnbindLocked(HANDLE m) {
    // The table is emptied before the library is freed, so a Call that reads its entry from here
    // on finds null and answers kMissing instead of jumping into unloaded code.
    for (auto& slot : g_table)
        slot.store(nullptr);
    HMODULE lib = g_library.load();
    g_unloadFinished.store(false);
    if (lib)
        FreeLibrary(lib);
    g_library.store(nullptr);
    g_count = 0;
    // Retired before the release, so that a thread woken by ReleaseMutex sees that its handle is
    // no longer current. As the mutex is released and closed here, the caller must not touch it
    // afterwards.
    g_mutex.store(nullptr);
    ReleaseMutex(m);
    CloseHandle(m);
    g_unloadFinished.store(true);
}

} // namespace

// Each true has to be matched by one Finalizar; a false leaves no reference to release. Two users
// give a count of 2: the first Finalizar lowers it to 1, the second unloads the library.
bool Inicializar(const char* folder) {
    try {
        HANDLE m = TakeLoaderMutex();
        if (!m)
            return false;
        // Already bound: folder is not looked at, and the new user shares the library loaded
        // first.
        if (g_library.load()) {
            ++g_count;
            ReleaseMutex(m);
            return true;
        }
        g_count = 1;
        std::string path = std::string(folder ? folder : "") + "LiveGuardApi.dll";
        HMODULE lib = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!lib) {
            g_count = 0;
            // The mutex stays published on this path for the next attempt to reuse; only
            // UnbindLocked retires it.
            ReleaseMutex(m);
            return false;
        }
        // Stored before the names are resolved because UnbindLocked frees the library it finds
        // here.
        g_library.store(lib);
        bool complete = true;
        for (int i = 0; i < kNameCount; ++i) {
            void* p = reinterpret_cast<void*>(GetProcAddress(lib, kNames[i]));
            g_table[i].store(p);
            complete = complete && (p || !IsRequired(i));
        }
        if (!complete) {
            UnbindLocked(m);
            return false;
        }
        BYTE block[kBlockSize] = {};
        DWORD value = 0;
        ReadIdentification(block, value);
        int accepted = reinterpret_cast<Word6>(g_table[Initialize].load())(
            reinterpret_cast<W>(block), kBlockSize, value, 0, 0, 0);
        Wipe(block, sizeof block);
        // Both functions answer 0 for yes, and the version is asked only once the identification
        // was accepted. Either refusal undoes the whole binding.
        if (accepted != 0 || reinterpret_cast<Word6>(g_table[IsCompatibleAPI].load())(
                                 kManagerApiVersion, 0, 0, 0, 0, 0) != 0) {
            UnbindLocked(m);
            return false;
        }
        ReleaseMutex(m);
        return true;
    } catch (...) {
        return false;
    }
}

void Finalizar(bool wait) {
    // With wait and no mutex published, one is created, and the count of 0 then leads to
    // UnbindLocked, which closes it again. Without wait the mutex is only read, not taken, so the
    // caller has to rule out a concurrent bind or release.
    HANDLE m = wait ? TakeLoaderMutex() : g_mutex.load();
    if (!m)
        return;
    if (g_count > 1) {
        --g_count;
        if (wait)
            ReleaseMutex(m);
        return;
    }
    UnbindLocked(m);
}

void FinalizarSiCargado() {
    // Looking first avoids creating a mutex only to tear it down again.
    if (g_library.load())
        Finalizar(true);
}

unsigned ReferenceCount() {
    return g_library.load() ? g_count : 0;
}

bool HasLoaderMutex() {
    return g_mutex.load() != nullptr;
}

const char* NameAt(int index) {
    return index >= 0 && index < kNameCount ? kNames[index] : nullptr;
}

bool IsRequired(int index) {
    // Table positions 73 and 74 may be absent from the library; calls to them then answer kMissing
    // while the rest of the binding works.
    return index != ActivateHeuristicAnalisis && index != SetHeuristicExclusionList;
}

// No lock is held during the call, so the caller needs a reference of its own throughout;
// otherwise the last release could unload the library under it.
int Call(int index, W a1, W a2, W a3, W a4, W a5, W a6) {
    if (index < 0 || index >= kNameCount)
        return kMissing;
    // Tested before the entry: the table of an unbound library is all null and would answer
    // kMissing, which could not be told from a missing name.
    if (!g_library.load())
        return kNotBound;
    void* p = g_table[index].load();
    if (!p)
        return kMissing;
    return reinterpret_cast<Word6>(p)(a1, a2, a3, a4, a5, a6);
}

} // namespace guardsvc::lg
