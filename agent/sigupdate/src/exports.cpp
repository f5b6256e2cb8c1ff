// SigUpdate.dll exports: dispatch by kind at below-normal priority, the access rights of the
// manager program on every installed file, and the reload and memory scan after main
// signature installations.
//
// Several plug-ins of one process may share this library (the update and the diagnosis
// plug-in): initialisations are counted, the pending state is cleared at the first and acted
// upon at the last SigUpdate_Finalize, so one plug-in's start never drops another's reload.
#include "context.h"
#include "copy_kinds.h"
#include "engine_kinds.h"
#include "rules_package.h"

#include "agent/reload_client.h"
#include "common/binding_tables.h"
#include "common/module_paths.h"
#include "common/registry_helpers.h"
#include "common/security_helpers.h"
#include "common/trace.h"

#include <cstring>
#include <mutex>

using namespace sigupdate;

namespace {

// Turns the type and subtype of a caller's record into a Kind and sends the request to that kind's
// routine, with the thread's priority lowered while files are read or installed. A successful main
// installation does not reload anything itself; it leaves a mask and a scan request in shared
// variables, and the SigUpdate_Finalize that brings the count of initialisations to zero acts on
// them. The count and both pending values are guarded by one lock, which is released before the
// reload or the scan starts. The exported functions catch exceptions themselves, so that none
// crosses the C interface.
constexpr DWORD kMainReloadMask = 0x440001;

// Guards the three variables below. It is held just for a few assignments, not across an engine
// call, a reload or a scan.
std::mutex g_stateLock;
unsigned g_initializations = 0;
DWORD g_pendingMask = 0;
bool g_scanRequested = false;

void StartTrace() {
    // The two extra bytes leave room for the backslash that is appended afterwards.
    char folder[MAX_PATH + 2] = "";
    GetProductDir(folder, MAX_PATH);
    AppendBackslash(folder);
    QMLOGSYSMOD_Inicializar(folder, "SigUpdate");
}

// The size must match exactly, so a caller built with another layout of the record is turned away
// before its other fields are used.
bool ValidRecord(const SignatureFileInfo* info) {
    return info && info->cbSize == sizeof(SignatureFileInfo);
}

// Below-normal priority for the routine, the caller's priority restored afterwards.
class BelowNormal {
public:
    BelowNormal() : thread_(GetCurrentThread()), saved_(GetThreadPriority(thread_)) {
        // GetThreadPriority reports failure through this special value, which is no priority that
        // could be set again later, so normal priority takes its place.
        if (saved_ == THREAD_PRIORITY_ERROR_RETURN)
            saved_ = THREAD_PRIORITY_NORMAL;
        SetThreadPriority(thread_, THREAD_PRIORITY_BELOW_NORMAL);
    }
    ~BelowNormal() {
        SetThreadPriority(thread_, saved_);
        CloseHandle(thread_);
    }

private:
    // Has to stay ahead of saved_: members are initialised in the order of their declaration, and
    // the initialiser of saved_ reads thread_.
    HANDLE thread_;
    int saved_;
};

enum class Kind { None, Main, Extended, ShieldPolicy, RulesPackage, Goodware, WebExclusions };

// The subtype matters for types 1024 and 2048 only. Type 1 with subtype 9 is still Main, whereas
// 1024 with subtype 2 is None, which the exports answer with kSigNotAKind.
Kind KindOf(uint32_t type, uint32_t subtype) {
    switch (type) {
    case 1:
        return Kind::Main;
    case 32:
        return Kind::WebExclusions;
    case 1024:
        return subtype == 1 ? Kind::Extended : Kind::None;
    case 2048:
        return subtype == 5   ? Kind::ShieldPolicy
               : subtype == 6 ? Kind::RulesPackage
               : subtype == 7 ? Kind::Goodware
                              : Kind::None;
    }
    return Kind::None;
}

// Null stands for a kind without a file; SigUpdate_GetSignatureFilePath uses it to recognise an
// unknown type.
const char* InstalledName(Kind kind) {
    switch (kind) {
    case Kind::Main:
        return kMainFile;
    case Kind::Extended:
        return kExtendedFile;
    case Kind::WebExclusions:
        return kWebExclusionsFile;
    case Kind::ShieldPolicy:
        return kShieldPolicyFile;
    case Kind::RulesPackage:
        return kRulesPackageFile;
    case Kind::Goodware:
        return kGoodwareFile;
    case Kind::None:
        break;
    }
    return nullptr;
}

// Declared ahead of its definition because Information needs it first.
std::string PathOf(const SignatureFileInfo* info);

// The routine of each kind. Paths of the engine kinds travel as UTF-8 and are converted; the
// others are used as given.
int Information(Kind kind, SignatureFileInfo* info, bool check, bool installed) {
    // The check flag reaches the engine kinds and the rules package; the routines of the other
    // three kinds take no such argument.
    switch (kind) {
    case Kind::Main:
        return GetEngineFileInfo(EngineKind::Main, info, check, installed);
    case Kind::Extended:
        return GetEngineFileInfo(EngineKind::Extended, info, check, installed);
    case Kind::RulesPackage:
        return RulesPackageInfo(info, check, installed);
    case Kind::ShieldPolicy:
        return ShieldPolicyInfo(PathOf(info), installed, info);
    case Kind::WebExclusions:
        return WebExclusionsInfo(info, installed);
    case Kind::Goodware:
        return GoodwareInfo(info, installed);
    case Kind::None:
        break;
    }
    return kSigNotAKind;
}

int Install(Kind kind, SignatureFileInfo* info, const char* pathUtf8, bool patch) {
    // The engine kinds and the rules package receive the path converted to ANSI, the other three
    // the UTF-8 text as it came. A new kind has to be added here, in KindOf, in InstalledName and
    // in Information.
    switch (kind) {
    case Kind::Main:
        return UpdateEngineFile(EngineKind::Main, info, Utf8ToAnsi(pathUtf8), patch);
    case Kind::Extended:
        return UpdateEngineFile(EngineKind::Extended, info, Utf8ToAnsi(pathUtf8), false);
    case Kind::RulesPackage:
        return UpdateRulesPackage(Utf8ToAnsi(pathUtf8), info);
    case Kind::ShieldPolicy:
        return UpdateShieldPolicy(pathUtf8, info);
    case Kind::WebExclusions:
        return UpdateWebExclusions(pathUtf8, info);
    case Kind::Goodware:
        return UpdateGoodware(pathUtf8, info);
    case Kind::None:
        break;
    }
    return kSigNotAKind;
}

// The manager program's DACL onto the installed file; the file keeps its rights when the
// program's DACL cannot be read.
void CopyManagerRights(const std::string& fileAnsi) {
    std::string manager = InstallFolder() + "GuardSvc.exe";
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoA(manager.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return;
    // SetNamedSecurityInfoA takes a pointer to writable text, hence the copy.
    std::string target = fileAnsi;
    SetNamedSecurityInfoA(target.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, dacl, nullptr);
    // The DACL points into this descriptor, so the descriptor may be freed only after the rights
    // were set, and the DACL is not freed on its own.
    LocalFree(sd);
}

// An unattended scan of the memory (items 1 and 8) through DemandScan.dll; errors end it
// silently.
void StartMemoryScan() {
    try {
        CLoaderDemandScanDll scan(InstallFolder().c_str());
        scan.DemandScan_Initialize();
        // The empty braces set to zero whatever fields are not assigned below.
        DEMANDSCAN_DATOS_ANALISIS request{};
        request.hidden = 1;
        request.agentTask = 0;
        request.origin = 0;
        request.windowOption = 1;
        request.scanType = 10;
        scan.DemandScan_AnadirConfiguracionProceso(&request);
        DEMANDSCAN_ITEM memory{1, nullptr, 0, 0};
        scan.DemandScan_AnadirItem(&memory);
        DEMANDSCAN_ITEM second{8, nullptr, 0, 0};
        scan.DemandScan_AnadirItem(&second);
        scan.DemandScan_ProcesarAnalisis();
        scan.DemandScan_Finalize();
    } catch (...) {
    }
}

// Paths travel as UTF-8: a text that is not is refused like a bad argument.
bool IsUtf8(const char* text) {
    // The length -1 includes the terminator in the count, so "ab" gives 3 and an empty text 1,
    // while an invalid sequence gives 0 because of the flag. Without an output buffer the call
    // only measures.
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0) > 0;
}

std::string PathOf(const SignatureFileInfo* info) {
    return std::string(info->path, strnlen(info->path, sizeof info->path));
}

} // namespace

