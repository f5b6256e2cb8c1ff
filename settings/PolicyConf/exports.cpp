// Exports of PolicyConf.dll. Every export catches everything.
#include "PolicyConf.h"

#include "adapters.h"
#include "config_types.h"
#include "merge.h"
#include "ods_items.h"
#include "policy_trust.h"
#include "run_conversion.h"
#include "works_folder.h"

#include "common/binding_tables.h"
#include "common/os_info.h"
#include "common/registry_helpers.h"
#include "common/trace.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

using namespace policyconf;

namespace {

// Module state: set by a quarantine-exclusions conversion, read by PolicyConf_Finalize.
std::atomic<bool> g_rescanPending{false};
// Records that this module started the log. Initialize claims it and Finalize gives it back, both
// with an atomic exchange, so repeated calls do not start or close the log twice.
std::atomic<bool> g_traceStarted{false};

// Falls back to 10, the same default as Environment::productId. The second assignment discards
// whatever a failed registry read may have left in id.
DWORD ProductId() {
    DWORD id = 10;
    if (!RegReadDwordHKLM(kProductKeyPath, "PRODUCT_ID", &id))
        id = 10;
    return id;
}

// A missing value counts as off, so backups need a nonzero XMLBackup in the registry.
bool XmlBackupOn() {
    DWORD v = 0;
    return RegReadDwordHKLM(kProductKeyPath, "XMLBackup", &v) && v != 0;
}

// Asks for the attributes alone, so an existing folder passes as well. A null path is false.
bool FileExists(const char* path) {
    return path && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

// The quarantine plug-in's rescan; a missing library or export skips it silently.
void RescanQuarantine(const std::string& installDir) {
    try {
        CLoaderAgentQuarDll quarantine(installDir.c_str());
        // Zero from Initialize means success; the scan and its matching Finalize are skipped after
        // anything else.
        if (quarantine.AgentQuar_Initialize() == 0) {
            quarantine.AgentQuar_ScanQuarantine();
            quarantine.AgentQuar_Finalize();
        }
    } catch (...) {
    }
}

int ParseConfigFile(int configType, const char* xmlPath, const char* storePath) {
    traza(kTraceLevelBeginEnd, "PolicyConf_ParseConfigFile(): config_type:%d", configType);
    traza(kTraceLevelBeginEnd, "PolicyConf_ParseConfigFile(): cfg_file_path:%s",
          xmlPath ? xmlPath : "(null)");
    traza(kTraceLevelBeginEnd, "PolicyConf_ParseConfigFile(): cfg_store_file_path:%s",
          storePath ? storePath : "(null)");
    // Checked before the lookup, so ConfigTypeRow sees only numbers from 1 to kTypeWhiteLabel. A
    // number inside that range can still lack a converter, which the row shows with a configType
    // of 0.
    if (configType <= 0 || configType > kTypeWhiteLabel)
        return kResultFailed;
    if (!FileExists(xmlPath))
        return kResultNoFile;
    const ConfigTypeEntry& row = ConfigTypeRow(configType);
    std::string installDir;
    int result = kResultFailed;
    if (row.configType == 0 || !InstallFolder(installDir))
        return kResultFailed;
    Environment env;
    env.installDir = installDir;
    env.productId = ProductId();
    // The converter writes to this local flag, not to the module's. It is copied to
    // g_rescanPending further down only after a successful conversion, so a failed one asks for no
    // rescan.
    bool rescan = false;
    env.rescanPending = &rescan;
    env.applyNetworkKind = ApplyNetworkKindToAdapters;
    env.notifyFirewallConsole = NotifyFirewallConsole;
    // This inner catch turns an exception into a result instead of leaving the function, so the
    // XML backup below still runs for a conversion that threw.
    try {
        result = ConvertPolicyFile(row, xmlPath, storePath, env);
    } catch (...) {
        traza(kTraceLevelDetail, "EXCEPTION Unknown(...): %s", "PolicyConf_ParseConfigFile");
        result = kResultException;
    }
    if (rescan && result == kResultOk)
        g_rescanPending = true;
    // A converted firewall policy is first copied under the name JOB_FIREWALL, then merged. The
    // merge outcome does not change the result, and the answer in request is dropped here;
    // PolicyConf_MergePolicyFiles is the export that stores it.
    if (configType == kTypeFirewall && result == kResultOk) {
        traza(kTraceLevelDetail, "PolicyConf_ParseConfigFile(): PolicyFileBackupTo()");
        PolicyFileBackupTo(installDir, xmlPath, "", "JOB_FIREWALL");
        MergeRequest request{};
        MergePolicies(installDir, env.productId, request);
    }
    // Runs for failed conversions too, with "Error" in place of "Cache". The early returns above
    // (bad type, no file, no install folder) leave no backup.
    if (XmlBackupOn())
        PolicyFileBackupTo(installDir, xmlPath, result == kResultOk ? "Cache" : "Error",
                           row.fileName);
    return result;
}

} // namespace

extern "C" {

// Reports 0 whatever happens. The exchange claims the trace flag before the log is opened, and a
// failed start gives it back so that a later call can try again. A rescan left pending by an
// earlier session is dropped.
int PolicyConf_Initialize() {
    try {
        std::string dir;
        if (InstallFolder(dir) && !g_traceStarted.exchange(true))
            if (!QMLOGSYSMOD_Inicializar(dir.c_str(), "PolicyConf"))
                g_traceStarted = false;
        g_rescanPending = false;
    } catch (...) {
    }
    return 0;
}

int PolicyConf_ParseConfigFile(int configType, const char* xmlPath, const char* storePath) {
    int result = kResultException;
    try {
        result = ParseConfigFile(configType, xmlPath, storePath);
    } catch (...) {
        result = kResultException;
    }
    traza(kTraceLevelDetail, "FIN: %s(). Cod.Retorno: %i (%x)", "PolicyConf_ParseConfigFile",
          result, unsigned(result));
    return result;
}

// Returns 0 on success, 2 when memory runs out and -1 for any other failure. *out is set for 0 and
// 2 but left untouched for -1, so the caller must not read it then. The result is released with
// PolicyConf_FreeMergeInfo.
int PolicyConf_MergePolicyFiles(MergeInfo** out) {
    try {
        if (!out)
            return -1;
        std::string installDir;
        if (!InstallFolder(installDir))
            return -1;
        MergeRequest request{};
        if (!MergePolicies(installDir, ProductId(), request))
            return -1;
        traza(kTraceLevelDetail, "Se ha efectuado el merge de los ficheros");
        StoreMergeAnswer(installDir, request);
        std::vector<MergeInfoEntry> entries = BuildMergeInfo(installDir, request.producedMask);
        // calloc pairs with the std::free calls in PolicyConf_FreeMergeInfo. It also leaves count
        // at 0 and entries null, which is the complete answer when the merge produced no files.
        auto* info = static_cast<MergeInfo*>(std::calloc(1, sizeof(MergeInfo)));
        if (!info) {
            *out = nullptr;
            return 2;
        }
        if (!entries.empty()) {
            info->entries =
                static_cast<MergeInfoEntry*>(std::calloc(entries.size(), sizeof(MergeInfoEntry)));
            if (!info->entries) {
                std::free(info);
                *out = nullptr;
                return 2;
            }
            std::memcpy(info->entries, entries.data(), entries.size() * sizeof(MergeInfoEntry));
            info->count = int(entries.size());
        }
        *out = info;
        return 0;
    } catch (...) {
        return -1;
    }
}

int PolicyConf_FreeMergeInfo(MergeInfo* info) {
    try {
        if (info) {
            std::free(info->entries);
            std::free(info);
        }
    } catch (...) {
    }
    return 0;
}

// Succeeds with 0 only if at least one choice reached the caller. A choice whose output pointer is
// null does not count: a policy asking for mail alone, called with a null mail, gives -1. The
// flags are set to 1 but not cleared, so the caller must zero them first.
int PolicyConf_ParseODSItemsToAnalyse(const char* xmlPath, ODSItemList** items, char* allDisks,
                                      char* system, char* mail) {
    int result = -1;
    try {
        traza(kTraceLevelBeginEnd, "Begin of %s with %s", "XML2Bin_ParseODSElements",
              xmlPath ? xmlPath : "(null)");
        OdsChoices choices;
        const DWORD product = ProductId();
        const bool server = product == 8 && IsServerOS();
        // The order matters: the document is parsed only after the file was found and
        // PolicyFileTrusted accepted it.
        if (FileExists(xmlPath) && PolicyFileTrusted(xmlPath) &&
            ReadOdsChoices(xmlPath, product, server, choices)) {
            bool any = false;
            if (choices.system && system)
                *system = 1, any = true;
            if (choices.allDisks && allDisks)
                *allDisks = 1, any = true;
            if (choices.mail && mail)
                *mail = 1, any = true;
            if (!choices.folders.empty() && items) {
                *items = NewOdsItemList(choices.folders);
                any = any || *items != nullptr;
            }
            result = any ? 0 : -1;
        }
        // The trace shows 1 for success, the reverse of the returned 0.
        traza(kTraceLevelBeginEnd, "End of %s with result %d", "XML2Bin_ParseODSElements",
              result == 0 ? 1 : 0);
    } catch (...) {
        traza(kTraceLevelDetail, "EXCEPTION Unknown(...): %s", "PolicyConf_ParseODSItemsToAnalyse");
        result = -1;
    }
    traza(kTraceLevelDetail, "FIN: %s(). Cod.Retorno: %i (%x)", "PolicyConf_ParseODSItemsToAnalyse",
          result, unsigned(result));
    return result;
}

int PolicyConf_FreeODSItemsToAnalyse(ODSItemList* items) {
    try {
        traza(kTraceLevelBeginEnd, "Begin of %s", "PolicyConf_FreeODSItemsToAnalyse");
        FreeOdsItemList(items);
        traza(kTraceLevelBeginEnd, "End of %s", "PolicyConf_FreeODSItemsToAnalyse");
    } catch (...) {
    }
    return 0;
}

// The rescan comes before the log is closed. g_rescanPending is not reset here; the next
// PolicyConf_Initialize does that.
int PolicyConf_Finalize() {
    try {
        std::string dir;
        if (g_rescanPending && InstallFolder(dir))
            RescanQuarantine(dir);
        if (g_traceStarted.exchange(false))
            QMLOGSYSMOD_Finalizar();
    } catch (...) {
    }
    return 0;
}

} // extern "C"
