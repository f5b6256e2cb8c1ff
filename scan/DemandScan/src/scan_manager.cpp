/*
 * Collects a scan request and its items, sorts the items by the account that must scan them, and
 * starts up to two task processes that learn their work from an items file. In the requesting
 * process, AnadirConfiguracionProceso and the AnadirItem methods fill request_, system_ and user_
 * before ProcesarAnalisis writes the files and launches. In a task process, PrepararBase reads one
 * file back, then loads the settings and binds the scanning library. The window's callback is a
 * plain function, so it finds its manager through a process-wide pointer, and the single-instance
 * mutex is also process-wide.
 */
#include "scan_manager.h"

#include "common/cfgstore_mod.h"
#include "common/drive_media.h"
#include "common/os_info.h"
#include "common/registry_helpers.h"
#include "common/security_helpers.h"
#include "common/trace.h"
#include "connection.h"
#include "items_file.h"
#include "launch.h"
#include "mail_stores.h"
#include "manager_client.h"
#include "scan_state.h"
#include "scancore_binding.h"
#include "security.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace demandscan {
namespace {

// The settings store's answer while another process holds it, and how long a task waits for
// it at its start (40 reads 250 ms apart).
constexpr int kStoreBusy = 12;
constexpr int kStoreBusyRetries = 40;
constexpr DWORD kStoreBusyPauseMs = 250;

constexpr char kProgramFile[] = "ScanTasks.exe";
constexpr char kInstanceMutex[] = "Local\\MTX_ANALYSYS_IN_PROGRESS_SESSION";
constexpr char kNoDrivesKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
// Lies outside the values GetDriveTypeA returns (0 to 6), so such a drive matches neither
// DRIVE_FIXED nor DRIVE_REMOVABLE and is left out of the compound items.
constexpr DWORD kDriveClassUnknownMedia = 99;

// The process-wide single-instance mutex.
HANDLE g_instanceMutex = nullptr;
// The manager the window's callback reaches.
std::atomic<CGestorAnalisis*> g_processManager{nullptr};

// Packs the local time as one 64-bit FILETIME count, high half first. If the conversion fails, the
// UTC time stands in for it, so callers get a usable value in either case.
uint64_t LocalNow() {
    FILETIME utc, local;
    GetSystemTimeAsFileTime(&utc);
    if (!FileTimeToLocalFileTime(&utc, &local))
        local = utc;
    return uint64_t(local.dwHighDateTime) << 32 | local.dwLowDateTime;
}

// Refuses text that does not fit instead of cutting it. With width 4, "abc" is copied with its
// terminator and "abcd" is refused. strnlen stops at width, so a source array of the same size
// without a terminator is not read past its end. text must not be null.
bool CopyText(char* out, size_t width, const char* text) {
    size_t n = strnlen(text, width);
    if (n >= width)
        return false;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return true;
}

DWORD DriveClass(char letter) {
    char root[4] = {letter, ':', '\\', '\0'};
    UINT type = GetDriveTypeA(root);
    if (type != DRIVE_REMOVABLE)
        return type;
    // Removable drives answer by their media: none, unreadable or removable media (11) are
    // another class than floppy-type drives.
    return DriveHasFloppyMedia(letter) ? DWORD(DRIVE_REMOVABLE) : kDriveClassUnknownMedia;
}

} // namespace

// An empty name passes: it stands for a request without a configuration file. A null pointer does
// not.
bool ValidConfigName(const char* name) {
    return name && strnlen(name, MAX_PATH) < MAX_PATH && !std::strchr(name, '"');
}

bool IsNetworkPath(const char* path) {
    return path && PathIsNetworkPathA(path);
}

// First of two lookups that lead from a request's origin to its settings. Origin 4 gives code 7,
// for which SettingsSectionOf answers 0x2003. Unknown origins are taken as code 1.
uint32_t NotifiedByOfOrigin(uint32_t origin) {
    switch (origin) {
    case 1:
        return 3;
    case 2:
        return 4;
    case 3:
        return 8;
    case 4:
        return 7;
    default:
        return 1;
    }
}

// Code 8, which comes from origin 3, is the one case that depends on the product: 0x200B for
// product 8, otherwise 0x2002. Code 4 has no case of its own, so origin 2 ends in 0x1001 like the
// unknown origins.
uint32_t SettingsSectionOf(uint32_t notifiedBy, uint32_t productId) {
    switch (notifiedBy) {
    case 3:
        return 0x2001;
    case 6:
        return 0x2006;
    case 7:
        return 0x2003;
    case 8:
        return productId == 8 ? 0x200B : 0x2002;
    default:
        return 0x1001;
    }
}

