// Loader of the resident-protection library and its forwarders, generated from the export list.
#include "common/liveguard_mod.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// One address per export, null while not bound.
struct Slots {
// The slots, the lookup table and the forwarders are all expanded from LIVEGUARD_EXPORTS, so a new
// export is added in that list alone and the three can't drift apart.
#define LIVEGUARD_SLOT(name, words, required, forwarded) void* name = nullptr;
    LIVEGUARD_EXPORTS(LIVEGUARD_SLOT)
#undef LIVEGUARD_SLOT
};

Slots g_slots;
std::atomic<HMODULE> g_module{nullptr};

// The table macro pastes the list's REQUIRED or OPTIONAL word onto kIs, so these two names must
// match the words used there.
constexpr bool kIsREQUIRED = true;
constexpr bool kIsOPTIONAL = false;

struct Entry {
    const char* name;
    void** slot;
    bool required;
};

const Entry kTable[] = {
#define LIVEGUARD_ENTRY(name, words, required, forwarded) {#name, &g_slots.name, kIs##required},
    LIVEGUARD_EXPORTS(LIVEGUARD_ENTRY)
#undef LIVEGUARD_ENTRY
};
// Fixes the length of the export list: adding or removing a line there stops the build until this
// number is changed too.
static_assert(sizeof kTable / sizeof kTable[0] == 85);

// Holds the per-process mutex for a call.
class Serialised {
public:
    Serialised() {
        char name[MAX_PATH];
        // The mutex is found by name, so each Serialised object in the process opens the same one.
        // The name carries the process id, which keeps other processes from waiting on it.
        mutex_ = CreateMutexA(nullptr, FALSE, LIVEGUARDAPI_MOD_MutexName(name));
        if (mutex_)
            owned_ = WaitForSingleObject(mutex_, INFINITE) == WAIT_OBJECT_0 ||
                     GetLastError() == WAIT_ABANDONED;
    }
    ~Serialised() {
        if (mutex_) {
            if (owned_)
                ReleaseMutex(mutex_);
            CloseHandle(mutex_);
        }
    }
    Serialised(const Serialised&) = delete;
    Serialised& operator=(const Serialised&) = delete;

private:
    HANDLE mutex_ = nullptr;
    bool owned_ = false;
};

// The handle is swapped out first, so forwarders begin answering "not loaded" before the slots
// empty, and a second call finds null and frees nothing. The failure paths rely on this and call
// it in any state.
void Unload() {
    HMODULE module = g_module.exchange(nullptr);
    g_slots = Slots{};
    if (module)
        FreeLibrary(module);
}

// The path wins over the module handle, and the handle over the module name. A path ending in a
// backslash is taken as a folder and gets the file name appended; any other path is used as the
// complete file name. An empty result means no path could be formed.
std::string LibraryPath(HMODULE module, const char* path, const char* moduleName) {
    if (path) {
        std::string p = path;
        if (!p.empty() && p.back() == '\\')
            return p + kLiveGuardFile;
        return p;
    }
    if (!module && moduleName)
        module = GetModuleHandleA(moduleName);
    // Must stop here, because GetModuleFileNameA takes a null handle as the running program and
    // would yield the program's folder in place of the named module's.
    if (!module && moduleName)
        return {};
    char file[MAX_PATH];
    DWORD n = GetModuleFileNameA(module, file, sizeof file);
    // A result that fills the buffer means the path was cut short, so it is refused.
    if (n == 0 || n >= sizeof file)
        return {};
    std::string folder(file, n);
    // The + 1 keeps the trailing backslash, so the file name can be appended directly.
    folder = folder.substr(0, folder.find_last_of('\\') + 1);
    return folder + kLiveGuardFile;
}

// The identification the library checks, from the installation's settings.
bool ReadIdentification(BYTE (&block)[kLiveGuardBlockSize], DWORD& check) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLiveGuardKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = sizeof block;
    // The block must be binary and fill the array exactly; a shorter value would leave part of it
    // at its initial zeros. The second value is read only if this one passed, and the key is
    // closed either way.
    bool ok = RegQueryValueExA(key, "ClientBlock", nullptr, &type, block, &size) == ERROR_SUCCESS &&
              type == REG_BINARY && size == sizeof block;
    DWORD checkType = 0, checkSize = sizeof check;
    ok = ok &&
         RegQueryValueExA(key, "ClientCheck", nullptr, &checkType, reinterpret_cast<BYTE*>(&check),
                          &checkSize) == ERROR_SUCCESS &&
         checkType == REG_DWORD;
    RegCloseKey(key);
    return ok;
}

