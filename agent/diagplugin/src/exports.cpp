// Exports of AGENTDIAG.dll: the plug-in interface of its row (revisions 1, 2; no Administrators
// check; a critical section; the trace started by every initialisation past its argument check
// and stopped by every finalisation; 2 for a failed creation) and the status pair. Each status
// call holds a reference on the manager, so a finalisation never destroys it under a running
// call.
#include "diag_manager.h"

#include "agent/plugin_interface.h"
#include "common/trace.h"

#include <memory>

namespace {

agent::PluginInterface& Plugin() {
    static agent::PluginInterface plugin(agent::kAgentDiagRow, [] { return new VQGestorDiag; });
    return plugin;
}

std::shared_ptr<VQGestorDiag> Manager() {
    return Plugin().HoldAs<VQGestorDiag>();
}

} // namespace

extern "C" {

int VQ_GetPluginRevisions(int* major, int* minor) {
    return Plugin().GetPluginRevisions(major, minor);
}

int VQ_Initialize(int revision) {
    return Plugin().Initialize(revision);
}

int VQ_Finalize() {
    return Plugin().Finalize();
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
