// Loader of the outside plug-in host client.
#include "common/qmhscl_mod.h"

#include "module_loader.h"

#include <atomic>
#include <cstring>
#include <iterator>

namespace {

using NoArgument = int();
using Name = int(const char*);

// Binds the entry points of a plug-in host library by name and forwards calls to them through one
// shared loader. Initialising builds the library's path and passes it to the loader, which is
// given a hook that connects and a hook that disconnects. The forwarding functions first ask
// whether the library is loaded, answer false if not, and otherwise turn a nonzero result into
// true.
common::BoundExport<NoArgument> g_0001, g_0002, g_0003, g_0004;
common::BoundExport<Name> g_0005;
common::BoundExport<int(const char*, void*)> g_0006;
common::BoundExport<int(void*, DWORD*, DWORD*)> g_0007;
common::BoundExport<Name> g_0008, g_0009, g_0010, g_0011, g_0012;
common::BoundExport<int(const void*, DWORD)> g_0013;

const common::ExportEntry kExports[] = {
    {"_0001_", &g_0001.slot, true}, {"_0002_", &g_0002.slot, true}, {"_0003_", &g_0003.slot, true},
    {"_0004_", &g_0004.slot, true}, {"_0005_", &g_0005.slot, true}, {"_0006_", &g_0006.slot, true},
    {"_0007_", &g_0007.slot, true}, {"_0008_", &g_0008.slot, true}, {"_0009_", &g_0009.slot, true},
    {"_0010_", &g_0010.slot, true}, {"_0011_", &g_0011.slot, true}, {"_0012_", &g_0012.slot, true},
    {"_0013_", &g_0013.slot, true},
};

// Set when _0003_ connected at the load; cleared at the last release.
std::atomic<bool> g_initialised{false};

// The pause comes before each retry, so a first success costs no wait and the final failure
// returns at once.
bool OnLoad(HMODULE) {
    for (int attempt = 0; attempt < kQmhsclConnectTries; ++attempt) {
        if (attempt > 0)
            Sleep(kQmhsclConnectPauseMs);
        if (g_0003.get()() != 0) {
            g_initialised.store(true);
            return true;
        }
    }
    return false;
}

void OnLastRelease(HMODULE) {
    // The exchange reads and clears the flag in one step, so one successful connection leads to at
    // most one g_0001 call.
    if (g_initialised.exchange(false))
        g_0001.get()();
}

common::ModuleLoader g_loader({kExports, std::size(kExports), OnLoad, OnLastRelease}, 255);

} // namespace

bool QMHSCL_MOD_Inicializar(const char* folder) {
    return g_loader.Initialize([folder]() -> HMODULE {
        char path[MAX_PATH];
        size_t length = folder ? std::strlen(folder) : 0;
        // sizeof kQmhsclFile includes the terminator, so the test covers the whole joined text.
        // The folder is joined as it stands and must end with its own backslash; null or empty
        // leaves the bare file name.
        if (length + sizeof kQmhsclFile > sizeof path)
            return nullptr;
        if (length)
            std::memcpy(path, folder, length);
        std::memcpy(path + length, kQmhsclFile, sizeof kQmhsclFile);
        return g_loader.LoadAndBind(path);
    });
}

void QMHSCL_MOD_Finalizar() {
    g_loader.Finalize();
}

void QMHSCL_MOD_Descargar(bool takeLock) {
    g_loader.Drop(takeLock);
}

unsigned QMHSCL_MOD_Usos() {
    return g_loader.count();
}

bool QMHSCL_MOD_Call0006(const char* name, void* info) {
    return g_loader.loaded() && g_0006.get()(name, info) != 0;
}

bool QMHSCL_MOD_Call0007(void* entries, DWORD* size, DWORD* count) {
    return g_loader.loaded() && g_0007.get()(entries, size, count) != 0;
}

bool QMHSCL_MOD_Call0008(const char* name) {
    return g_loader.loaded() && g_0008.get()(name) != 0;
}

bool QMHSCL_MOD_Call0009(const char* name) {
    return g_loader.loaded() && g_0009.get()(name) != 0;
}

bool QMHSCL_MOD_Call0010(const char* name) {
    return g_loader.loaded() && g_0010.get()(name) != 0;
}

bool QMHSCL_MOD_Call0011(const char* name) {
    return g_loader.loaded() && g_0011.get()(name) != 0;
}

bool QMHSCL_MOD_Call0013(const void* entry, DWORD size) {
    return g_loader.loaded() && g_0013.get()(entry, size) != 0;
}