CGestorAnalisis::CGestorAnalisis() {
    productId_ = GetProductId();
}

// The process-wide pointer is cleared only if it still names this object, so destroying one
// manager does not unregister another that was set later. The library and the store are released
// only if this object bound them.
CGestorAnalisis::~CGestorAnalisis() {
    CGestorAnalisis* self = this;
    g_processManager.compare_exchange_strong(self, nullptr);
    system_.Clear();
    user_.Clear();
    if (scanCoreBound_)
        SCANCORE_MOD_Descargar();
    DescargarCfgStore();
    CerrarMutexInstanciaUnica();
}

// Builds and checks a separate copy, and replaces request_ only at the end, so a refused request
// leaves the earlier one untouched. Fields not copied here, such as showWindow, stay zero;
// WriteItems sets that one for each task.
bool CGestorAnalisis::AnadirConfiguracionProceso(const DEMANDSCAN_DATOS_ANALISIS* request) {
    if (!request)
        return false;
    DEMANDSCAN_DATOS_ANALISIS copy{};
    if (!CopyText(copy.configFile, sizeof copy.configFile, request->configFile) ||
        !ValidConfigName(copy.configFile)) {
        traza(kTraceLevelBeginEnd, "Configuration file name refused");
        return false;
    }
    copy.hidden = request->hidden ? 1 : 0;
    copy.agentTask = request->agentTask ? 1 : 0;
    if (!CopyText(copy.scanId, sizeof copy.scanId, request->scanId))
        return false;
    // A request without an id gets one from the tick count: 123456 gives "CTX123456". It then
    // passes the same check as an id from the caller.
    if (!copy.scanId[0])
        std::snprintf(copy.scanId, sizeof copy.scanId, "CTX%u", unsigned(GetTickCount()));
    if (!IsValidScanId(copy.scanId)) {
        traza(kTraceLevelBeginEnd, "Scan id refused");
        return false;
    }
    copy.origin = request->origin;
    copy.instance = request->instance;
    copy.windowOption = request->windowOption;
    copy.scanType = request->scanType;
    request_ = copy;
    notifiedBy_ = NotifiedByOfOrigin(copy.origin);
    hiddenLocalAlerts_ = alertsConfigured_ && copy.hidden && !copy.agentTask;
    return true;
}

// Chooses the list, and with it the account that will scan the item. Network paths go to the user
// because drive mappings and network credentials belong to the user's logon, and mail items
// because the stores are the user's. An unknown type fails, while a duplicate counts as success
// and is not added again.
bool CGestorAnalisis::AnadirItem(const DEMANDSCAN_ITEM* item) {
    if (!item)
        return false;
    ItemList* list = nullptr;
    switch (item->type) {
    case kItemMemory:
    case kItemDrive:
    case kItemBootSectors:
    case kItemQuarantine:
        list = &system_;
        break;
    case kItemPath:
    case kItemPathFlat:
        list = IsNetworkPath(item->path) ? &user_ : &system_;
        break;
    case kItemMailStore:
    case kItemMailFolder:
    case kItemUserMail:
        list = &user_;
        break;
    default:
        traza(10, "CAnalisis::AddItem() ERROR iTem -> tipo=%u, path='%s' ", unsigned(item->type),
              item->path ? item->path : "");
        return false;
    }
    if (list->Contains(*item))
        return true;
    return list->Add(*item);
}

bool CGestorAnalisis::AnadirCompuestoUnidades(uint32_t driveClass) {
    char drives[128] = {};
    DWORD n = GetLogicalDriveStringsA(127, drives);
    // A result above 127 is the size the call would have needed, not a length written, so the
    // buffer must not be walked then.
    if (n == 0 || n > 127)
        return false;
    // NoDrives has one bit per letter, starting with A at bit 0: the value 8 hides D, since 8 >> 3
    // is 1. The policy is not applied to administrators, and an unreadable value hides nothing.
    DWORD hidden = 0;
    if (!IsUserAdmin() && !RegReadDword(HKEY_CURRENT_USER, kNoDrivesKey, "NoDrives", &hidden))
        hidden = 0;
    for (const char* p = drives; *p; p += std::strlen(p) + 1) {
        char letter = char(std::toupper(static_cast<unsigned char>(p[0])));
        // The range test comes first, which keeps the shift count between 0 and 25.
        if (letter < 'A' || letter > 'Z' || (hidden >> (letter - 'A')) & 1)
            continue;
        if (DriveClass(letter) != driveClass)
            continue;
        char root[3] = {letter, ':', '\0'};
        DEMANDSCAN_ITEM item{kItemDrive, root, 0xFFFFFFFFu, 0};
        AnadirItem(&item);
    }
    return true;
}

