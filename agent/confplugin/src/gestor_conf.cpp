// Policy plug-in manager: policy conversion through PolicyConf.dll, the policy index, the
// default files and the reload sent at VQ_Finalize.
#include "gestor_conf.h"

#include "policy_types.h"
#include "works_files.h"

#include "agent/plugin_common.h"
#include "agent/reload_client.h"
#include "common/binding_tables.h"
#include "common/registry_helpers.h"
#include "common/trace.h"

#include <cstring>
#include <new>

namespace agentconf {

namespace {

// Guarded by the plug-in lock; they outlive the manager.
uint32_t g_pendingMask = 0;
bool g_languageChanged = false;

// Runs as the callback that Plugin() hands to the interface object. Changes have piled up in the
// mask by then, so several policies cost one reload: 201 and 204 together give 0x1 | 0x80 = 0x81.
void SendPendingReload() {
    // A language change alone leaves the mask zero and stops here; its flag stays set and goes out
    // with the next non-zero mask.
    if (g_pendingMask == 0)
        return;
    traza(kTraceLevelDetail, "Reloading modules 0x%X (language changed: %d)", g_pendingMask,
          g_languageChanged ? 1 : 0);
    agentreload::ComunicacionRecargarConfiguracionIdioma(g_pendingMask, g_languageChanged);
    // Cleared so that the next finalize does not reload the same modules again.
    g_pendingMask = 0;
}

// The GUID of an id read from the agent or the index: braces once, the nil GUID otherwise.
agent::CUuidText ParseId(const char* text) {
    return agent::CUuidText(text);
}

std::string Braced(const agent::CUuidText& id) {
    return "{" + agent::UuidToLowerText(*id.Guid()) + "}";
}

// Returns the policy module's own code where there is one; 2 stands for lack of memory and 10 for
// any other exception, so none leaves this function.
int ConvertPolicy(const std::string& folder, int configType, const char* path) {
    try {
        CLoaderPolicyConfDll policy(folder.c_str());
        int result = policy.PolicyConf_Initialize();
        if (result != 0)
            return result;
        result = policy.PolicyConf_ParseConfigFile(configType, path, nullptr);
        // Pairs with the successful Initialize whatever the parse answered.
        policy.PolicyConf_Finalize();
        return result;
    } catch (const std::bad_alloc&) {
        return 2;
    } catch (...) {
        return 10;
    }
}

} // namespace

agent::PluginInterface& Plugin() {
    static agent::PluginInterface plugin(
        agent::kAgentConfRow, [] { return new VQGestorConf; }, [] { SendPendingReload(); });
    return plugin;
}

void AddPendingReload(uint32_t mask, bool languageChanged) {
    Plugin().Lock();
    g_pendingMask |= mask;
    if (languageChanged)
        g_languageChanged = true;
    Plugin().Unlock();
}

VQGestorConf::VQGestorConf() {
    installFolder_ = GetProductDirString();
    // WorksFolder adds one backslash back.
    while (!installFolder_.empty() && installFolder_.back() == '\\')
        installFolder_.pop_back();
}

int VQGestorConf::GetPolicyId(uint32_t type, char* id) const {
    traza(kTraceLevelBeginEnd, "%s Begins with policy_type %i", "VQCONF_GetPolicyId", int(type));
    if (!id)
        return 3;
    const PolicyType* t = AcceptedPolicyType(type);
    std::string text;
    int result = 0;
    if (!t) {
        // A braced GUID without meaning, so the agent never reads an unset buffer.
        text = "{" + agent::UuidToLowerText(agent::NewUuid()) + "}";
        result = 3;
    } else {
        text = Braced(ParseId(ReadPolicyIndex(installFolder_, t->indexKey).c_str()));
    }
    // 38 characters and the terminator: the caller's buffer must hold 39 bytes, as no size is
    // passed in.
    std::memcpy(id, text.c_str(), text.size() + 1);
    traza(kTraceLevelBeginEnd, "%s Ends with policy_id %s", "VQCONF_GetPolicyId", id);
    return result;
}

int VQGestorConf::ChangePolicy(uint32_t type, const char* id, const char* path) {
    traza(kTraceLevelBeginEnd, "%s Begins with policy_type (%i), policy_id (%s), path (%s)",
          "VQCONF_ChangePolicy", int(type), id ? id : "", path ? path : "");
    int result = 0;
    agent::CUuidText guid = ParseId(id);
    const PolicyType* t = AcceptedPolicyType(type);
    // A null, empty or malformed id parses to the nil GUID, so it is refused here before anything
    // is converted.
    if (guid.IsNil() || !t || !path) {
        result = 3;
    } else {
        result = ConvertPolicy(installFolder_, t->configType, path);
        if (result == 0) {
            AddPendingReload(t->reloadMask, t->languageChange);
            // A failed index write leaves the change applied.
            WritePolicyIndex(installFolder_, t->indexKey, agent::UuidToLowerText(*guid.Guid()));
        }
    }
    traza(kTraceLevelBeginEnd, "%s Ends with result: %d", "VQCONF_ChangePolicy", result);
    return result;
}

int VQGestorConf::SetDefaultPolicy(uint32_t type, const char* path) const {
    // Looks in the whole table, not only the accepted rows: 205 can have a default file, and so
    // can 202 on a server.
    const PolicyType* t = FindPolicyType(type);
    if (!t || !t->defaultFile || !path)
        return 3;
    std::string folder = WorksFolder(installFolder_);
    // The result is not needed: the call fails harmlessly on an existing folder, and a folder that
    // could not be made shows up as a failed copy, 7.
    CreateDirectoryA(folder.c_str(), nullptr);
    return ReplaceWithCopy(path, folder + t->defaultFile) ? 0 : 7;
}

} // namespace agentconf
