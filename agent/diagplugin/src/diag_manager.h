// VQGestorDiag: the jobs to diagnose (fixed when it is made, from the product characteristics
// and the OS kind) and the status request over DIAGCORE.dll and SigUpdate.dll, both bound from
// the install folder for one request.
#pragma once

#include "agent/plugin_interface.h"
#include "diagplugin/protection_status.h"

#include <string>
#include <vector>

class VQGestorDiag : public agent::PluginManager {
public:
    VQGestorDiag();
    int GetProtectionStatus(VQ_PROTECTION_STATUS** out);
    void FreeProtectionStatus(VQ_PROTECTION_STATUS* status);
    const std::vector<int>& Jobs() const { return jobs_; }

    int ObtenerFechaFicherosFirmas(VQ_PROTECTION_STATUS* status);
    static void ActualizarFechaSigFileDeProtectionStatus(VQ_PROTECTION_STATUS* status);
    int ObtenerEstadoUnidades(VQ_PROTECTION_STATUS* status);

private:
    std::string folder_;
    std::vector<int> jobs_;
};
