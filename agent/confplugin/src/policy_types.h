// The policy types AgentConf knows: what each converts to, which modules reload, where its
// GUID and its default file are kept.
#pragma once

#include <cstdint>

namespace agentconf {

struct PolicyType {
    uint32_t type;
    bool accepted;        // by VQCONF_ChangePolicy and VQCONF_GetPolicyId
    bool workstationOnly; // refused on a server OS
    int configType;       // PolicyConf_ParseConfigFile
    uint32_t reloadMask;  // module bits of RecargarConfiguracion
    bool languageChange;  // sets the language-changed flag instead of a module bit
    const char* indexKey; // key under [Policies] of Policies.ini
    const char* defaultFile;
};

// The row of the type, null when the type is not in the table.
const PolicyType* FindPolicyType(uint32_t type);
// The row when VQCONF_ChangePolicy and VQCONF_GetPolicyId accept the type on this OS.
const PolicyType* AcceptedPolicyType(uint32_t type);

} // namespace agentconf
