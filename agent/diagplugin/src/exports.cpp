// Exports of AGENTDIAG.dll: the plug-in interface (revisions 1, 2; no Administrators check; a
// critical section; the trace started by every initialisation past its argument check and
// stopped by every finalisation; 2 for a failed creation) and the status pair. Each status call
// holds a reference on the manager, so a finalisation never destroys it under a running call.
#include "diag_manager.h"

#include "common/registry_helpers.h"
#include "common/trace.h"

#include <memory>
#include <new>

namespace {

struct PluginState {
    PluginState() { InitializeCriticalSection(&lock); }
    ~PluginState() { DeleteCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    unsigned count = 0;
    std::shared_ptr<VQGestorDiag> manager;
};
PluginState g_plugin;

std::shared_ptr<VQGestorDiag> Manager() {
    EnterCriticalSection(&g_plugin.lock);
    std::shared_ptr<VQGestorDiag> m = g_plugin.manager;
    LeaveCriticalSection(&g_plugin.lock);
    return m;
}

void StartTrace() {
    char folder[MAX_PATH + 1] = {};
    if (GetProductDir(folder, MAX_PATH) && *folder) {
        PathAddBackslashA(folder);
        QMLOGSYSMOD_Inicializar(folder, "AGENTDIAG");
    }
}

} // namespace

extern "C" {

int VQ_GetPluginRevisions(int* major, int* minor) {
    if (!major || !minor)
        return 3;
    *major = 1;
    *minor = 2;
    traza(35, "End of %s with error = %d", "VQ_GetPluginRevisions", 0);
    return 0;
}

int VQ_Initialize(int revision) {
    if (revision < 1)
        return 3;
    int result = 0;
    try {
        StartTrace();
        traza(35, "Begin of %s", "VQ_Initialize");
    } catch (...) {
    }
    EnterCriticalSection(&g_plugin.lock);
    try {
        if (g_plugin.manager) {
            ++g_plugin.count;
        } else {
            g_plugin.manager = std::make_shared<VQGestorDiag>();
            g_plugin.count = 1;
        }
    } catch (...) {
        g_plugin.manager.reset();
        result = 2;
    }
    LeaveCriticalSection(&g_plugin.lock);
    traza(35, "Fin de VQ_Initialize : %d", result);
    return result;
}

int VQ_Finalize() {
    int result = 0;
    std::shared_ptr<VQGestorDiag> last;
    traza(35, "Begin of %s", "VQ_Finalize");
    EnterCriticalSection(&g_plugin.lock);
    if (g_plugin.count == 0)
        result = 5;
    else if (--g_plugin.count == 0)
        last.swap(g_plugin.manager);
    LeaveCriticalSection(&g_plugin.lock);
    try {
        last.reset();
    } catch (...) {
    }
    traza(35, "End of %s with error = %d", "VQ_Finalize", result);
    QMLOGSYSMOD_Descargar(true);
    return result;
}

int VQDIAG_GetProtectionStatus(VQ_PROTECTION_STATUS** status) {
    std::shared_ptr<VQGestorDiag> m = Manager();
    if (!m)
        return 5;
    if (!status)
        return 3;
    int result = 2;
    traza(35, "Begin of %s", "VQDIAG_GetProtectionStatus");
    try {
        result = m->GetProtectionStatus(status);
    } catch (...) {
        result = 10;
    }
    traza(35, "End of %s with error = %d", "VQDIAG_GetProtectionStatus", result);
    return result;
}

int VQDIAG_FreeProtectionStatus(VQ_PROTECTION_STATUS* status) {
    std::shared_ptr<VQGestorDiag> m = Manager();
    if (!m)
        return 5;
    traza(35, "Begin of %s", "VQDIAG_FreeProtectionStatus");
    try {
        m->FreeProtectionStatus(status);
    } catch (...) {
    }
    traza(35, "End of %s with error = %d", "VQDIAG_FreeProtectionStatus", 0);
    return 0;
}

} // extern "C"