// On a server system there is nothing to add, and that is a success. PrepararBase relies on this,
// because a false result there ends the task's preparation.
bool CGestorAnalisis::AnadirCompuestoCorreo() {
    if (IsServerOS())
        return true;
    std::vector<DEMANDSCAN_ITEM> stores;
    if (!ObtenerListaCorreo(&stores))
        return false;
    for (auto& item : stores)
        AnadirItem(&item);
    return true;
}

void CGestorAnalisis::AnadirItemCompuesto(int kind) {
    switch (kind) {
    case kCompoundComputer: {
        DEMANDSCAN_ITEM memory{kItemMemory, nullptr, 0xFFFFFFFFu, 0};
        AnadirItem(&memory);
        AnadirCompuestoUnidades(DRIVE_FIXED);
        AnadirCompuestoCorreo();
        break;
    }
    case kCompoundHardDisks:
        AnadirCompuestoUnidades(DRIVE_FIXED);
        break;
    case kCompoundFloppies:
        AnadirCompuestoUnidades(DRIVE_REMOVABLE);
        break;
    case kCompoundMailStores:
        // LocalSystem has no access to the user's mail profile, so it records a placeholder.
        // AnadirItem sends that to the user list, and PrepararBase in the user's task adds the
        // real stores when it finds it.
        if (IsLocalSystemProcess()) {
            DEMANDSCAN_ITEM placeholder{kItemUserMail, nullptr, 0xFFFFFFFFu, 0};
            AnadirItem(&placeholder);
        } else {
            AnadirCompuestoCorreo();
        }
        break;
    default:
        break;
    }
}

// The mutex is used for its existence, not for locking, so nobody waits on it or owns it. Hidden
// scans and scans on workstations are allowed without creating it.
bool CGestorAnalisis::InstanciaPermitida() {
    if (request_.hidden || !IsServerOS())
        return true;
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kInstanceMutex);
    if (!mutex)
        return false;
    // CreateMutexA returns a valid handle even when the name exists, so the last error decides and
    // must be read before any other call. The handle is closed on refusal; keeping it would hold
    // the name alive after the other scan has ended.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return false;
    }
    g_instanceMutex = mutex;
    return true;
}

// Looks at the held handle first, because a second InstanciaPermitida in the same process would
// find its own mutex and refuse.
bool CGestorAnalisis::CrearMutexInstanciaUnica() {
    return g_instanceMutex ? true : InstanciaPermitida();
}

void CGestorAnalisis::CerrarMutexInstanciaUnica() {
    if (g_instanceMutex)
        CloseHandle(g_instanceMutex);
    g_instanceMutex = nullptr;
}

// The directory is known to be non-empty before back() is used on it. On a path of MAX_PATH
// characters or more the result is false although out has been filled.
bool CGestorAnalisis::ProgramPath(std::string* out) const {
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return false;
    std::string path = dir;
    if (path.back() != '\\')
        path += '\\';
    *out = path + kProgramFile;
    return out->size() < MAX_PATH;
}

// Writes the items file for one task and hands back its short path; the caller deletes the file if
// the launch then fails. tasks_ goes into the file, so it must be set before this call. Instance 1
// is the LocalSystem task and 0 the user's.
bool CGestorAnalisis::WriteItems(uint32_t instance, bool show, const ItemList* items,
                                 const char* readerSid, std::string* shortPath) {
    DEMANDSCAN_DATOS_ANALISIS copy = request_;
    copy.instance = instance;
    copy.showWindow = show ? 1 : 0;
    char path[MAX_PATH + 1];
    if (!GenerarFicheroItems(&copy, tasks_, items, path, sizeof path, readerSid))
        return false;
    char brief[MAX_PATH + 1];
    // The short form can be asked for only once the file exists. A result of MAX_PATH or more
    // means the buffer was too small, and the file is removed since no task will receive it.
    DWORD n = GetShortPathNameA(path, brief, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        DeleteFileA(path);
        return false;
    }
    *shortPath = brief;
    return true;
}