using InitializeFn = int(WINAPI*)(LIVEGUARD_PARAMS_W3);
using CompatibleFn = int(WINAPI*)(LIVEGUARD_PARAMS_W1);

} // namespace

// The buffer must hold MAX_PATH characters. The process id is written as eight hex digits, so 4660
// ends the name with 00001234.
char* LIVEGUARDAPI_MOD_MutexName(char* buffer) {
    if (buffer)
        std::snprintf(buffer, MAX_PATH, "__QMI_LIVEGUARDAPIMOD_%08x",
                      static_cast<unsigned>(GetCurrentProcessId()));
    return buffer;
}

// Returns 0 when the library is ready and 1 on any failure, with nothing left loaded. Uses are not
// counted: a repeated call returns 0 at once, and a single LIVEGUARDAPI_MOD_Finalizar unloads for
// all callers.
int LIVEGUARDAPI_MOD_Inicializar(HMODULE module, const char* path, DWORD, const char* moduleName) {
    try {
        Serialised lock;
        if (g_module.load())
            return 0;
        std::string file = LibraryPath(module, path, moduleName);
        if (file.empty())
            return 1;
        HMODULE library = LoadLibraryExA(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!library)
            return 1;
        bool complete = true;
        for (const Entry& e : kTable) {
            *e.slot = reinterpret_cast<void*>(GetProcAddress(library, e.name));
            // A missing optional export leaves its slot null, which its forwarder later reports as
            // kLiveGuardMissing.
            complete = complete && (*e.slot || !e.required);
        }
        // Stored before the checks below because Unload frees the handle it finds in g_module; a
        // failure before this store would leave the library loaded.
        g_module.exchange(library);
        if (!complete) {
            Unload();
            return 1;
        }
        if (g_slots.KltRes_Initialize) {
            BYTE block[kLiveGuardBlockSize] = {};
            DWORD check = 0;
            bool identified =
                ReadIdentification(block, check) &&
                reinterpret_cast<InitializeFn>(g_slots.KltRes_Initialize)(
                    reinterpret_cast<KltResWord>(block), kLiveGuardBlockSize, check) == 0;
            // The volatile pointer stops the compiler from dropping these writes as useless. The
            // wipe comes before the result is tested, so a refused identification is cleared too.
            volatile BYTE* wipe = block; // the identification does not linger on the stack
            for (DWORD i = 0; i < sizeof block; ++i)
                wipe[i] = 0;
            if (!identified) {
                Unload();
                return 1;
            }
        }
        // Called without a null test, so KltRes_IsCompatibleAPI must stay a required entry in the
        // export list. An answer of 0 means compatible.
        if (reinterpret_cast<CompatibleFn>(g_slots.KltRes_IsCompatibleAPI)(kLiveGuardApiVersion) !=
            0) {
            Unload();
            return 1;
        }
        return 0;
    } catch (...) {
        Unload();
        return 1;
    }
}

void LIVEGUARDAPI_MOD_Finalizar() {
    // Takes the same mutex as initialisation, so an unload waits for a load in progress to finish.
    Serialised lock;
    Unload();
}

// Builds one forwarder per export. The words column selects the parameter list, the pointer type
// and the arguments together, so a wrong entry there compiles but calls the export with the wrong
// signature. The two error codes separate a library that is not loaded from one lacking this
// export.
#define LIVEGUARD_FORWARDER(name, words, required, forwarded)                                      \
    LIVEGUARD_WHEN_##forwarded(int WINAPI LIVEGUARDAPIMOD_##name(LIVEGUARD_PARAMS_##words) {       \
        if (!g_module.load())                                                                      \
            return kLiveGuardNotLoaded;                                                            \
        auto fn = reinterpret_cast<int(WINAPI*)(LIVEGUARD_PARAMS_##words)>(g_slots.name);          \
        if (!fn)                                                                                   \
            return kLiveGuardMissing;                                                              \
        return fn(LIVEGUARD_ARGS_##words);                                                         \
    })
LIVEGUARD_EXPORTS(LIVEGUARD_FORWARDER)
#undef LIVEGUARD_FORWARDER
