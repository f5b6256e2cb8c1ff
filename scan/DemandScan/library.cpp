// The exports of DemandScan.dll over the process-wide scan manager. No export throws; those
// with a result answer false (0) for null arguments and while no manager exists, except the
// two monitor exports, which need none.
#include "common/demandscan_api.h"
#include "common/registry_helpers.h"
#include "common/trace.h"
#include "cloud_exclusions.h"
#include "scan_manager.h"
#include "scan_state.h"

#include "platform/win32.h"

#include <memory>
#include <type_traits>
#include <mutex>
#include <string>

using demandscan::CGestorAnalisisCorporativo;

namespace {

// Held while g_manager is read, created or reset, and released before a manager's scan methods
// run.
std::mutex g_lock;
std::unique_ptr<CGestorAnalisisCorporativo> g_manager;
bool g_traceBound = false;

// The lock covers the pointer read alone; the manager stays valid only until DemandScan_Finalize
// resets it.
CGestorAnalisisCorporativo* Manager() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_manager.get();
}

// Runs the body between two trace lines and turns an exception into `failure`, because none may
// cross the C boundary. R comes from the type of `failure`, and the body's result is converted to
// it. Exports without a result pass 0 and return 0, which gives the closing trace line a number to
// print.
template <class R, class F> R Guarded(const char* name, R failure, F body) {
    traza(kTraceLevelBeginEnd, "Begin of %s", name);
    R result = failure;
    try {
        result = body();
    } catch (...) {
        result = failure;
    }
    traza(kTraceLevelBeginEnd, "End of %s with result %d", name, int(result));
    return result;
}

} // namespace

// C linkage keeps the exported names unmangled; the default visibility exports them even in a
// build that hides symbols.
#define DS_EXPORT extern "C" __attribute__((visibility("default")))

DS_EXPORT bool DemandScan_AnadirConfiguracionProceso(DEMANDSCAN_DATOS_ANALISIS* request) {
    return Guarded("DemandScan_AnadirConfiguracionProceso", false, [&] {
        auto* m = Manager();
        return m && request && m->AnadirConfiguracionProceso(request);
    });
}

DS_EXPORT bool DemandScan_AnadirItem(DEMANDSCAN_ITEM* item) {
    return Guarded("DemandScan_AnadirItem", false, [&] {
        auto* m = Manager();
        if (!m || !item || !m->AnadirItem(item))
            return false;
        // Runs only once the manager has accepted the item. The purge result is ignored, so a
        // settings store that cannot be written does not turn the added item into a failure.
        if (item->type == kItemQuarantine)
            demandscan::PurgaElementosQTineNube();
        return true;
    });
}

DS_EXPORT void DemandScan_AnadirItemCompuesto(ETipoItemAnalisisCompuesto kind) {
    Guarded("DemandScan_AnadirItemCompuesto", 0, [&] {
        if (auto* m = Manager())
            m->AnadirItemCompuesto(kind);
        return 0;
    });
}

DS_EXPORT void DemandScan_AnalizarScanCore() {
    Guarded("DemandScan_AnalizarScanCore", 0, [] {
        if (auto* m = Manager())
            m->AnalizarScanCore();
        return 0;
    });
}

// Needs no manager: the scan id and the state go straight to the function that records the change.
DS_EXPORT bool DemandScan_CambiaEstado(const char* scanId, DEMANDSCAN_ESTADO_ANALISIS state) {
    return Guarded("DemandScan_CambiaEstado", false, [&] {
        return demandscan::CambiarEstadoAnalisisEnFicheroMapeado(scanId, uint32_t(state));
    });
}

DS_EXPORT void DemandScan_FinalizarScanCore() {
    Guarded("DemandScan_FinalizarScanCore", 0, [] {
        if (auto* m = Manager()) {
            m->FinalizarScanCore();
            m->LiberarAnalisis();
        }
        return 0;
    });
}