bool CGestorAnalisis::LaunchLocalSystemTask(const std::string& program,
                                            const std::string& parameters, bool asSystem) {
    if (asSystem)
        return LaunchTask(program.c_str(), parameters.c_str(), true, false);
    // The manager service starts it; the call runs on a worker thread in its own apartment.
    if (!BuildCommandLine(program.c_str(), parameters.c_str(), nullptr))
        return false;
    // The job lives on this stack frame and the thread gets a pointer to it, which holds only
    // because the function waits without a time limit for the thread to end.
    struct Job {
        std::string program, parameters;
    } job{program, parameters};
    auto work = [](LPVOID p) -> DWORD {
        auto* j = static_cast<Job*>(p);
        return ComunicacionLanzarTareaComoLocalSystem(j->program.c_str(), j->parameters.c_str(), 0)
                   ? 0
                   : 1;
    };
    HANDLE thread = CreateThread(nullptr, 0, work, &job, 0, nullptr);
    if (!thread)
        return false;
    WaitForSingleObject(thread, INFINITE);
    // Starts as failure, so an exit code that cannot be read counts as a task that did not start.
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code == 0;
}

// A LocalSystem caller has to place the process in the interactive user's session; any other
// caller already runs as the user and launches directly.
bool CGestorAnalisis::LaunchUserTask(const std::string& program, const std::string& parameters,
                                     bool asSystem) {
    if (asSystem)
        return LanzarProcesoEnSesion(program.c_str(), parameters.c_str(), GetShellSessionId(), true,
                                     false);
    return LaunchTask(program.c_str(), parameters.c_str(), true, false);
}

// Plans the tasks, then writes an items file and starts a process for each. The LocalSystem task
// goes first, because the window-only user task makes sense only once that one runs.
bool CGestorAnalisis::ProcesarAnalisis() {
    std::string program;
    if (!ProgramPath(&program))
        return false;
    const bool asSystem = IsLocalSystemProcess();
    if (!InstanciaPermitida()) {
        if (asSystem)
            LanzarProcesoEnSesion(program.c_str(), "/ShowMsg", GetShellSessionId(), true, false);
        else
            LaunchTask(program.c_str(), "/ShowMsg", true, false);
        return false;
    }
    if (request_.scanType == 6) {
        // A cloud scan needs the cloud product; a hidden one also a working connection, and
        // this build has no connection test: such a scan does not start.
        DWORD cloud = 0;
        if (!RegReadDwordHKLM(kSetupKeyPath, "TrvProductId", &cloud) || cloud == 0)
            return false;
        if (request_.hidden) {
            // The connection test as the master, over the installed settings.
            if (!CargarCfgStore())
                return false;
            ConnectionTest test(CFGSTORE_MOD_DefaultHandle(), request_.scanId, true);
            const uint32_t kind = test.ComprobarConexion(true);
            DescargarCfgStore();
            if (kind == kConnectionNone || kind == kConnectionCredentials)
                return false;
        }
    }
    // Counts the tasks before any file is written. A visible scan needs a user task for its window
    // even without user items: system items alone give 2 when visible and 1 when hidden. User
    // items alone give 1 either way.
    const bool hidden = request_.hidden != 0;
    if (!user_.empty() || !hidden)
        tasks_ = system_.empty() ? 1 : 2;
    else
        tasks_ = system_.empty() ? 0 : 1;
    // Files for a user task written by LocalSystem must be readable by that user.
    std::string readerSid;
    if (asSystem)
        readerSid = SessionUserSid(GetShellSessionId());
    const char* reader = readerSid.empty() ? nullptr : readerSid.c_str();

    bool systemStarted = false, userStarted = false, userPlanned = false;
    std::string shortPath;
    if (!system_.empty()) {
        if (!WriteItems(1, false, &system_, nullptr, &shortPath)) {
            traza(10, "Error writing the items file of the LocalSystem task");
        } else {
            std::string parameters =
                "/F:\"" + shortPath + "\" /IDScan:" + std::string(request_.scanId);
            systemStarted = LaunchLocalSystemTask(program, parameters, asSystem);
            if (!systemStarted) {
                traza(10, "The LocalSystem task did not start");
                DeleteFileA(shortPath.c_str());
            }
        }
    }
    // No user items, but the scan is visible: a user task is started with a null item list, just
    // to show the window of the scan that LocalSystem is doing.
    if (systemStarted && !hidden && user_.empty()) {
        userPlanned = true;
        if (!WriteItems(0, true, nullptr, reader, &shortPath)) {
            traza(10, "Error generando el fichero de items para usuario");
        } else {
            std::string parameters =
                "/F:\"" + shortPath + "\" /IDScan:" + std::string(request_.scanId);
            userStarted = LaunchUserTask(program, parameters, asSystem);
            if (!userStarted)
                DeleteFileA(shortPath.c_str());
        }
    }
    if (!user_.empty()) {
        userPlanned = true;
        if (!WriteItems(0, !hidden, &user_, reader, &shortPath)) {
            traza(10, "Error obteniendo fichero de items para usuario");
        } else {
            std::string parameters = "/F:\"" + shortPath + "\"";
            if (std::strlen(request_.configFile) > 3)
                parameters += std::string("/CFG:") + request_.configFile;
            userStarted = LaunchUserTask(program, parameters, asSystem);
            if (!userStarted)
                DeleteFileA(shortPath.c_str());
        }
    }
    (void)userPlanned;
    // Both planned tasks are needed. If either is absent the scan is marked cancelled under its
    // id, and it is finalized only when that change of state succeeded.
    if (tasks_ == 2 && (!systemStarted || !userStarted)) {
        traza(10, "Alguno de los analisis no se ha lanzado, cancelamos.");
        if (CambiarEstadoAnalisisEnFicheroMapeado(request_.scanId, kScanCancelled))
            FinalizarAnalisis(request_.scanId);
    }
    // A hidden request without items has tasks_ 0 and succeeds with nothing started. A visible one
    // without items has tasks_ 1, starts nothing and returns false.
    return tasks_ == 0 || systemStarted || userStarted;
}

