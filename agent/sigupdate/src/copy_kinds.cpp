// Shield policy, web exclusions and goodware store.
#include "copy_kinds.h"

#include "context.h"
#include "nwl_loader.h"
#include "staging.h"

#include "PolicyConf.h"
#include "common/binding_tables.h"
#include "common/dll_loaders.h"
#include "common/kltvt_mod.h"
#include "common/os_info.h"
#include "common/policy_loaders.h"
#include "common/trace.h"

#include <cstdlib>
#include <cstring>

namespace sigupdate {

namespace {

// Cuts the path to the field's 1040 bytes, terminator included, so the record always holds a
// terminated string.
void SetPath(SignatureFileInfo* info, const std::string& pathAnsi) {
    std::snprintf(info->path, sizeof info->path, "%s", pathAnsi.c_str());
}

// Sets the record's values for "none given" and leaves the path alone, so a caller can still tell
// which file could not be described.
void ClearDescription(SignatureFileInfo* info) {
    SetDate1900(info->date);
    info->version = 0;
}

// GetOSShieldInfo over the package: 0 valid, 3002 not valid, other codes when it cannot be
// asked.
int DescribePolicyPackage(const std::string& pathAnsi, OsShieldRequest& request) {
    // The merger object lives inside the loaded library, so it is released before the unload. A
    // failed load returns at once, with nothing to undo.
    if (!CargarScanListMerger(InstallFolder().c_str()))
        return -1;
    int result = -1;
    void* merger = SLM_GetScanListMerger();
    if (merger) {
        // Cleared so that no answer from an earlier call remains. The request keeps a pointer into
        // pathAnsi, so that string must outlive any use of request.path.
        request = OsShieldRequest{};
        request.size = sizeof request;
        request.path = pathAnsi.c_str();
        request.one = 1;
        // A call that fails leaves the result at -1; only an answered request with valid equal to
        // 0 becomes 3002.
        if (SLM_GetOSShieldInfo(merger, &request) == 0)
            result = request.valid ? 0 : kSigInvalidFile;
        SLM_ReleaseScanListMerger(&merger);
    }
    DescargarScanListMerger();
    return result;
}

// The policy module merges the installed package into the module policies and converts each
// merged file into the settings store.
int MergePolicies() {
    // A nonzero result from any step is returned to UpdateShieldPolicy, but only after the list
    // has been freed and the module finalized.
    CLoaderPolicyConfDll policy(InstallFolder().c_str());
    if (policy.PolicyConf_Initialize() != 0) {
        traza(kTraceLevelDetail, "Fallo al hacer el merge de las politicas");
        return -1;
    }
    MergeInfo* merge = nullptr;
    int result = policy.PolicyConf_MergePolicyFiles(&merge);
    if (result == 0 && merge) {
        // Stops at the first entry that fails and keeps its code; entries converted before it stay
        // converted. An empty list leaves the result at 0.
        for (int i = 0; i < merge->count && merge->entries; ++i) {
            const MergeInfoEntry& entry = merge->entries[i];
            result = policy.PolicyConf_ParseConfigFile(entry.configType, entry.path, nullptr);
            if (result != 0) {
                traza(kTraceLevelDetail, "Fallo al actualizar la politica %d ", entry.configType);
                break;
            }
        }
    }
    // Tested separately from the result, so a list handed back by a failed merge is freed too, and
    // before the module is finalized.
    if (merge)
        policy.PolicyConf_FreeMergeInfo(merge);
    policy.PolicyConf_Finalize();
    return result;
}

// What the file-trust library tells about a store.
HRESULT DescribeStore(const void* description, void* context, const WCHAR* storePath) {
    // Runs as the callback that AskStore registers; context is the SignatureFileInfo passed in
    // there.
    if (!description || !storePath || !context)
        return E_FAIL;
    auto* info = static_cast<SignatureFileInfo*>(context);
    FILETIME ft{};
    // Copies bytes 4 to 11 of the description, which makes no assumption about the alignment of
    // the block.
    std::memcpy(&ft, static_cast<const char*>(description) + 4, sizeof ft);
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&ft, &st))
        SetDate1900(st);
    info->version = 0;
    info->date = st;
    const WCHAR* path = storePath;
    // Drops the extended-length prefix, so \\?\C:\Data\a.dat is recorded as C:\Data\a.dat.
    if (path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\')
        path += 4;
    // As large as the record's path field, so SetPath cuts nothing. If the conversion fails, the
    // path already in the record stays.
    char ansi[kSignaturePathSize] = "";
    if (WideCharToMultiByte(CP_ACP, 0, path, -1, ansi, sizeof ansi, nullptr, nullptr) > 0)
        SetPath(info, ansi);
    return 3;
}

// Load (path given) or open (installed) with the describe form; 0 or the library's code.
int AskStore(const std::string& pathAnsi, SignatureFileInfo* info) {
    TrustDescribeRequest request{};
    request.head.kind = pathAnsi.empty() ? kTrustRequestOpen : kTrustRequestReload;
    request.head.subKind = kTrustDescribe;
    request.head.path = pathAnsi.empty() ? nullptr : pathAnsi.c_str();
    request.callback = &DescribeStore;
    request.context = info;
    int rc = KLTVT_MOD_InitEx(&request.head);
    // Ended straight away, because StoreInfo needs only what DescribeStore wrote into info. There
    // is no session to end when InitEx fails.
    if (rc == 0)
        KLTVT_MOD_EndEx();
    return rc;
}

// Wraps AskStore in the load and unload of the file-trust library. An empty path means the
// installed store. Every error from AskStore becomes 3001, while 1 means the library could not be
// loaded.
int StoreInfo(const std::string& pathAnsi, SignatureFileInfo* info) {
    traza(kTraceLevelBeginEnd, "Begin of %s()", "GetKltVTS_SigInfo");
    int result = 0;
    if (!KLTVT_MOD_Inicializar(InstallFolder().c_str())) {
        result = 1;
    } else {
        if (AskStore(pathAnsi, info) != 0) {
            traza(kTraceLevelDetail, "Error obteniendo informacion del fichero KltVTS.dat");
            result = kSigInstalledMissing;
        }
        KLTVT_MOD_Finalizar();
    }
    traza(kTraceLevelBeginEnd, "Fin de %s con resultado %d", "GetKltVTS_SigInfo", result);
    return result;
}

// The resident part is told that the store changed (after Windows 2000 only).
void NotifyResident() {
    if (GetOSCode() <= 32)
        return;
    HMODULE module = nullptr;
    // Telling the resident part is optional: a missing library or export is passed over, and the
    // code it returns is only traced, so the result of UpdateGoodware does not depend on it.
    if (LoadLibraryFromDir(&module, InstallFolder().c_str(), "KltSrvDl.dll") != 0 || !module)
        return;
    using Fn = int (*)(int, int);
    if (auto fn = reinterpret_cast<Fn>(GetProcAddress(module, "KLTGWS_UpdateGoodwareStore"))) {
        int rc = fn(0, 0);
        traza(kTraceLevelDetail, "File resident called, error = %d", rc);
    }
    FreeLibrary(module);
}

} // namespace

