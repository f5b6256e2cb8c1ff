// VQGestorConf, the policy plug-in's manager, and the pending reload it shares with
// VQ_Finalize.
#pragma once

#include "agent/plugin_interface.h"

#include <cstdint>
#include <string>

namespace agentconf {

class VQGestorConf : public agent::PluginManager {
public:
    VQGestorConf();
    const std::string& InstallFolder() const { return installFolder_; }

    // VQCONF_ family bodies (the manager exists).
    int GetPolicyId(uint32_t type, char* id) const;
    int ChangePolicy(uint32_t type, const char* id, const char* path);
    int SetDefaultPolicy(uint32_t type, const char* path) const;

private:
    std::string installFolder_; // no trailing backslash
};

// The plug-in's interface object (AgentConf row) and its pending reload.
agent::PluginInterface& Plugin();
// Adds a successful change's reload under the plug-in lock.
void AddPendingReload(uint32_t mask, bool languageChanged);

} // namespace agentconf
