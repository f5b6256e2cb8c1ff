// Loader of the interface-manager client.
#include "common/imbridge_mod.h"

#include "common/module_paths.h"
#include "module_loader.h"

#include <cstdint>
#include <cstring>
#include <iterator>

namespace {

// The loader fills these slots through the table below. The wrappers test each pointer before the
// call, so they can be called while nothing is bound.
common::BoundExport<HANDLE()> g_initialize;
common::BoundExport<int(HANDLE)> g_terminate;
common::BoundExport<int(HANDLE, const void*)> g_dispatch;
common::BoundExport<int(HANDLE, DWORD)> g_emptyByPid;
common::BoundExport<int(HANDLE, DWORD, DWORD, DWORD, const void*)> g_setConfig;
common::BoundExport<int(HANDLE, DWORD, DWORD, DWORD, DWORD, const void*)> g_setConfigEx;
common::BoundExport<int(HANDLE, DWORD, DWORD)> g_deleteConfig;
common::BoundExport<int(HANDLE, DWORD, const char*, BOOL)> g_newUserSession;
common::BoundExport<int(HANDLE, DWORD)> g_deleteUserSession;
common::BoundExport<int(HANDLE, DWORD, const DWORD*, const void*)> g_setGlobalParam;
common::BoundExport<int(HANDLE, DWORD, DWORD*, void*)> g_getGlobalParam;

const common::ExportEntry kExports[] = {
    {"ImInitializeInterfaceManager", &g_initialize.slot, true},
    {"ImTerminateInterfaceManager", &g_terminate.slot, true},
    {"ImDispatchRequest", &g_dispatch.slot, true},
    {"ImEmptyByPID", &g_emptyByPid.slot, true},
    {"ImSetConfig", &g_setConfig.slot, true},
    {"ImSetConfigEx", &g_setConfigEx.slot, true},
    {"ImDeleteConfig", &g_deleteConfig.slot, true},
    {"ImNewUserSession", &g_newUserSession.slot, true},
    {"ImDeleteUserSession", &g_deleteUserSession.slot, true},
    {"ImSetGlobalParam", &g_setGlobalParam.slot, true},
    {"ImGetGlobalParam", &g_getGlobalParam.slot, true},
};

// Serialised by the named mutex, not by the loader's own lock.
common::ModuleLoader g_loader({kExports, std::size(kExports), nullptr, nullptr}, UINT32_MAX);

// A mutex can be released only by the thread that owns it, so this must run on the thread that
// took the lock.
void Unlock(HANDLE mutex) {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

// The library path the arguments name; false when it does not fit.
bool BuildPath(const char* text, const char* moduleName, char (&path)[MAX_PATH]) {
    // The text may be a folder or a complete file path. Only a trailing backslash marks a folder,
    // so a folder without one is taken as the file itself. Null or empty text selects the module's
    // own directory.
    if (text && *text) {
        size_t length = std::strlen(text);
        // In a double-byte code page the second byte of a character can equal a backslash.
        // CharPrevA steps back over a whole character, so the last byte counts as a separator only
        // if it is a character by itself.
        bool folder =
            text[length - 1] == '\\' && CharPrevA(text, text + length) == text + length - 1;
        // The sizeof includes the terminator, which is taken off here and added once for the whole
        // path. A folder of 20 characters with a 12-character name would need 33 bytes.
        size_t needed = length + (folder ? sizeof kImBridgeFile - 1 : 0) + 1;
        if (needed > sizeof path)
            return false;
        std::memcpy(path, text, length + 1);
        if (folder)
            std::strcat(path, kImBridgeFile);
        return true;
    }
    char dir[MAX_PATH];
    if (!GetModuleDir(nullptr, dir, moduleName))
        return false;
    // Here the sizeof supplies the terminator. The name is appended directly, so the directory has
    // to arrive with its trailing separator.
    if (std::strlen(dir) + sizeof kImBridgeFile > sizeof path)
        return false;
    std::strcpy(path, dir);
    std::strcat(path, kImBridgeFile);
    return true;
}

} // namespace

// On success the calling thread owns the mutex, and the caller must both release it and close the
// handle. The process id in the name gives each process a lock of its own. Null covers a name that
// could not be built, a failed creation and a wait that ran out.
HANDLE IMBRIDGE_MOD_Lock() {
    char name[32];
    if (!AppendProcessIdToName(kImBridgeMutexBase, name, sizeof name))
        return nullptr;
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (!mutex)
        return nullptr;
    DWORD result = WaitForSingleObject(mutex, kImBridgeLockWaitMs);
    // An abandoned mutex, whose owning thread ended without releasing it, still passes ownership
    // to the waiter, so it counts as acquired.
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED)
        return mutex;
    // The wait gave no ownership here, so the handle is closed without a release.
    CloseHandle(mutex);
    return nullptr;
}

