// Loader of the alert-forms library.
#include "common/alertforms_mod.h"
#include "common/tray_menu_request.h"

#include "module_loader.h"

#include <cstdio>
#include <iterator>

namespace {

using NoArgFn = int();
using LegacyFn = int(void*);

// Loads the alert library through one shared g_loader and forwards calls to it through typed
// slots. kExports ties each export name to a slot here, and the loader callback fills the slots
// only after the DLL itself has loaded. The forwarders at the end test their slot first, so they
// can be called with no library bound.
common::BoundExport<LegacyFn> g_lanzarAlerta;
common::BoundExport<LegacyFn> g_lanzarAlertaEx;
common::BoundExport<void()> g_configure;
common::BoundExport<AlertFormsMenuMoxaFn> g_menuMoxa;
common::BoundExport<int(const char*, const char*, UINT)> g_ltMessageBox;
common::BoundExport<LegacyFn> g_ltMessageBoxEx;
common::BoundExport<LegacyFn> g_ltMessageBoxWsc;
common::BoundExport<NoArgFn> g_initialize;
common::BoundExport<NoArgFn> g_finalize;
common::BoundExport<int(DWORD)> g_emptyByPid;
common::BoundExport<LegacyFn> g_showLocalAlert;
common::BoundExport<int(HWND)> g_configurarProxy;
common::BoundExport<void(int)> g_ventanaDisquetes;

const common::ExportEntry kExports[] = {
    {"_LanzarAlerta", &g_lanzarAlerta.slot, true},
    {"_LanzarAlertaEx", &g_lanzarAlertaEx.slot, true},
    {"_AlertForms_Configure", &g_configure.slot, true},
    {"_AlertForms_MenuMoxa", &g_menuMoxa.slot, true},
    {"_ltMessageBox", &g_ltMessageBox.slot, true},
    {"_ltMessageBoxEx", &g_ltMessageBoxEx.slot, true},
    {"_ltMessageBoxWSC", &g_ltMessageBoxWsc.slot, true},
    {"_Initialize", &g_initialize.slot, true},
    {"_Finalize", &g_finalize.slot, true},
    {"_QMNUI_EmptyByPID", &g_emptyByPid.slot, true},
    {"_ShowLocalAlert", &g_showLocalAlert.slot, true},
    {"_ConfigurarProxy", &g_configurarProxy.slot, true},
    {"_VentanaAnalizandoDisquetes", &g_ventanaDisquetes.slot, true},
};

// A negative result from the library's own initialiser counts as failure; zero and positive values
// pass. The slot is called untested because its kExports entry is required.
bool OnLoad(HMODULE) {
    return g_initialize.get()() >= 0;
}

// The pause comes after the finalise call has returned, so it holds up whatever the loader does
// next.
void OnLastRelease(HMODULE) {
    g_finalize.get()();
    Sleep(kAlertFormsUnloadDelayMs);
}

common::ModuleLoader g_loader({kExports, std::size(kExports), OnLoad, OnLastRelease},
                              kAlertFormsMaxUses);

} // namespace

bool ALERTFORMS_MOD_ResolverFunciones(HMODULE module) {
    return common::BindExports(module, kExports, std::size(kExports));
}

bool AlertForms_Inicializar(const char* folder) {
    return g_loader.Initialize([folder]() -> HMODULE {
        char path[MAX_PATH];
        // The folder is joined as it stands, so it must end in its own separator; null leaves the
        // bare file name. A result of 260 or more means truncation: 259 characters plus the
        // terminator just fit in MAX_PATH.
        int n = std::snprintf(path, sizeof path, "%s%s", folder ? folder : "", kAlertFormsFile);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path)
            return nullptr;
        HMODULE module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        // A library lacking a required export is released here, since returning null leaves the
        // loader no handle to free.
        if (module && !ALERTFORMS_MOD_ResolverFunciones(module)) {
            FreeLibrary(module);
            return nullptr;
        }
        return module;
    });
}

void AlertForms_Finalizar() {
    g_loader.Finalize();
}

void ALERTFORMS_MOD_Descargar(bool takeLock) {
    g_loader.Drop(takeLock);
}

unsigned ALERTFORMS_MOD_Usos() {
    return g_loader.count();
}

// With the slot empty no box appears and the caller gets 1, whatever the flags.
int ltMessageBox_mod(const char* text, const char* caption, UINT flags) {
    auto* fn = g_ltMessageBox.get();
    return fn ? fn(text, caption, flags) : 1;
}

void VentanaAnalizandoDisquetes_mod(int show) {
    if (auto* fn = g_ventanaDisquetes.get())
        fn(show);
}

int AlertForms_MenuMoxa_mod(const TRAY_MENU_REQUEST& request) {
    auto* fn = g_menuMoxa.get();
    return fn ? fn(request) : 0;
}