// pathAnsi is ignored when installed is set. The path is recorded before the package is examined,
// so it remains in info on failure, next to the cleared date and version. Only 3002 is passed on
// as it is; any other code, such as -1, becomes 3001.
int ShieldPolicyInfo(const std::string& pathAnsi, bool installed, SignatureFileInfo* info) {
    const std::string path = installed ? InstallFolder() + kShieldPolicyFile : pathAnsi;
    SetPath(info, path);
    OsShieldRequest request{};
    int rc = DescribePolicyPackage(path, request);
    if (rc != 0) {
        traza(kTraceLevelDetail, "Error obteniendo informacion del fichero Policies.sig");
        ClearDescription(info);
        return rc == kSigInvalidFile ? kSigInvalidFile : kSigInstalledMissing;
    }
    info->version = request.version;
    info->date = request.date;
    return 0;
}

int UpdateShieldPolicy(const std::string& pathAnsi, SignatureFileInfo* info, bool downloaded) {
    traza(kTraceLevelDetail, "Inicio de %s", "UpdateOSShieldSignatureInfo");
    int result = 0;
    try {
        // The download must describe itself as a whole package before it replaces anything.
        SignatureFileInfo probe = *info;
        // The description goes into the probe copy, so a refused package leaves info untouched.
        // The tests run in order: existence, detached signature for a download, then the package
        // itself.
        if (!FileExists(pathAnsi))
            result = 8;
        else if ((downloaded && !DownloadSignatureAccepted(pathAnsi)) ||
                 ShieldPolicyInfo(pathAnsi, false, &probe) != 0)
            result = kSigInvalidFile;
        const std::string installed = InstallFolder() + kShieldPolicyFile;
        if (result == 0) {
            // Anything but an immediate replacement ends the update, since the merge that follows
            // works on the installed package.
            if (ReplaceInstalledFile(pathAnsi, installed) != Replaced::Now) {
                result = -1;
            } else {
                traza(kTraceLevelDetail, "Fichero copiado a %s", installed.c_str());
                // The new package is already in place here, so a merge error is returned without
                // putting the old one back.
                result = MergePolicies();
            }
        }
        // Reads the installed copy again, so info ends up with the installed path rather than that
        // of the download.
        if (result == 0)
            result = ShieldPolicyInfo(installed, true, info);
    } catch (...) {
        result = -1;
    }
    traza(kTraceLevelDetail, "Fin con resultado %d", result);
    return result;
}

