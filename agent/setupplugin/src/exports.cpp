// AgentSetup.dll exports: the plug-in interface and the VQINSTALL_ family.
#include "gestor_inst.h"
#include "proxy_config.h"

#include "common/trace.h"

using namespace agentsetup;

extern "C" {

// Exposes the installation plug-in as C functions that hand their work to the object returned by
// Plugin(). The VQ_ functions simply forward. The VQINSTALL_ functions first ask for the
// VQGestorInst manager and answer 5 when there is none. They also turn any C++ exception into -1,
// so that none crosses the C interface.
int VQ_GetPluginRevisions(int* first, int* second) {
    return Plugin().GetPluginRevisions(first, second);
}

int VQ_Initialize(int revision) {
    return Plugin().Initialize(revision);
}

int VQ_Finalize() {
    return Plugin().Finalize();
}

int VQINSTALL_ExecuteInstallAction(int units) {
    try {
        auto* m = Plugin().ManagerAs<VQGestorInst>();
        if (!m)
            return 5;
        traza(kTraceLevelBeginEnd, "VQINSTALL_ExecuteInstallAction() Inicio, unitID : %d", units);
        int result = m->ExecuteInstallAction(units);
        // 4004 means installed but waiting for a restart, so it counts as success here. The mask
        // selects the units not asked for: units 1 gives 2, and units 3 gives 0, for which
        // DeregisterWsc does nothing.
        if (result == 0 || result == 4004)
            m->DeregisterWsc(~units & 3);
        traza(kTraceLevelBeginEnd, "VQINSTALL_ExecuteInstallAction() Fin: retorno: %d", result);
        return result;
    } catch (...) {
        return -1;
    }
}

int VQINSTALL_GetInstallerPath(char* path) {
    try {
        auto* m = Plugin().ManagerAs<VQGestorInst>();
        if (!m)
            return 5;
        traza(kTraceLevelBeginEnd, "Comienzo de VQINSTALL_GetInstallerPath");
        int result = m->GetInstallerPath(path);
        // After a failure the buffer may be null or unfilled, so an empty text is traced instead.
        traza(kTraceLevelBeginEnd, "VQINSTALL_GetInstallerPath Salida (resultado)(Path) %i %s",
              result, result == 0 ? path : "");
        return result;
    } catch (...) {
        return -1;
    }
}

// The second argument is not used.
int VQINSTALL_GetInetConfig(ProxySettings* proxy, int) {
    try {
        auto* m = Plugin().ManagerAs<VQGestorInst>();
        // The manager is needed just as a condition; GetInetConfig is a free function and does not
        // use it.
        return m ? GetInetConfig(proxy) : 5;
    } catch (...) {
        return -1;
    }
}

int VQINSTALL_GetCanReboot(int* reboot) {
    try {
        auto* m = Plugin().ManagerAs<VQGestorInst>();
        if (!m)
            return 5;
        // Checked before the call, because the result is stored through this pointer whatever the
        // manager answers.
        if (!reboot)
            return 3;
        traza(kTraceLevelBeginEnd, "VQINSTALL_GetCanReboot() Inicio");
        int can = 0;
        int result = m->GetCanReboot(false, &can);
        *reboot = can;
        traza(kTraceLevelBeginEnd, "VQINSTALL_GetCanReboot() Fin. resultado: %d, Reiniciar: %d",
              result, can);
        return result;
    } catch (...) {
        return -1;
    }
}

int VQINSTALL_GetCanRebootEx(int* reboot, int upgrade) {
    try {
        auto* m = Plugin().ManagerAs<VQGestorInst>();
        if (!m)
            return 5;
        if (!reboot)
            return 3;
        traza(kTraceLevelBeginEnd, "VQINSTALL_GetCanReboot() Inicio");
        int can = 0;
        // Any nonzero value counts as an upgrade. This flag is the one difference from
        // VQINSTALL_GetCanReboot, and the trace texts are the same for both.
        int result = m->GetCanReboot(upgrade != 0, &can);
        *reboot = can;
        traza(kTraceLevelBeginEnd, "VQINSTALL_GetCanReboot() Fin. resultado: %d, Reiniciar: %d",
              result, can);
        return result;
    } catch (...) {
        return -1;
    }
}

} // extern "C"
