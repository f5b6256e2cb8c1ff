// Plug-in registration library: the seven agent plug-ins of the product and the policy types
// it subscribes to, registered with and removed from the agent's utility library, and the
// protection value the agent reads.
#include "common/os_info.h"
#include "common/registry_helpers.h"

#include "platform/win32.h"

#include <string>
#include <vector>

namespace {

// Both the name of the registry value and the first argument of the plug-in and subscription
// calls. Removal has to pass the same string as registration, or it would address other entries.
constexpr char kProtection[] = "VQC";
constexpr char kVendorKey[] = "SOFTWARE\\Qimra Security";
constexpr char kSuiteKey[] = "SOFTWARE\\Qimra Security\\Corvane";
constexpr char kProtectionsKey[] = "SOFTWARE\\Qimra Security\\Corvane\\Protections";
constexpr char kAgentKey[] = "SOFTWARE\\Qimra Security\\Corvane\\ClientSystem";

// The file is relative to the product folder and is joined to it in ReloadPlugins; removal needs
// the name alone.
struct Plugin {
    const char* name;
    const char* file;
};
constexpr Plugin kPlugins[] = {
    {"VQLConf", "AgentConf.dll"},  {"VQLReport", "AgentReport.dll"}, {"VQLScan", "AgentScan.dll"},
    {"VQLUpd", "AgentUpdate.dll"}, {"VQLTest", "AGENTDIAG.dll"},     {"VQLQtine", "AgentVault.dll"},
    {"VQLUpg", "AgentSetup.dll"},
};

using AddPlugin = int (*)(const char*, const char*, const char*);
using RemovePlugin = int (*)(const char*, const char*);
using Subscription = int (*)(const char*, const char*);
using SetVersion = int (*)(const char*, const char*);

// Workstation-only types (mail and web protection) are left out on a server.
std::vector<const char*> RegistrationTypes() {
    bool server = IsServerOS();
    std::vector<const char*> t = {"102", "207", "201"};
    // On a workstation the list becomes 102, 207, 201, 202, 203, 204, 209, 111; a server gets the
    // same order without 202 and 203.
    if (!server)
        t.insert(t.end(), {"202", "203"});
    t.insert(t.end(), {"204", "209", "111"});
    return t;
}

// Holds the same types as RegistrationTypes, with 203 ahead of 202 on a workstation. A type added
// to one list belongs in the other too, or its subscription would outlive the removal.
std::vector<const char*> RemovalTypes() {
    bool server = IsServerOS();
    std::vector<const char*> t = {"102", "207", "201"};
    if (!server)
        t.insert(t.end(), {"203", "202"});
    t.insert(t.end(), {"204", "209", "111"});
    return t;
}

// The agent folder with its backslash; empty when the agent is not installed.
std::string AgentInstallPath() {
    char value[MAX_PATH + 1] = "";
    DWORD n = MAX_PATH;
    // A missing value and an empty one both end here, which also keeps path.back() below away from
    // an empty string.
    if (!RegReadSzHKLM(kAgentKey, "InstallPath", value, &n) || !value[0])
        return {};
    value[MAX_PATH] = '\0';
    std::string path = value;
    if (path.back() != '\\')
        path += '\\';
    return path;
}

// Returns null when the agent is not installed or the library does not load. Otherwise the caller
// owns one load reference and must free it.
HMODULE LoadUtilities() {
    std::string folder = AgentInstallPath();
    if (folder.empty())
        return nullptr;
    return LoadLibraryA((folder + "Common\\AgentLocalUtils.dll").c_str());
}

template <class F> F Resolve(HMODULE module, const char* name) {
    // A null module gives a null function, so callers need one test for both a missing library and
    // a missing export.
    return module ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
}

std::string InstallFolder() {
    std::string dir = GetProductDirString();
    // ReloadPlugins puts its own backslash before each file name, and the registry value holds the
    // folder without one.
    while (!dir.empty() && dir.back() == '\\')
        dir.pop_back();
    return dir;
}

void RecordProtection(const std::string& dir) {
    // Parent keys come first, so each level exists before the next is created. A failure ends the
    // walk quietly and does not change the result of ReloadPlugins.
    for (const char* path : {kVendorKey, kSuiteKey, kProtectionsKey}) {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return;
        // Compares addresses, not text. That works because the loop list holds the very pointer
        // kProtectionsKey decays to; a copied string would never match.
        if (path == kProtectionsKey)
            RegSetValueExA(key, kProtection, 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                           DWORD(dir.size() + 1));
        RegCloseKey(key);
    }
}

bool RemoveProtection() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProtectionsKey, 0, KEY_ALL_ACCESS, &key) !=
        ERROR_SUCCESS)
        return true; // never registered
    // If the key is there but the value is not, the delete fails and the whole removal answers -1,
    // even when the utility calls succeed.
    bool ok = RegDeleteValueA(key, kProtection) == ERROR_SUCCESS;
    RegCloseKey(key);
    // SHDeleteEmptyKeyA refuses a key that still has values or subkeys, so another product's entry
    // keeps Protections. Corvane is tried only once Protections is gone, and stays while the
    // agent's own ClientSystem key is under it.
    if (SHDeleteEmptyKeyA(HKEY_LOCAL_MACHINE, kProtectionsKey) == ERROR_SUCCESS)
        SHDeleteEmptyKeyA(HKEY_LOCAL_MACHINE, kSuiteKey);
    return ok;
}