extern "C" {

int SigUpdate_Initialize() {
    try {
        StartTrace();
        traza(kTraceLevelBeginEnd, "%s()", "SigUpdate_Initialize");
        if (!IsUserAdmin()) {
            traza(kTraceLevelBeginEnd, "Fin %s() -> %d", "SigUpdate_Initialize", 6);
            // The count has not been raised yet, so this refusal closes the trace itself and
            // leaves nothing for SigUpdate_Finalize to undo.
            QMLOGSYSMOD_Finalizar();
            return 6;
        }
        {
            std::lock_guard<std::mutex> lock(g_stateLock);
            // Only the step from 0 to 1 clears the pending state. If A initialises (1) and
            // installs a main file, B's start (2) keeps the request, A's finalize (1) does nothing
            // with it, and B's finalize (0) runs the reload and the scan.
            if (g_initializations++ == 0) {
                g_pendingMask = 0;
                g_scanRequested = false;
            }
        }
        traza(kTraceLevelBeginEnd, "Fin %s() -> %d", "SigUpdate_Initialize", 0);
        return 0;
    } catch (...) {
        return -1;
    }
}

int SigUpdate_Finalize() {
    try {
        traza(kTraceLevelBeginEnd, "%s()", "SigUpdate_Finalize");
        DWORD mask = 0;
        bool scan = false;
        {
            std::lock_guard<std::mutex> lock(g_stateLock);
            // The count is unsigned: lowering it from 0 would wrap to a huge value, and the
            // pending work would not be reached.
            if (g_initializations > 0)
                --g_initializations;
            // The requests are copied and cleared under the lock and carried out after it, so they
            // are acted upon once and the reload does not keep other threads waiting for the lock.
            if (g_initializations == 0) {
                mask = g_pendingMask;
                scan = g_scanRequested;
                g_pendingMask = 0;
                g_scanRequested = false;
            }
        }
        if (mask)
            agentreload::ComunicacionRecargarConfiguracionIdioma(mask, false);
        if (scan)
            StartMemoryScan();
        QMLOGSYSMOD_Finalizar();
    } catch (...) {
    }
    // The answer is 0 in every case; trouble with the reload or the scan does not reach the
    // caller.
    return 0;
}

int SigUpdate_GetSignatureFileInfo(SignatureFileInfo* info, int check, int installed) {
    try {
        traza(kTraceLevelBeginEnd, "Begin of %s(%d, %d)", "SigUpdate_GetSignatureFileInfo", check,
              installed);
        if (!ValidRecord(info)) {
            traza(10, "End with error of %s with result %d", "SigUpdate_GetSignatureFileInfo", 3);
            return 3;
        }
        int result;
        {
            // The inner block ends the lowered priority before the closing trace and the return.
            BelowNormal priority;
            Kind kind = KindOf(info->type, info->subtype);
            result = kind == Kind::None ? kSigNotAKind
                                        : Information(kind, info, check != 0, installed != 0);
        }
        traza(kTraceLevelBeginEnd, "End of %s with result %d", "SigUpdate_GetSignatureFileInfo",
              result);
        return result;
    } catch (...) {
        return -1;
    }
}

int SigUpdate_GetSignatureFilePath(SignatureFileInfo* info) {
    try {
        traza(kTraceLevelBeginEnd, "Begin of %s()", "SigUpdate_GetSignatureFilePath");
        int result = 0;
        if (!ValidRecord(info)) {
            result = 3;
        } else if (const char* name = InstalledName(KindOf(info->type, info->subtype))) {
            // The disk is not consulted: the path is given whether or not the file is there.
            std::string utf8 = AnsiToUtf8(InstallFolder() + name);
            // The extra byte is the terminator. A path that does not fit gives -1 and leaves the
            // field as it was instead of cutting the text.
            if (utf8.size() + 1 > sizeof info->path)
                result = -1;
            else
                std::memcpy(info->path, utf8.c_str(), utf8.size() + 1);
        } else {
            result = kSigNotAKind;
        }
        traza(kTraceLevelBeginEnd, "End of %s with result %d", "SigUpdate_GetSignatureFilePath",
              result);
        return result;
    } catch (...) {
        return -1;
    }
}

int SigUpdate_UpdateSignatureFile(SignatureFileInfo* info, const char* path, int patch) {
    try {
        traza(kTraceLevelBeginEnd, "Begin of %s(%d)", "SigUpdate_UpdateSignatureFile", patch);
        // The order of the tests matters: strnlen needs a non-null path, and IsUtf8 needs a
        // terminated one, which is certain only after strnlen found the end within the limit.
        if (!ValidRecord(info) || !path ||
            strnlen(path, kSignaturePathSize) >= kSignaturePathSize || !IsUtf8(path)) {
            traza(10, "End with error of %s with result %d", "SigUpdate_UpdateSignatureFile", 3);
            return 3;
        }
        int result;
        {
            BelowNormal priority;
            Kind kind = KindOf(info->type, info->subtype);
            if (kind == Kind::None) {
                result = kSigNotAKind;
            } else {
                result = Install(kind, info, path, patch != 0 && kind == Kind::Main);
                if (result == 0) {
                    if (kind == Kind::Main) {
                        // Adding bits keeps earlier requests, so several main installations before
                        // the last finalize lead to one reload and one scan.
                        std::lock_guard<std::mutex> lock(g_stateLock);
                        g_pendingMask |= kMainReloadMask;
                        g_scanRequested = true;
                    }
                    CopyManagerRights(Utf8ToAnsi(PathOf(info)));
                }
            }
        }
        traza(kTraceLevelBeginEnd, "End of %s with result %d", "SigUpdate_UpdateSignatureFile",
              result);
        return result;
    } catch (...) {
        return -1;
    }
}

} // extern "C"