int WebExclusionsInfo(SignatureFileInfo* info, bool installed) {
    // A separate copy is needed because SetPath later writes into info->path, and snprintf must
    // not read from the buffer it is writing. strnlen stops at the end of the field if the caller
    // left out the NUL.
    const std::string path = installed
                                 ? InstallFolder() + kWebExclusionsFile
                                 : std::string(info->path, strnlen(info->path, sizeof info->path));
    int result = 0;
    if (CargarNwlCfg(InstallFolder().c_str()) != 0) {
        result = -1;
    } else {
        SetPath(info, path);
        SYSTEMTIME date{};
        char version[41] = "";
        if (NWLT_GetDataWebExclEx(&date, version, 40) != 0) {
            ClearDescription(info);
            result = kSigInstalledMissing;
        } else {
            info->date = date;
            // Takes the leading decimal digits: "1234" gives 1234, and text that does not start
            // with a number gives 0, the record's value for no version.
            info->version = uint32_t(std::strtoul(version, nullptr, 10));
        }
    }
    DescargarNwlCfg();
    if (result != 0)
        traza(kTraceLevelDetail, "Error obteniendo informacion del fichero WebExcl.dat");
    return result;
}

// Existence and signature are checked before the library is loaded. Unlike the other two kinds,
// the installed file is written by the library and not through ReplaceInstalledFile.
int UpdateWebExclusions(const std::string& pathAnsi, SignatureFileInfo* info) {
    int result = 0;
    if (!FileExists(pathAnsi)) {
        result = 8;
    } else if (!DownloadSignatureAccepted(pathAnsi)) {
        result = kSigInvalidFile;
    } else if (CargarNwlCfg(InstallFolder().c_str()) != 0) {
        result = -1;
    } else {
        // The library checks the data before it writes it; a refusal leaves the installed
        // file as it was.
        const std::string installed = InstallFolder() + kWebExclusionsFile;
        SYSTEMTIME date{};
        char version[41] = "";
        const int applied = NWLT_AplicarWebExcl(pathAnsi.c_str(), installed.c_str());
        if (applied == kNwlNotValid) {
            result = kSigInvalidFile;
        } else if (applied != 0 || NWLT_GetDataWebExcl(&date, version, 40) != 0) {
            // Also reached when the data was applied but could not be read back, so -1 does not
            // prove that the installed file is unchanged.
            result = -1;
        } else {
            // info is written only here, after every step has succeeded; on any error the caller's
            // record is left as it was.
            info->date = date;
            info->version = uint32_t(std::strtoul(version, nullptr, 10));
            SetPath(info, installed);
        }
    }
    DescargarNwlCfg();
    if (result != 0)
        traza(kTraceLevelDetail, "Error actualizando el fichero WebExcld.dat");
    return result;
}

// The path is copied out first because DescribeStore overwrites info->path during the request. An
// empty info->path asks for the installed store even when installed is false, since AskStore
// decides by the empty string.
int GoodwareInfo(SignatureFileInfo* info, bool installed) {
    return StoreInfo(installed ? std::string()
                               : std::string(info->path, strnlen(info->path, sizeof info->path)),
                     info);
}

// The order matters: check the download, replace the file, have the library install it, read it
// back into info, and only then tell the resident part.
int UpdateGoodware(const std::string& pathAnsi, SignatureFileInfo* info) {
    if (!FileExists(pathAnsi))
        return 8;
    // The store must be read and found valid by the file-trust library first.
    SignatureFileInfo probe = *info;
    // probe takes the description so that info stays as it was on refusal. Every failure here,
    // even a library that does not load, is returned as 3002.
    if (!DownloadSignatureAccepted(pathAnsi) || StoreInfo(pathAnsi, &probe) != 0)
        return kSigInvalidFile;
    const std::string installed = InstallFolder() + kGoodwareFile;
    if (ReplaceInstalledFile(pathAnsi, installed) != Replaced::Now) {
        traza(kTraceLevelDetail, "Error copying file KltVTS.dat: %d", int(GetLastError()));
        return 8;
    }
    // From here on the new store file is in place, and the error returns below do not restore the
    // previous one.
    if (!KLTVT_MOD_Inicializar(InstallFolder().c_str())) {
        traza(kTraceLevelDetail, "Error updating file KltVTS.dat");
        return 1;
    }
    int result = 0;
    // The callback and context stay null: this request only installs, and the description is
    // fetched afterwards by StoreInfo.
    TrustDescribeRequest request{};
    request.head.kind = kTrustRequestInstall;
    request.head.path = installed.c_str();
    if (KLTVT_MOD_InitEx(&request.head) != 0) {
        traza(kTraceLevelDetail, "Error updating file KltVTS.dat");
        result = 1;
    } else {
        // The install session is closed before StoreInfo opens its own on the installed store.
        KLTVT_MOD_EndEx();
        result = StoreInfo(std::string(), info);
        if (result == 0)
            NotifyResident();
    }
    KLTVT_MOD_Finalizar();
    return result;
}

} // namespace sigupdate
