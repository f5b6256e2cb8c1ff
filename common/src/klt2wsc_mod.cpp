// Loader of the outside security-centre bridge.
#include "common/klt2wsc_mod.h"

#include "module_loader.h"

#include <atomic>
#include <cstring>
#include <iterator>

namespace {

common::BoundExport<int()> g_inicializar;
common::BoundExport<void()> g_finalizar;
common::BoundExport<int()> g_estaSoportado;
common::BoundExport<int(const Klt2WscList*)> g_gestionar;
common::BoundExport<int(const Klt2WscList*)> g_desregistrar;
common::BoundExport<int(const Klt2WscList*)> g_desregistrarWmi;

// Only the last entry carries false, and its wrapper is the one that tests the pointer before
// calling.
const common::ExportEntry kExports[] = {
    {"Inicializar", &g_inicializar.slot, true},
    {"Finalizar", &g_finalizar.slot, true},
    {"EstaSoportadoWSC", &g_estaSoportado.slot, true},
    {"Gestionar", &g_gestionar.slot, true},
    {"Desregistrar", &g_desregistrar.slot, true},
    {"DesregistrarWMI", &g_desregistrarWmi.slot, false},
};

// Set when the bridge's Inicializar answered non-zero; cleared at the last release.
std::atomic<bool> g_initialised{false};

// A zero answer from the library does not fail the load. It is only recorded, and
// KLT2WSC_Inicializado reports it.
bool OnLoad(HMODULE) {
    g_initialised.store(g_inicializar.get()() != 0);
    return true;
}

void OnLastRelease(HMODULE) {
    // The exchange reads and clears the flag in one step, so Finalizar runs once at most, and only
    // after an Inicializar that answered non-zero.
    if (g_initialised.exchange(false))
        g_finalizar.get()();
}

common::ModuleLoader g_loader({kExports, std::size(kExports), OnLoad, OnLastRelease}, 255);

} // namespace

// The folder must end with its separator, since the file name is copied directly behind it. A null
// or empty folder leaves the bare file name.
bool KLT2WSC_Inicializar(const char* folder) {
    return g_loader.Initialize([folder]() -> HMODULE {
        char path[MAX_PATH];
        size_t length = folder ? std::strlen(folder) : 0;
        // The sizeof includes the terminator, so a path that fills the buffer exactly is accepted.
        if (length + sizeof kKlt2WscFile > sizeof path)
            return nullptr;
        if (length)
            std::memcpy(path, folder, length);
        std::memcpy(path + length, kKlt2WscFile, sizeof kKlt2WscFile);
        return g_loader.LoadAndBind(path);
    });
}

void KLT2WSC_Finalizar() {
    g_loader.Finalize();
}

void KLT2WSC_Descargar(bool takeLock) {
    g_loader.Drop(takeLock);
}

unsigned KLT2WSC_Usos() {
    return g_loader.count();
}

bool KLT2WSC_Inicializado() {
    return g_initialised.load();
}

// Zero is also the answer when nothing is loaded, here and in the three calls below.
int KLT2WSC_EstaSoportadoWSC() {
    return g_loader.loaded() ? g_estaSoportado.get()() : 0;
}

int KLT2WSC_Gestionar(const Klt2WscList* list) {
    return g_loader.loaded() ? g_gestionar.get()(list) : 0;
}

int KLT2WSC_Desregistrar(const Klt2WscList* list) {
    return g_loader.loaded() ? g_desregistrar.get()(list) : 0;
}

// This export may be absent from a loaded library, so the pointer is tested as well and absence
// also gives 0.
int KLT2WSC_DesregistrarWMI(const Klt2WscList* list) {
    auto* fn = g_desregistrarWmi.get();
    return g_loader.loaded() && fn ? fn(list) : 0;
}