// Returns 0 on success and 1 on failure, including failure to get the lock. The two unnamed
// parameters have no effect.
int IMBRIDGE_MOD_Inicializar(HMODULE, const char* text, DWORD, const char* moduleName) {
    HANDLE mutex = IMBRIDGE_MOD_Lock();
    if (!mutex)
        return 1;
    // Runs inside InitializeHeld while the mutex is held. A path that does not fit is reported as
    // a null module, like a failed load.
    auto load = [&]() -> HMODULE {
        char path[MAX_PATH];
        return BuildPath(text, moduleName, path) ? g_loader.LoadAndBind(path) : nullptr;
    };
    bool ok = g_loader.InitializeHeld(load);
    // Cleans up only when no library is loaded, so a failed call leaves a library that is already
    // in use alone. The mutex is still held at this point.
    if (!ok && !g_loader.loaded())
        IMBRIDGE_MOD_Descargar();
    Unlock(mutex);
    return ok ? 0 : 1;
}

// If the lock cannot be had, the use is not given back and the caller is not told.
void IMBRIDGE_MOD_Finalizar() {
    HANDLE mutex = IMBRIDGE_MOD_Lock();
    if (!mutex)
        return;
    // False tells the loader not to take its own lock, since the named mutex already protects the
    // count.
    g_loader.Drop(false);
    Unlock(mutex);
}

// Takes no mutex itself. IMBRIDGE_MOD_Inicializar calls it with the mutex held, and other callers
// must make sure that no wrapper is running.
void IMBRIDGE_MOD_Descargar() {
    g_loader.Unload();
}

unsigned IMBRIDGE_MOD_Usos() {
    return g_loader.count();
}

// Null is the answer while the export is not bound. The other wrappers, which return int, use -1
// for that case.
HANDLE IMBRIDGE_MOD_ImInitializeInterfaceManager() {
    auto* fn = g_initialize.get();
    return fn ? fn() : nullptr;
}

// The manager is the handle from IMBRIDGE_MOD_ImInitializeInterfaceManager. It is passed on
// unchecked, here and in the wrappers below.
int IMBRIDGE_MOD_ImTerminateInterfaceManager(HANDLE manager) {
    auto* fn = g_terminate.get();
    return fn ? fn(manager) : -1;
}

int IMBRIDGE_MOD_ImDispatchRequest(HANDLE manager, const void* packet) {
    auto* fn = g_dispatch.get();
    return fn ? fn(manager, packet) : -1;
}

int IMBRIDGE_MOD_ImEmptyByPID(HANDLE manager, DWORD processId) {
    auto* fn = g_emptyByPid.get();
    return fn ? fn(manager, processId) : -1;
}

int IMBRIDGE_MOD_ImSetConfig(HANDLE manager, DWORD kind, DWORD version, DWORD size,
                             const void* data) {
    auto* fn = g_setConfig.get();
    return fn ? fn(manager, kind, version, size, data) : -1;
}

// Unlike ImSetConfig, this form takes a base and a configuration id, the same pair that
// ImDeleteConfig takes.
int IMBRIDGE_MOD_ImSetConfigEx(HANDLE manager, DWORD base, DWORD configId, DWORD kind, DWORD size,
                               const void* data) {
    auto* fn = g_setConfigEx.get();
    return fn ? fn(manager, base, configId, kind, size, data) : -1;
}

int IMBRIDGE_MOD_ImDeleteConfig(HANDLE manager, DWORD base, DWORD configId) {
    auto* fn = g_deleteConfig.get();
    return fn ? fn(manager, base, configId) : -1;
}

int IMBRIDGE_MOD_ImNewUserSession(HANDLE manager, DWORD sessionId, const char* userName,
                                  BOOL administrator) {
    auto* fn = g_newUserSession.get();
    return fn ? fn(manager, sessionId, userName, administrator) : -1;
}

int IMBRIDGE_MOD_ImDeleteUserSession(HANDLE manager, DWORD sessionId) {
    auto* fn = g_deleteUserSession.get();
    return fn ? fn(manager, sessionId) : -1;
}

// The size goes by pointer even though it is only read. In the getter below the pointer is
// writable, so the library can change the size there.
int IMBRIDGE_MOD_ImSetGlobalParam(HANDLE manager, DWORD parameter, const DWORD* size,
                                  const void* value) {
    auto* fn = g_setGlobalParam.get();
    return fn ? fn(manager, parameter, size, value) : -1;
}

// While the export is not bound, neither the size nor the value is written, so check the result
// before using them.
int IMBRIDGE_MOD_ImGetGlobalParam(HANDLE manager, DWORD parameter, DWORD* size, void* value) {
    auto* fn = g_getGlobalParam.get();
    return fn ? fn(manager, parameter, size, value) : -1;
}
