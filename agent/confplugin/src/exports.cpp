// AgentConf.dll exports: the plug-in interface and the VQCONF_ family.
#include "gestor_conf.h"

#include "common/security_helpers.h"

#include <cstdint>

using agentconf::Plugin;
using agentconf::VQGestorConf;

extern "C" {

int VQ_GetPluginRevisions(int* first, int* second) {
    return Plugin().GetPluginRevisions(first, second);
}

int VQ_Initialize(int revision) {
    return Plugin().Initialize(revision);
}

int VQ_Finalize() {
    return Plugin().Finalize();
}

int VQCONF_GetPolicyId(uint32_t type, char* id) {
    try {
        auto* m = Plugin().ManagerAs<VQGestorConf>();
        return m ? m->GetPolicyId(type, id) : 5;
    } catch (...) {
        return -1;
    }
}

int VQCONF_ChangePolicy(uint32_t type, const char* id, const char* path) {
    try {
        auto* m = Plugin().ManagerAs<VQGestorConf>();
        return m ? m->ChangePolicy(type, id, path) : 5;
    } catch (...) {
        return 10;
    }
}

// Replaces a default policy file: only through an initialised plug-in of an administrator.
int VQCONF_SetDefaultPolicy(uint32_t type, const char* path) {
    try {
        auto* m = Plugin().ManagerAs<VQGestorConf>();
        if (!m)
            return 5;
        if (!IsUserAdmin())
            return 6;
        return m->SetDefaultPolicy(type, path);
    } catch (...) {
        return 7;
    }
}

} // extern "C"