// The result tells whether the trace was bound, not whether a manager existed, so a second call in
// a row answers false. The manager goes first, while the trace is still bound, so its destructor
// can still write trace lines.
DS_EXPORT bool DemandScan_Finalize() {
    return Guarded("DemandScan_Finalize", false, [] {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_manager.reset();
        }
        bool traced = g_traceBound;
        if (g_traceBound)
            QMLOGSYSMOD_Finalizar();
        g_traceBound = false;
        return traced;
    });
}

// MonitorizarODS reports success as 0; the export turns that into 1, and every other code or an
// exception into 0.
DS_EXPORT int DemandScan_GetMonitorInfo(const char* scanId, uint32_t* totalProgress,
                                        DEMANDSCAN_CONTADORES* counters) {
    return Guarded("DemandScan_GetMonitorInfo", 0, [&] {
        return demandscan::MonitorizarODS(scanId, totalProgress, counters) == 0 ? 1 : 0;
    });
}

DS_EXPORT bool DemandScan_IniciarScanCore(const char* itemsFile) {
    return Guarded("DemandScan_IniciarScanCore", false, [&] {
        auto* m = Manager();
        return m && itemsFile && m->IniciarScanCore(itemsFile);
    });
}

// Repeated calls are harmless to a live manager: it is created only when there is none, and a
// trace that failed to bind is tried again. The trace comes first so that the manager's
// constructor can already use it.
DS_EXPORT void DemandScan_Initialize() {
    try {
        if (!g_traceBound) {
            char dir[MAX_PATH + 1] = "";
            std::string folder;
            if (GetProductDir(dir, MAX_PATH) && dir[0]) {
                folder = dir;
                if (folder.back() != '\\')
                    folder += '\\';
            }
            // Without a product folder the trace gets a null folder instead of an empty text.
            g_traceBound =
                QMLOGSYSMOD_Inicializar(folder.empty() ? nullptr : folder.c_str(), "DemandScan");
        }
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_manager) {
            g_manager = std::make_unique<CGestorAnalisisCorporativo>();
            // The process-wide setting receives a plain pointer; g_manager keeps the ownership.
            demandscan::SetProcessManager(g_manager.get());
        }
    } catch (...) {
    }
}

DS_EXPORT bool DemandScan_ProcesarAnalisis() {
    return Guarded("DemandScan_ProcesarAnalisis", false, [] {
        auto* m = Manager();
        return m && m->ProcesarAnalisis();
    });
}

// Does no work at load time; the trace and the manager wait for DemandScan_Initialize.
DS_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}

// The ordinals, in alphabetical order of the names.
WL_EXPORT_ORDINAL(DemandScan_AnadirConfiguracionProceso, 1);
WL_EXPORT_ORDINAL(DemandScan_AnadirItem, 2);
WL_EXPORT_ORDINAL(DemandScan_AnadirItemCompuesto, 3);
WL_EXPORT_ORDINAL(DemandScan_AnalizarScanCore, 4);
WL_EXPORT_ORDINAL(DemandScan_CambiaEstado, 5);
WL_EXPORT_ORDINAL(DemandScan_FinalizarScanCore, 6);
WL_EXPORT_ORDINAL(DemandScan_Finalize, 7);
WL_EXPORT_ORDINAL(DemandScan_GetMonitorInfo, 8);
WL_EXPORT_ORDINAL(DemandScan_IniciarScanCore, 9);
WL_EXPORT_ORDINAL(DemandScan_Initialize, 10);
WL_EXPORT_ORDINAL(DemandScan_ProcesarAnalisis, 11);

// The exports must keep the signatures of the public list.
static_assert(std::is_same_v<decltype(DemandScan_Finalize), DemandScan_Finalize_t>);
// C linkage carries no parameter types, so a changed signature would still link; these checks stop
// the build instead.
static_assert(std::is_same_v<decltype(DemandScan_GetMonitorInfo), DemandScan_GetMonitorInfo_t>);
static_assert(std::is_same_v<decltype(DemandScan_CambiaEstado), DemandScan_CambiaEstado_t>);
static_assert(
    std::is_same_v<decltype(DemandScan_AnadirItemCompuesto), DemandScan_AnadirItemCompuesto_t>);