// Can be called again while the store is bound. DescargarCfgStore resets the flag, so a later call
// binds anew.
bool CGestorAnalisis::CargarCfgStore() {
    if (storeBound_)
        return true;
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return false;
    std::string folder = dir;
    if (folder.back() != '\\')
        folder += '\\';
    storeBound_ = CFGSTORE_MOD_Inicializar(nullptr, folder.c_str(), 0, "DemandScan") == 0;
    return storeBound_;
}

void CGestorAnalisis::DescargarCfgStore() {
    if (storeBound_)
        CFGSTORE_MOD_Finalizar();
    storeBound_ = false;
}

// The order matters: the items file supplies the request, its origin selects the settings section,
// and the section supplies the actions. Without an items file the request already held is used.
bool CGestorAnalisis::PrepararBase(const char* itemsFile) {
    const bool asSystem = IsLocalSystemProcess();
    if (itemsFile && *itemsFile) {
        request_ = DEMANDSCAN_DATOS_ANALISIS{};
        // The account this process runs under decides the list, matching how the requesting
        // process split the items.
        ItemList& own = asSystem ? system_ : user_;
        if (!CargarFicheroItems(itemsFile, &tasks_, &request_, &own)) {
            traza(10, " ERROR CargarFicheroItems()");
            return false;
        }
        // The request now comes from a file, so the checks made when it was first accepted are
        // repeated here.
        if (!IsValidScanId(request_.scanId) || !ValidConfigName(request_.configFile))
            return false;
        notifiedBy_ = NotifiedByOfOrigin(request_.origin);
        DEMANDSCAN_ITEM placeholder{kItemUserMail, nullptr, 0xFFFFFFFFu, 0};
        if (user_.Contains(placeholder) && !AnadirCompuestoCorreo())
            return false;
        // A LocalSystem task honours a request's configuration file only when a privileged
        // account wrote the items file and the configuration lies in the items folder.
        configFromRequest_ = request_.configFile[0] != '\0';
        if (configFromRequest_ && asSystem) {
            std::string folder;
            // The tests run left to right and stop at the first failure; ItemsFolder must fill
            // folder before PathInFolder compares against it.
            configFromRequest_ = IsPrivilegedSid(FileOwnerSid(itemsFile)) && ItemsFolder(&folder) &&
                                 PathInFolder(request_.configFile, folder);
        }
        // Provisional: it is withdrawn below once the settings show that alerts are not
        // configured.
        hiddenLocalAlerts_ = request_.hidden && !request_.agentTask;
    }
    // A store that cannot be bound is tolerated and the members keep their defaults, whereas a
    // store that is bound but cannot be read ends the preparation.
    if (CargarCfgStore()) {
        CFGSTORE_HANDLE store = CFGSTORE_MOD_DefaultHandle();
        const char* config = configFromRequest_ ? request_.configFile : "";
        // Busy is passing: another process of the machine (the partner task starting at the
        // same moment) holds the store. Read again after a pause, a bounded number of times.
        int read = CFGSTORE_MOD_ReadConfigFile(store, config, nullptr);
        for (int i = 0; read == kStoreBusy && i < kStoreBusyRetries; ++i) {
            Sleep(kStoreBusyPauseMs);
            read = CFGSTORE_MOD_ReadConfigFile(store, config, nullptr);
        }
        // Results 0 and 8 both let the task go on. A store still busy after the first read and 40
        // more, about ten seconds of pauses, ends up here as a failure.
        if (read != 0 && read != 8) {
            traza(10, "The settings could not be read (%d)", read);
            return false;
        }
        DWORD section = SettingsSectionOf(notifiedBy_, productId_);
        deleteSpyware_ = CFGSTORE_MOD_GetDWORD(store, section, 22);
        primaryAction_ = CFGSTORE_MOD_GetDWORD(store, section, 3);
        // Read from section 0x2001 whatever the origin of the scan, unlike the two values above.
        alertsConfigured_ = CFGSTORE_MOD_GetDWORD(store, 0x2001, 0x30001) != 0;
        if (!alertsConfigured_)
            hiddenLocalAlerts_ = false;
    }
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return false;
    std::string path = dir;
    if (path.back() != '\\')
        path += '\\';
    path += "ScanCore.dll";
    // The flag also tells the destructor whether there is a library to unload.
    scanCoreBound_ = SCANCORE_MOD_Inicializar(nullptr, path.c_str()) == 0;
    if (!scanCoreBound_)
        traza(10, "The scanning library could not be bound");
    return scanCoreBound_;
}