void SendVersion(const std::string& agentPath) {
    if (agentPath.empty())
        return;
    HMODULE module = LoadLibraryA((agentPath + "Common\\AgentLocalUtils.dll").c_str());
    if (!module)
        return;
    if (auto set = Resolve<SetVersion>(module, "VQ_SetVersion")) {
        char version[20] = "", product[20] = "";
        // One byte less than each buffer is offered, so the terminators written below always have
        // room: at most 19 characters of text in 20 bytes.
        DWORD nv = sizeof version - 1, np = sizeof product - 1;
        if (RegReadSzHKLM(kProductKeyPath, "Version", version, &nv) &&
            RegReadSzHKLM(kProductKeyPath, "Producto", product, &np)) {
            version[sizeof version - 1] = product[sizeof product - 1] = '\0';
            set(product, version);
        }
    }
    FreeLibrary(module);
}

// Carries on without the utility library: the folder is still recorded in the registry, but both
// flags stay false and the answer is -1.
int ReloadPlugins() {
    HMODULE module = LoadUtilities();
    std::string dir = InstallFolder();
    RecordProtection(dir);
    bool plugins = false, subscriptions = false;
    if (auto add = Resolve<AddPlugin>(module, "VQ_AddPlugin")) {
        plugins = true;
        // The call stands to the left of &&, so one refusal does not skip the plug-ins after it.
        // If the first is refused, the other six are still added and the flag stays false.
        for (const Plugin& p : kPlugins)
            plugins = add(kProtection, p.name, (dir + "\\" + p.file).c_str()) == 0 && plugins;
    }
    if (auto add = Resolve<Subscription>(module, "VQ_AddPolicyTypeSuscription")) {
        subscriptions = true;
        for (const char* type : RegistrationTypes())
            subscriptions = add(kProtection, type) == 0 && subscriptions;
    }
    // Loads and frees the library by itself and reports nothing back, so an agent without
    // VQ_SetVersion can still register successfully.
    SendVersion(AgentInstallPath());
    if (module)
        FreeLibrary(module);
    return plugins && subscriptions ? 0 : -1;
}

int UnregisterProtection() {
    HMODULE module = LoadUtilities();
    // Does not depend on the module, so the registry is cleaned even when the agent's library
    // cannot be loaded; the answer is then still -1.
    bool registry = RemoveProtection();
    bool plugins = false, subscriptions = false;
    if (auto remove = Resolve<RemovePlugin>(module, "VQ_RemovePlugin")) {
        plugins = true;
        for (const Plugin& p : kPlugins)
            plugins = remove(kProtection, p.name) == 0 && plugins;
    }
    if (auto remove = Resolve<Subscription>(module, "VQ_RemovePolicyTypeSuscription")) {
        subscriptions = true;
        for (const char* type : RemovalTypes())
            subscriptions = remove(kProtection, type) == 0 && subscriptions;
    }
    if (module)
        FreeLibrary(module);
    return registry && plugins && subscriptions ? 0 : -1;
}

} // namespace

extern "C" {

int VQ_ReloadPlugins() {
    // Exceptions, such as a failed string allocation, must not cross the C interface, so they
    // become the ordinary failure answer.
    try {
        return ReloadPlugins();
    } catch (...) {
        return -1;
    }
}

int VQ_UnregisterProtection() {
    try {
        return UnregisterProtection();
    } catch (...) {
        return -1;
    }
}

} // extern "C"
