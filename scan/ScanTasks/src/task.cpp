/*
 * Carries out the action chosen by the parsed record. RunAction dispatches; the three scan actions
 * end in RunLibrarySequence, which loads DemandScan.dll, drives it through a fixed order of calls
 * and unloads it again. A messaging file first passes an extension test against the settings and
 * may be announced to an add-in. Restart and the message box work without the scan library. Both
 * DLLs, the settings and the relaunched program are located through InstallFolder.
 */
#include "task.h"

#include "common/cfgstore_mod.h"
#include "common/comunicacion_client.h"
#include "common/languages.h"
#include "common/registry_helpers.h"
#include "common/security_helpers.h"
#include "common/trace.h"

#include "platform/win32.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace scantasks {
namespace {

constexpr UINT kScanInProgressText = 102;

// The caller's type F must match the export's real signature, since nothing checks the cast. The
// result is null when the export is missing and is usable only while the module stays loaded.
template <class F> F Bound(HMODULE module, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module, name));
}

// The cast to unsigned char matters: toupper is undefined for negative values, which bytes above
// 127 would be where char is signed.
std::string Upper(std::string s) {
    for (auto& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

std::string InstallFolder() {
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return std::string();
    std::string folder = dir;
    if (folder.back() != '\\')
        folder += '\\';
    return folder;
}

// Decides on the path text alone, so the file need not exist. Both sides are made absolute first,
// which resolves ".." parts, and then compared without regard to case. "<install>\Temp\sub\a.tmp"
// fails because its parent is "Temp\sub\", and "<install>\Temp\..\a.tmp" fails because its parent
// is the install folder.
bool InItemsFolder(const std::string& path) {
    std::string install = InstallFolder();
    if (install.empty() || path.empty())
        return false;
    char full[MAX_PATH + 1] = "", folder[MAX_PATH + 1] = "";
    char* name = nullptr;
    DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, full, &name);
    // A result of MAX_PATH or more means the path did not fit. The name pointer is null when the
    // path ends in a backslash and so names no file.
    if (n == 0 || n >= MAX_PATH || !name || !*name)
        return false;
    DWORD m = GetFullPathNameA((install + "Temp\\").c_str(), MAX_PATH, folder, nullptr);
    if (m == 0 || m >= MAX_PATH)
        return false;
    const std::string parent(full, size_t(name - full));
    return Upper(parent) == Upper(folder) && std::strchr(name, '\\') == nullptr;
}

DEMANDSCAN_DATOS_ANALISIS PathRequest(bool instantMessaging) {
    DEMANDSCAN_DATOS_ANALISIS r{};
    r.hidden = 1;
    r.agentTask = 0;
    // The process id keeps the ids of tasks running at the same time apart.
    std::snprintf(r.scanId, sizeof r.scanId, instantMessaging ? "IMScan_%u" : "UserScan_%u",
                  unsigned(GetCurrentProcessId()));
    r.origin = instantMessaging ? 3 : 0;
    r.instance = 0;
    r.windowOption = 2;
    r.scanType = 10;
    r.reserved = 0;
    r.showWindow = 0;
    return r;
}

// The order is initialize, optional request and item, prepare, analyse, finish, finalize. True
// means the library was loaded with its exports and the sequence was run; it says nothing about
// the outcome of the scan, and a failed prepare also ends in true.
bool RunLibrarySequence(const CommandRecord& record, DEMANDSCAN_DATOS_ANALISIS* request,
                        DEMANDSCAN_ITEM* item) {
    const std::string folder = InstallFolder();
    HMODULE library =
        LoadLibraryExA((folder + "DemandScan.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
        traza(10, "DemandScan.dll could not be loaded (%u)", unsigned(GetLastError()));
        return false;
    }
    auto initialize = Bound<DemandScan_Initialize_t*>(library, "DemandScan_Initialize");
    auto addRequest = Bound<DemandScan_AnadirConfiguracionProceso_t*>(
        library, "DemandScan_AnadirConfiguracionProceso");
    auto addItem = Bound<DemandScan_AnadirItem_t*>(library, "DemandScan_AnadirItem");
    auto prepare = Bound<DemandScan_IniciarScanCore_t*>(library, "DemandScan_IniciarScanCore");
    auto analyse = Bound<DemandScan_AnalizarScanCore_t*>(library, "DemandScan_AnalizarScanCore");
    auto finish = Bound<DemandScan_FinalizarScanCore_t*>(library, "DemandScan_FinalizarScanCore");
    auto finalize = Bound<DemandScan_Finalize_t*>(library, "DemandScan_Finalize");
    // Four further exports are required though not called here, so a library lacking any of them
    // is rejected before initialize runs.
    const bool complete = initialize && addRequest && addItem && prepare && analyse && finish &&
                          finalize && GetProcAddress(library, "DemandScan_ProcesarAnalisis") &&
                          GetProcAddress(library, "DemandScan_AnadirItemCompuesto") &&
                          GetProcAddress(library, "DemandScan_CambiaEstado") &&
                          GetProcAddress(library, "DemandScan_GetMonitorInfo");
    if (!complete) {
        traza(10, "DemandScan.dll lacks an export");
        FreeLibrary(library);
        return false;
    }
    initialize();
    if (request && item) {
        addRequest(request);
        addItem(item);
    }
    // Analyse and finish run only after a successful prepare, while finalize always pairs with
    // initialize. The items file is passed even when empty, and is removed only after finalize, so
    // it exists for the whole sequence.
    if (prepare(record.itemsFile)) {
        analyse();
        finish();
    }
    finalize();
    if (record.itemsFile[0]) {
        // Only an items file of the items folder is ours to delete.
        if (InItemsFolder(record.itemsFile))
            DeleteFileA(record.itemsFile);
        else
            traza(10, "Items file outside the items folder left alone: %s", record.itemsFile);
    }
    FreeLibrary(library);
    return true;
}

// The extension is what follows the last dot of the name, in upper case: "C:\a.b\chat.txt" gives
// "TXT", and a name without a dot gives "*". A nonzero setting 0x2002 accepts every file;
// otherwise the extension must equal an entry of one of two lists. List entries are compared as
// stored, so only upper-case ones can match letters. An empty name or unavailable settings give
// false.
bool EsFicheroMensajeriaAAnalizar(const char* file) {
    if (!file || !*file)
        return false;
    const char* slash = std::strrchr(file, '\\');
    const char* name = slash ? slash + 1 : file;
    const char* dot = std::strrchr(name, '.');
    const std::string extension = Upper(dot ? dot + 1 : "*");
    const std::string folder = InstallFolder();
    if (folder.empty() || CFGSTORE_MOD_Inicializar(nullptr, folder.c_str(), 0, "ScanTasks") != 0)
        return false;
    bool result = false;
    CFGSTORE_HANDLE store = CFGSTORE_MOD_DefaultHandle();
    int read = CFGSTORE_MOD_ReadConfigFile(store, "", nullptr);
    if (read == 0 || read == 8) {
        if (CFGSTORE_MOD_GetDWORD(store, 0x2002, 1) != 0) {
            result = true;
        } else if (void* data = CFGSTORE_MOD_GetData(store, 0x2002, 0x6C001)) {
            for (DWORD list : {DWORD(0x10001), DWORD(0x10002)}) {
                char** entries = CFGSTORE_MOD_GetArrayData(data, list, 0);
                for (char** p = entries; p && *p && !result; ++p)
                    result = extension == *p;
                // The array is released before the loop can be left, so a match in the first list
                // leaks nothing.
                if (entries)
                    CFGSTORE_MOD_FreeArray(&entries);
                if (result)
                    break;
            }
            CFGSTORE_MOD_FreeData(&data);
        }
    }
    CFGSTORE_MOD_Finalizar();
    return result;
}

// True means that the add-in was loaded and has the export; the value returned by the notification
// is dropped.
bool AvisarArchivoMensajeria(const CommandRecord& record) {
    const std::string folder = InstallFolder();
    HMODULE addIn =
        LoadLibraryExA((folder + "kltSIMsg.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!addIn)
        return false;
    using Notify = int (*)(const CommandRecord*, const char*, uint32_t);
    auto notify = Bound<Notify>(addIn, "NotifyIMfile");
    if (notify)
        notify(&record, record.path, record.imApp);
    FreeLibrary(addIn);
    return notify != nullptr;
}

// Tries the reboot directly first, after enabling the shutdown privilege, which Windows leaves
// disabled in a token by default. Privilege errors are not checked here, because the reboot call
// then fails and leads to the fallback.
bool Restart(const std::string& parameters) {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        if (LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid)) {
            tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
        }
        CloseHandle(token);
    }
    if (ExitWindowsEx(EWX_REBOOT, 0))
        return true;
    // Stops an endless chain: the fallback starts this same program with the same parameters as
    // LocalSystem, and that instance must not launch yet another one.
    if (IsLocalSystemProcess())
        return false;
    const std::string program = InstallFolder() + "ScanTasks.exe";
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return ComunicacionLanzarTareaComoLocalSystem(program.c_str(), parameters.c_str(), session);
}

// String resources are stored in blocks of 16, numbered from 1. Text 102 is therefore in block 102
// / 16 + 1 = 7, at entry 102 % 16 = 6. Each entry is a length word followed by that many UTF-16
// units without a terminator, so six entries are stepped over to reach it.
void ShowScanInProgress() {
    char text[512] = "";
    const LANGID language = ProductLanguageToLangId(GetProductLanguage());
    HRSRC block = FindResourceExA(nullptr, RT_STRING,
                                  MAKEINTRESOURCEA(kScanInProgressText / 16 + 1), language);
    if (block) {
        // The product language's table: read the entry from its block.
        HGLOBAL data = LoadResource(nullptr, block);
        const auto* p = static_cast<const uint16_t*>(LockResource(data));
        // Counted in 16-bit units, like the index it bounds.
        const DWORD size = SizeofResource(nullptr, block) / 2;
        DWORD at = 0;
        for (UINT i = 0; p && i < kScanInProgressText % 16 && at < size; ++i)
            at += 1 + p[at];
        if (p && at < size) {
            const DWORD length = p[at];
            // The extra zero element supplies the terminator that the conversion with length -1
            // needs.
            std::vector<WCHAR> w(length + 1, 0);
            for (DWORD i = 0; i < length && at + 1 + i < size; ++i)
                w[i] = p[at + 1 + i];
            WideCharToMultiByte(CP_ACP, 0, w.data(), -1, text, sizeof text, nullptr, nullptr);
        }
    }
    // Reached with empty text when the product language has no such block or entry; Windows then
    // picks the language.
    if (!text[0])
        LoadStringA(nullptr, kScanInProgressText, text, sizeof text);
    const std::string caption = GetProductNameString();
    MessageBoxA(nullptr, text, caption.c_str(), MB_OK | MB_ICONINFORMATION);
}

// Exit codes are 0 for done or nothing to do, 1 for a failed restart and 2 when the scan library
// could not be used.
int RunAction(const CommandRecord& record, const std::string& parameters) {
    traza(10, "%s", ActionName(record.action));
    switch (record.action) {
    case kActionScanPath: {
        DEMANDSCAN_DATOS_ANALISIS request = PathRequest(false);
        // The item needs a writable pointer and the record is const, so it points into this copy,
        // which must outlive the library sequence.
        std::string path = record.path;
        DEMANDSCAN_ITEM item{kItemPath, path.data(), 0xFFFFFFFFu, 0};
        return RunLibrarySequence(record, &request, &item) ? 0 : 2;
    }
    case kActionScanImFile: {
        const bool pass = EsFicheroMensajeriaAAnalizar(record.path);
        // Flag 1 notifies the add-in and flag 2 scans the path, so "/IM:3" does both. The
        // notification's result does not affect the exit code.
        if (pass && (record.imFlags & 1))
            AvisarArchivoMensajeria(record);
        if (pass && (record.imFlags & 2)) {
            DEMANDSCAN_DATOS_ANALISIS request = PathRequest(true);
            std::string path = record.path;
            DEMANDSCAN_ITEM item{kItemPath, path.data(), 0xFFFFFFFFu, 0};
            return RunLibrarySequence(record, &request, &item) ? 0 : 2;
        }
        // Without flag 2, or when the extension test fails, the sequence still runs, with only the
        // record's items file as input.
        return RunLibrarySequence(record, nullptr, nullptr) ? 0 : 2;
    }
    case kActionScanItemsFile:
        return RunLibrarySequence(record, nullptr, nullptr) ? 0 : 2;
    case kActionRestart:
        return Restart(parameters) ? 0 : 1;
    case kActionShowMessage:
        ShowScanInProgress();
        return 0;
    default:
        return 0;
    }
}

} // namespace scantasks