bool CGestorAnalisis::IniciarScanCore(const char* itemsFile) {
    return PrepararBase(itemsFile);
}

// Ends the task's use of its items and lets the next visible scan of the session start. The store
// and the scanning library stay bound until the destructor.
void CGestorAnalisis::FinalizarScanCore() {
    system_.Clear();
    user_.Clear();
    // Only a configuration file this task was allowed to use is deleted.
    if (request_.configFile[0] && configFromRequest_)
        DeleteFileA(request_.configFile);
    CerrarMutexInstanciaUnica();
}

// The pointer is not owned. The caller keeps the manager alive for as long as callbacks can
// arrive.
void SetProcessManager(CGestorAnalisis* manager) {
    g_processManager = manager;
}

CGestorAnalisis* ProcessManager() {
    return g_processManager.load();
}

void UserAction(int action) {
    // Loaded once, so the test and the calls use the same pointer even if another thread changes
    // it in between. The calls are virtual and reach the concrete manager's overrides.
    CGestorAnalisis* m = g_processManager.load();
    if (!m)
        return;
    switch (action) {
    case 0:
        m->Cancelar();
        break;
    case 1:
        m->PausaReanudacion(true);
        break;
    case 2:
        m->PausaReanudacion(false);
        break;
    case 3:
        m->VentanaCerrada();
        break;
    default:
        break;
    }
}

// This and the next three methods merely pass the action to the window; the concrete manager
// overrides the first three to act on the scan as well.
void CGestorAnalisis::PausaReanudacion(bool pause) {
    window_.Pausa(pause);
}

void CGestorAnalisis::Cancelar() {
    window_.Cancelar(LocalNow());
}

void CGestorAnalisis::VentanaCerrada() {
    window_.CerradaPorUsuario();
}

void CGestorAnalisis::CerrarVentana() {
    window_.Cerrar();
}

// UserAction carries no object pointer, so SetProcessManager must have been called for the
// window's actions to have an effect.
bool CGestorAnalisis::InicializarGUI() {
    return window_.Inicializar(&request_, UserAction);
}

// ExitWindowsEx fails when the process lacks the shutdown privilege, and the task program is then
// started to do it. In that case true means that the program started, not that the restart is
// under way.
bool CGestorAnalisis::ReiniciarEquipo() {
    if (ExitWindowsEx(EWX_REBOOT, 0))
        return true;
    std::string program;
    if (!ProgramPath(&program))
        return false;
    // The quotes keep a path with spaces in one piece, since CreateProcessA gets no separate
    // program name and takes it from this line.
    std::string line = "\"" + program + "\" /Reiniciar";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                        nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

} // namespace demandscan
