// VQGestorInst, the installation plug-in's manager: the installer run and its exit codes, the
// units' reload, the security-centre deregistration, the installer package path and the
// pending-reboot check with its notification.
#pragma once

#include "agent/plugin_interface.h"

#include <cstdint>
#include <string>

namespace agentsetup {

class VQGestorInst : public agent::PluginManager {
public:
    VQGestorInst();
    ~VQGestorInst() override;

    int ExecuteInstallAction(int units);
    void DeregisterWsc(int units);
    int GetInstallerPath(char* path);
    int GetCanReboot(bool upgrade, int* canReboot);
};

// Installed units: bit 0 antivirus (id 53), bit 1 firewall (ids 56 and 64).
int InstalledUnits();
// The Windows Installer packed form of a braced product code; empty when the text is no GUID.
std::string PackProductCode(const std::string& productCode);
// The packed code's key path below HKCR.
std::string ProductSourceListKey(const std::string& packed);

agent::PluginInterface& Plugin();

} // namespace agentsetup
