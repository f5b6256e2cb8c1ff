// The task side of the scan manager: preparation over the scan map, the scanning library's
// callback, counters, progress and detections in the map, alert packets and the end of the
// scan.
#include "scan_manager.h"

#include "cloud_exclusions.h"
#include "common/cfgstore_mod.h"
#include "common/imbridge_mod.h"
#include "common/os_info.h"
#include "common/path_utils.h"
#include "common/registry_helpers.h"
#include "common/security_helpers.h"
#include "common/trace.h"
#include "items_file.h"
#include "launch.h"
#include "manager_client.h"
#include "scan_map_layout.h"
#include "test_times.h"

#include <algorithm>
#include <cstring>

namespace demandscan {
namespace {

// Milliseconds to wait for a sector lock. A caller that does not get it gives up its update, so
// the scan is not held up for long.
constexpr uint32_t kLockMs = 250;
constexpr uint32_t kJoinTries = 240;
// Process id of task k (a sector of its own, so that a partner can tell it has gone).
constexpr uint32_t kSidBaseProcessId = 400;
// How long FinAnalisis waits for a partner that stays alive but does not finish (10 min).
constexpr DWORD kPartnerWaitMs = 10 * 60 * 1000;
// Reads of a failed or unknown state before the pause wait takes the scan as running.
constexpr int kUnknownStateReads = 40;
// Objects with this code take a separate path: Deteccion sends no packet for them, and Resultado
// handles nothing else.
constexpr uint32_t kQuarantineElementCode = 0x60001;

uint64_t NowFileTime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

// Local time for the window, with UTC as the fallback when the conversion fails. Exclusion records
// use NowFileTime, which stays in UTC.
uint64_t LocalNow() {
    FILETIME utc, local;
    GetSystemTimeAsFileTime(&utc);
    if (!FileTimeToLocalFileTime(&utc, &local))
        local = utc;
    return uint64_t(local.dwHighDateTime) << 32 | local.dwLowDateTime;
}

// The context is only tested for null; the manager comes from ProcessManager(). Exceptions end
// here, because they must not unwind through the library's frames, and are answered with 1.
int WINAPI LibraryCallback(int message, void* record, void* context) {
    if (!context)
        return 1;
    auto* m = dynamic_cast<CGestorAnalisisCorporativo*>(ProcessManager());
    if (!m)
        return 0;
    try {
        return m->Callback(message, record);
    } catch (...) {
        return 1;
    }
}

// The placeholder name is returned whenever the folder, the DLL or one of its two functions cannot
// be had.
std::string ProductName() {
    std::string name = "<ProductName>";
    char dir[MAX_PATH + 1] = "";
    if (!GetProductDir(dir, MAX_PATH) || !dir[0])
        return name;
    std::string folder = dir;
    if (folder.back() != '\\')
        folder += '\\';
    // With a full path this flag makes the loader look for the DLL's own dependencies in its
    // folder.
    HMODULE brand =
        LoadLibraryExA((folder + "BrandLabel.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!brand)
        return name;
    using Load = char* (*)(DWORD, WORD);
    using Free = bool (*)(char*);
    auto load = reinterpret_cast<Load>(GetProcAddress(brand, "BrandLabel_LoadStringBuffer"));
    auto free = reinterpret_cast<Free>(GetProcAddress(brand, "BrandLabel_FreeStringBuffer"));
    // Both functions are required, since a buffer that could not be released would leak. The text
    // is copied before the release; 198 characters fit the 199-byte field that
    // InsertarConfiguracionIManager fills.
    if (load && free) {
        if (char* text = load(4, WORD(GetProductLanguage()))) {
            name = std::string(text, strnlen(text, 198));
            free(text);
        }
    }
    FreeLibrary(brand);
    return name;
}

} // namespace

CGestorAnalisisCorporativo::CGestorAnalisisCorporativo() = default;

// The scan goes first because its callback works on the map.
CGestorAnalisisCorporativo::~CGestorAnalisisCorporativo() {
    scan_.reset();
    map_.CloseMap();
}

// Summed in 64 bits so that a large item count cannot wrap before the limit is applied.
uint32_t CGestorAnalisisCorporativo::MapSize(size_t items) {
    // The fixed sectors, this task's items, and the partner's item sector up to the largest
    // items file a task accepts (pages nobody touches cost nothing), plus the process ids.
    uint64_t size = uint64_t(items) * kMapItemRecordSize + kScanMapFixedSize +
                    uint64_t(kMaxItemsInFile) * kMapItemRecordSize + 2 * 4 + 64;
    return uint32_t(std::min<uint64_t>(size, kMapMaxSize - kMapHeaderSize));
}

// A snapshot taken for each packet. It depends on localAlert_, set for the current library
// message, and on configId_, set by InsertarConfiguracionIManager, so both must be in place before
// a packet is built.
PacketContext CGestorAnalisisCorporativo::Context() const {
    PacketContext c;
    c.hidden = request_.hidden != 0;
    c.agentTask = request_.agentTask != 0;
    c.scanId = request_.scanId;
    c.server = IsServerOS();
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    c.session = session;
    c.shellSession = GetShellSessionId();
    c.taskId = configId_;
    c.heuristicLevel = scan_ ? scan_->HeuristicLevel() : 0;
    c.localAlert = localAlert_;
    return c;
}

// Prepares the task in a fixed order: item lists, scan object, single-instance mutex, map, window.
// Only full success sets prepared_, which InicioAnalisis requires. Any failure still ends in
// FinAnalisis, so that this task is counted as finished.
bool CGestorAnalisisCorporativo::IniciarScanCore(const char* itemsFile) {
    const bool withFile = itemsFile && *itemsFile;
    bool ok = PrepararBase(itemsFile);
    // With an items file, a process under the local system account takes the system list and any
    // other the user list, even if that list is empty.
    const ItemList* own = IsLocalSystemProcess() ? &system_ : &user_;
    if (!withFile) {
        // A task of the program's own command line: one task, whichever list took the item.
        if (tasks_ == 0)
            tasks_ = 1;
        if (own->empty())
            own = system_.empty() ? &user_ : &system_;
    }
    if (ok) {
        if (!scan_)
            scan_ = std::make_unique<CAnalisis>(CFGSTORE_MOD_DefaultHandle(), LibraryCallback, own,
                                                &request_, notifiedBy_, productId_);
        scan_->SetTasks(tasks_);
        ok = scan_->CrearListaElementosAnalizar();
        if (!ok)
            traza(10, "The items list could not be made");
    }
    // Set on the failure path as well, because InicializarFicheroMapeado sizes and fills this
    // task's sectors from it.
    ownItems_ = own;
    if (ok && request_.showWindow) {
        ok = CrearMutexInstanciaUnica();
        if (!ok)
            traza(10, "Another scan holds the single-instance mutex");
    }
    if (ok) {
        mapReady_ = InicializarFicheroMapeado();
        if (!mapReady_)
            traza(10, "The scan map could not be made or joined");
        ok = mapReady_ && InicializarGUI();
    } else if (!map_.IsOpen() && IsValidScanId(request_.scanId)) {
        // The task still counts as one of the scan: its partner must not wait for it.
        mapReady_ = InicializarFicheroMapeado();
    }
    if (ok) {
        prepared_ = true;
        return true;
    }
    traza(10, "The task could not be prepared");
    if (productId_ == 8 && ReportarAdminInicioAnalisis()) {
        // The agent hears that the scan ended with an error: nothing was scanned.
        scanResult_ = 1;
        // FinAnalisis returns at once without an open map, so the end is reported here. If the map
        // is open after all, adminEndReported_ prevents a second report.
        if (!mapReady_)
            ReportarAdminFinAnalisis();
    }
    FinAnalisis();
    return false;
}

// With two tasks, the one under the system account creates the map and the other joins it,
// creating one itself only after all attempts fail. Either way the task then adds its own sectors,
// numbered base + k. A map that is already open returns true at once.
bool CGestorAnalisisCorporativo::InicializarFicheroMapeado() {
    if (map_.IsOpen())
        return true;
    const std::string name = ScanMapName(request_.scanId);
    const uint32_t k = Instance();
    const size_t count = ownItems_ ? ownItems_->size() : 0;
    bool joined = false;
    if (tasks_ >= 2 && !IsLocalSystemProcess()) {
        for (uint32_t i = 0; i < kJoinTries && !joined; ++i) {
            if (map_.OpenMap(name.c_str(), true, FILE_MAP_ALL_ACCESS) ||
                map_.OpenMap(name.c_str(), false, FILE_MAP_ALL_ACCESS)) {
                // Counting itself in is what completes the join. If the creator has not yet added
                // the counter, the map is closed and opened again after a pause.
                joined = map_.IncrementSector(kSidNumberOfInstances);
                if (!joined)
                    map_.CloseMap();
            }
            if (!joined)
                Sleep(JoinRetryPauseMs());
        }
    }
    if (!joined) {
        const uint32_t size = MapSize(count);
        std::string extra;
        // The map's creator runs as system, so the SID of the shell session's user is handed over
        // for the partner's access.
        if (tasks_ >= 2 && IsLocalSystemProcess())
            extra = SessionUserSid(GetShellSessionId());
        const char* sid = extra.empty() ? nullptr : extra.c_str();
        if (!map_.CreateMap(name.c_str(), true, size, sid)) {
            if (map_.LastError() != ERROR_ACCESS_DENIED ||
                !map_.CreateMap(name.c_str(), false, size, sid))
                return false;
        }
        struct {
            uint32_t key, size;
        } const sectors[] = {
            {kSidNumberOfInstances, 4}, {kSidFinishedInstances, 4}, {kSidState, 4},
            {kSidCounters, 100},        {kSidLastItem, 260},        {kSidReboot, 4}};
        // The size is passed by pointer, so each call gets a fresh copy.
        for (auto& s : sectors) {
            uint32_t n = s.size;
            if (!map_.AddSector(s.key, &n))
                return false;
        }
        if (!map_.WriteU32(kSidReboot, 0))
            return false;
        uint32_t n = 4;
        if (!map_.AddSector(kSidNumberOfDetections, &n))
            return false;
        n = kDetectionsSectorSize;
        if (!map_.AddSector(kSidDetections, &n) || !map_.IncrementSector(kSidNumberOfInstances) ||
            !map_.WriteU32(kSidFinishedInstances, 0) || !map_.WriteU32(kSidState, state_) ||
            !map_.WriteU32(kSidNumberOfDetections, 0))
            return false;
    }
    uint32_t n = 4;
    if (!map_.AddSector(kSidBaseNumberOfItems + k, &n))
        return false;
    // An empty list still gets a small sector, so that the partner finds one for each task.
    n = count ? uint32_t(count * kMapItemRecordSize) : kEmptyItemsSectorSize;
    if (!map_.AddSector(kSidBaseItems + k, &n))
        return false;
    n = 4;
    if (!map_.AddSector(kSidBaseTotalProgress + k, &n))
        return false;
    n = 4;
    // PartnerAlive uses this id to tell whether the task is still running.
    if (!map_.AddSector(kSidBaseProcessId + k, &n) ||
        !map_.WriteU32(kSidBaseProcessId + k, GetCurrentProcessId()))
        return false;
    for (size_t i = 0; i < count; ++i) {
        const DEMANDSCAN_ITEM& item = (*ownItems_)[i];
        MapItemRecord r{};
        // Mail stores and folders go into the map with an empty path; type and mailKind identify
        // them.
        const bool noPath = item.type == kItemMailStore || item.type == kItemMailFolder;
        if (item.path && !noPath)
            std::strncpy(r.path, item.path, sizeof r.path - 1);
        // Zero-based and in the order of appending, so record i starts at i * kMapItemRecordSize.
        // EstablecerProgreso relies on this.
        r.index = uint32_t(i);
        r.type = item.type;
        r.mailKind = item.mailKind;
        uint32_t length = sizeof r;
        if (!map_.AppendToSector(kSidBaseItems + k, &r, &length))
            return false;
    }
    // The count follows the records, so a partner that reads it finds them already written.
    return map_.WriteU32(kSidBaseNumberOfItems + k, uint32_t(count)) &&
           map_.WriteU32(kSidBaseTotalProgress + k, 0);
}

// Gathers the items of both tasks from the map and gives them to the window. The outer two locks
// are held until the window has taken the list, and each early return releases what it holds.
bool CGestorAnalisisCorporativo::EstablecerElementosAnalisis() {
    if (!map_.LockSector(kSidNumberOfInstances, kLockMs))
        return false;
    if (!map_.LockSector(kSidBaseItems, kLockMs)) {
        map_.UnlockSector(kSidNumberOfInstances);
        return false;
    }
    uint32_t n = 0;
    map_.ReadU32(kSidNumberOfInstances, &n);
    // The map has places for two tasks, so a larger value is cut.
    n = std::min<uint32_t>(n, 2);
    std::vector<MapItemRecord> records;
    // Runs downwards: with n = 2 it visits k = 1, then k = 0, so the items of task 1 come first. A
    // task whose lock is not obtained is left out of the list.
    for (uint32_t k = n; k-- > 0;) {
        if (!map_.LockSector(kSidBaseNumberOfItems + k, kLockMs))
            continue;
        uint32_t count = 0;
        // The count comes from shared memory and is bounded before it sizes a buffer.
        if (map_.ReadU32(kSidBaseNumberOfItems + k, &count) && count <= kMaxItemsInFile) {
            std::vector<MapItemRecord> part(count);
            uint32_t length = count * kMapItemRecordSize;
            if (count && map_.ReadSector(kSidBaseItems + k, 0, part.data(), &length))
                records.insert(records.end(), part.begin(), part.end());
        }
        map_.UnlockSector(kSidBaseNumberOfItems + k);
    }
    std::vector<WindowEntry> entries;
    for (auto& r : records) {
        // Terminates the path before it is read as a C string, whatever the map held.
        r.path[sizeof r.path - 1] = '\0';
        entries.push_back(WindowEntry{r.type, r.path, r.mailKind});
    }
    bool ok = window_.EstablecerElementos(request_.scanType, entries, request_.windowOption);
    map_.UnlockSector(kSidBaseItems);
    map_.UnlockSector(kSidNumberOfInstances);
    return ok;
}

// Sends the settings blocks that the interface manager keeps under configId_ until FinAnalisis
// removes them. Without the manager or a bound store nothing is sent, and configId_ keeps its
// value.
void CGestorAnalisisCorporativo::InsertarConfiguracionIManager() {
    if (!imanager_.Inicializar() || !storeBound_)
        return;
    configId_ = 555;
    // For product 8 an agent's task uses its numeric scan id, so "1234" becomes 1234. Other scans
    // share 555.
    if (productId_ == 8 && request_.agentTask)
        configId_ = uint32_t(std::strtoul(request_.scanId, nullptr, 10));
    HANDLE h = imanager_.Handle();
    CFGSTORE_HANDLE store = CFGSTORE_MOD_DefaultHandle();
    const DWORD section = SettingsSectionOf(notifiedBy_, productId_);
    auto send = [&](DWORD kind, std::vector<uint8_t> data) {
        IMBRIDGE_MOD_ImSetConfigEx(h, 20000, configId_, kind, DWORD(data.size()), data.data());
    };
    auto put32 = [](std::vector<uint8_t>& d, size_t at, uint32_t v) {
        std::memcpy(d.data() + at, &v, 4);
    };
    // Copies at most width - 1 bytes into a zeroed block, so the field stays terminated. A null
    // string leaves it empty.
    auto putText = [&](std::vector<uint8_t>& d, size_t at, size_t width, DWORD s, DWORD item) {
        char* t = CFGSTORE_MOD_GetString(store, s, item);
        if (t) {
            std::memcpy(d.data() + at, t, strnlen(t, width - 1));
            CFGSTORE_MOD_FreeString(&t);
        }
    };
    std::vector<uint8_t> name(199, 0);
    std::string product = ProductName();
    std::memcpy(name.data(), product.data(), std::min<size_t>(product.size(), 198));
    send(5, name);
    uint32_t language = GetProductLanguage();
    // Maps 26 to 25, turns 25 and anything above 26 into 1, and leaves 2 to 24 as they are.
    if (language == 26)
        language = 25;
    else if (language == 1 || language > 24)
        language = 1;
    std::vector<uint8_t> lang(4, 0);
    put32(lang, 0, language);
    send(7, lang);
    std::vector<uint8_t> one(4, 0);
    put32(one, 0, 1);
    send(9, one);
    std::vector<uint8_t> kind4(20, 0);
    // The first number is the block's size in bytes, five fields of four.
    const uint32_t k4[5] = {20, 4, 1, 0xFFFFFFFFu, IsServerOS() ? 4u : 2u};
    std::memcpy(kind4.data(), k4, sizeof k4);
    send(4, kind4);
    std::vector<uint8_t> kind3(1576, 0);
    // 1576 is the two 4-byte fields plus the 1568-byte text at offset 8.
    put32(kind3, 0, 1576);
    put32(kind3, 4, 1);
    putText(kind3, 8, 1568, section, 0x38005);
    send(3, kind3);
    // Mail alerts: recipient, server, subject (260 each), on flag, the flag of item 0x30006.
    std::vector<uint8_t> kind2(1844, 0);
    put32(kind2, 0, 1844);
    put32(kind2, 4, 2);
    put32(kind2, 8, 1);
    // The offsets follow from the widths: 12 + 260 = 272, 272 + 260 = 532, and 532 + 260 = 792,
    // where the flags begin.
    putText(kind2, 12, 260, 0x2001, 0x38002);
    putText(kind2, 272, 260, 0x2001, 0x38004);
    putText(kind2, 532, 260, 0x2001, 0x3800B);
    put32(kind2, 792, CFGSTORE_MOD_GetDWORD(store, 0x2001, 0x30002) ? 1 : 0);
    put32(kind2, 796, CFGSTORE_MOD_GetDWORD(store, 0x2001, 0x30006) ? 1 : 0);
    send(2, kind2);
    std::vector<uint8_t> kind1(280, 0);
    const uint32_t k1[4] = {280, 1, 1, 1};
    std::memcpy(kind1.data(), k1, sizeof k1);
    send(1, kind1);
    std::vector<uint8_t> kind8(44, 0);
    const bool wow = IsWow64();
    // A 32-bit process on 64-bit Windows adds 2 to the base value: 3 becomes 5 on a server and 2
    // becomes 4 elsewhere.
    const uint32_t platform = IsServerOS() ? (wow ? 5 : 3) : (wow ? 4 : 2);
    const uint32_t k8[4] = {44, 1, platform, 0};
    std::memcpy(kind8.data(), k8, sizeof k8);
    send(8, kind8);
}

// True once the library is configured and Lanzar may run. The settings go out before the start is
// reported, because the start packet carries the configId_ they define.
bool CGestorAnalisisCorporativo::InicioAnalisis() {
    if (!prepared_)
        return false;
    InsertarConfiguracionIManager();
    bool adminStarted = false;
    if (productId_ == 8)
        adminStarted = ReportarAdminInicioAnalisis();
    else
        ReportarInicioAnalisis();
    // Without a window only the configuration matters. With one, the item list has to reach the
    // window before the scan is configured.
    if (!request_.showWindow || !window_.Bound()) {
        if (scan_ && scan_->Configurar())
            return true;
    } else if (EstablecerElementosAnalisis()) {
        window_.Inicio(LocalNow());
        if (scan_ && scan_->Configurar())
            return true;
    }
    // A start that was reported to the agent needs an end. The nonzero scanResult_ makes
    // ReportarAdminFinAnalisis send state 2, and the call from FinAnalisis then does nothing.
    if (adminStarted) {
        scanResult_ = 1;
        ReportarAdminFinAnalisis();
    }
    if (request_.showWindow && window_.Bound())
        window_.Fin(LocalNow());
    return false;
}

void CGestorAnalisisCorporativo::AnalizarScanCore() {
    // A scan that cannot start still ends this task's share, so that the end is reported and
    // no partner waits for it.
    if (prepared_ && InicioAnalisis())
        scanResult_ = scan_->Lanzar();
    FinAnalisis();
}

void CGestorAnalisisCorporativo::LiberarAnalisis() {
    // From here on Context() gives a heuristic level of 0.
    scan_.reset();
}

// False as well when this is the only task. Process ids are read from the sectors that each task
// fills when it sets up the map.
bool CGestorAnalisisCorporativo::PartnerAlive() {
    uint32_t n = 0;
    if (!map_.ReadU32(kSidNumberOfInstances, &n) || n < 2)
        return false;
    for (uint32_t k = 0; k < 2; ++k) {
        if (k == Instance())
            continue;
        uint32_t pid = 0;
        if (!map_.ReadU32(kSidBaseProcessId + k, &pid) || pid == 0)
            return false;
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (!process)
            return false;
        // A wait of zero milliseconds only asks for the state: a timeout means the process has not
        // ended.
        bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        CloseHandle(process);
        if (!alive)
            return false;
    }
    return true;
}

// Shows the shared values, which include the partner's work, so the window keeps moving after this
// task has finished its own items.
void CGestorAnalisisCorporativo::RefrescarVentana() {
    if (!request_.showWindow || !window_.Bound())
        return;
    DEMANDSCAN_CONTADORES sum{};
    uint32_t length = sizeof sum;
    if (map_.ReadSector(kSidCounters, 0, &sum, &length))
        window_.Contadores(sum);
    char last[kLastItemSectorSize] = {};
    // One byte less than the zeroed array, so the path stays terminated.
    length = sizeof last - 1;
    if (map_.ReadSector(kSidLastItem, 0, last, &length))
        window_.UltimoObjeto(last);
    // Null arguments add nothing and only move queued detections to the window.
    EstablecerDeteccion(nullptr, nullptr);
}

// Ends this task's share: counts it as finished, waits for the partner unless hidden, and sends
// the closing packets once both counters agree. Later calls return at once.
void CGestorAnalisisCorporativo::FinAnalisis() {
    // One count per task, whatever path reached here.
    if (finished_ || !map_.IsOpen())
        return;
    finished_ = true;
    map_.IncrementSector(kSidFinishedInstances);
    if (!request_.hidden) {
        // The unsigned difference of tick counts stays right when the counter wraps after about
        // 49.7 days.
        const DWORD start = GetTickCount();
        while (map_.CompareSectors(kSidNumberOfInstances, kSidFinishedInstances) == 1) {
            if (!PartnerAlive() || GetTickCount() - start > kPartnerWaitMs) {
                // A partner that is gone will never count itself: count it here.
                traza(10, "The partner task is gone; the scan ends without it");
                // With two instances this brings the finished count from 1 to 2, so the comparison
                // below finds them equal and the closing packets are sent.
                map_.IncrementSector(kSidFinishedInstances);
                break;
            }
            RefrescarVentana();
            Sleep(25);
        }
    }
    RefrescarVentana();
    uint32_t n = 0;
    // Equal counters mean no task is left scanning. A hidden task that ends first finds 1 against
    // 2 and leaves the closing packets to its partner.
    if (map_.ReadU32(kSidNumberOfInstances, &n) &&
        map_.CompareSectors(kSidNumberOfInstances, kSidFinishedInstances) == 0) {
        EnviarResumen();
        if (productId_ == 1 || productId_ == 6)
            ReportarFinAnalisis();
        // Comes after the summary and end packets, which carry the id of this configuration.
        imanager_.EliminarConfiguracion(configId_);
        if (productId_ == 8)
            ReportarAdminFinAnalisis();
    }
    if (request_.showWindow && window_.Bound()) {
        window_.Fin(LocalNow());
        // Either task may have set this flag in Deteccion; the task with the window asks the user.
        uint32_t reboot = 0;
        if (map_.ReadU32(kSidReboot, &reboot) && reboot && window_.SacarMensaje(3) == 1)
            ReiniciarEquipo();
        CerrarVentana();
    }
    // One reload at the end covers every exclusion Resultado added during the scan.
    if (cloudChanged_)
        ComunicacionRecargarConfiguracion(0x20417, false);
}

// Entry point for the library's messages. A return of 1 on a progress message tells it that the
// scan was cancelled.
int CGestorAnalisisCorporativo::Callback(int message, void* record) {
    // Each message starts from true; Deteccion and the timing message change it. Context() copies
    // the value into packets.
    localAlert_ = true;
    switch (message) {
    case kScanMsgProgress: {
        auto* r = static_cast<ScanProgressRecord*>(record);
        if (!r || r->size != sizeof(ScanProgressRecord))
            return 0;
        if (state_ == kScanCancelled)
            return 1;
        // The flags are independent bits: 13 (1 + 4 + 8) waits for a pause, then updates counters,
        // last object and progress. The wait comes first, so a paused scan stops here.
        if (r->flags & 1)
            EsperaPausa();
        if (r->flags & 4) {
            EstablecerContadores(*r);
            EstablecerUltimoItem(*r);
        }
        if (r->flags & 8)
            EstablecerProgreso(*r);
        // Tested again, because EsperaPausa may just have picked up a cancellation from the map.
        return state_ == kScanCancelled ? 1 : 0;
    }
    case kScanMsgDetection:
        return Deteccion(static_cast<const ScanDetectionRecord*>(record));
    case kScanMsgQuestion:
        return Pregunta(static_cast<ScanQuestionRecord*>(record));
    case kScanMsgTiming:
        localAlert_ = false;
        return 0;
    case kScanMsgResult:
        return Resultado(static_cast<const ScanResultRecord*>(record));
    default:
        return 1;
    }
}

// Pauses the scan by holding the library inside its callback until the shared state says running
// or cancelled.
void CGestorAnalisisCorporativo::EsperaPausa() {
    int unknown = 0;
    for (;;) {
        uint32_t state = 0;
        if (map_.ReadU32(kSidState, &state)) {
            if (state == kScanRunning || state == kScanCancelled) {
                state_ = state;
                return;
            }
            if (state == kScanPaused) {
                // Remembered so that later unreadable states are polled at the slower rate.
                sawPause_ = true;
                state_ = state;
                unknown = 0;
                Sleep(500);
                continue;
            }
        }
        // A failed read or a value nobody writes: read again after a pause, a bounded number
        // of times, then go on as running.
        if (++unknown > kUnknownStateReads)
            return;
        // Forty pauses at most between paused states: about 10 seconds at 250 ms, or 20 at 500 ms.
        Sleep(sawPause_ ? 500 : 250);
    }
}

// The library reports running totals while both tasks add to one sector, so only the growth since
// the last call is added: 120 after 100 adds 20. Unchanged counters return early.
void CGestorAnalisisCorporativo::EstablecerContadores(const ScanProgressRecord& r) {
    DEMANDSCAN_CONTADORES now = CountersOf(r);
    if (SameCounters(now, last_))
        return;
    DEMANDSCAN_CONTADORES delta = SubCounters(now, last_);
    // The first counter is the exception and is passed on as its current value.
    delta.value[0] = now.value[0];
    last_ = now;
    // The lock spans reading, adding and writing; an addition by the partner in between would
    // otherwise be lost.
    if (!map_.LockSector(kSidCounters, kLockMs))
        return;
    DEMANDSCAN_CONTADORES sum{};
    uint32_t length = sizeof sum;
    if (map_.ReadSector(kSidCounters, 0, &sum, &length)) {
        sum = AddCounters(sum, delta);
        length = sizeof sum;
        map_.WriteSector(kSidCounters, 0, &sum, &length);
    }
    map_.UnlockSector(kSidCounters);
    if (request_.showWindow && window_.Bound())
        window_.Contadores(sum);
}

void CGestorAnalisisCorporativo::EstablecerUltimoItem(const ScanProgressRecord& r) {
    if (!r.currentObject)
        return;
    // The whole zero-filled buffer is written, so nothing of a longer earlier path remains in the
    // sector.
    char path[kLastItemSectorSize] = {};
    std::memcpy(path, r.currentObject, strnlen(r.currentObject, kLastItemSectorSize - 1));
    uint32_t length = sizeof path;
    map_.WriteSector(kSidLastItem, 0, path, &length);
    if (request_.showWindow && window_.Bound())
        window_.UltimoObjeto(path);
}

// Stores this task's progress in the map, then lets the task with the window redraw from both
// tasks' values.
void CGestorAnalisisCorporativo::EstablecerProgreso(const ScanProgressRecord& r) {
    const uint32_t k = Instance();
    if (r.itemNumber >= 1) {
        MapItemRecord item{};
        uint32_t length = sizeof item;
        // Item numbers start at 1 while records start at offset 0, so item 3 lies at 2 *
        // kMapItemRecordSize.
        const uint32_t at = (r.itemNumber - 1) * kMapItemRecordSize;
        // A short read is ignored, and an unchanged progress saves the write.
        if (map_.ReadSector(kSidBaseItems + k, at, &item, &length) && length == sizeof item &&
            item.progress != r.itemProgress) {
            item.progress = r.itemProgress;
            length = sizeof item;
            map_.WriteSector(kSidBaseItems + k, at, &item, &length);
        }
    }
    uint32_t total = 0;
    if (!map_.ReadU32(kSidBaseTotalProgress + k, &total) || total != r.totalProgress)
        map_.WriteU32(kSidBaseTotalProgress + k, r.totalProgress);
    if (!request_.showWindow || !window_.Bound())
        return;
    uint32_t n = 0;
    map_.ReadU32(kSidNumberOfInstances, &n);
    n = std::min<uint32_t>(n, 2);
    uint64_t sum = 0;
    uint32_t withItems = 0;
    for (uint32_t t = n; t-- > 0;) {
        uint32_t p = 0, items = 0;
        if (map_.ReadU32(kSidBaseTotalProgress + t, &p))
            sum += p;
        if (map_.ReadU32(kSidBaseNumberOfItems + t, &items) && items)
            ++withItems;
    }
    if (productId_ == 8) {
        // One figure, averaged over the tasks that have items: 40 and 80 give 60, while 40 beside
        // an empty task at 0 stays 40. With no items at all, the plain sum avoids a division by
        // zero.
        window_.Progreso(uint32_t(withItems ? sum / withItems : sum));
        return;
    }
    // The same downward order as in EstablecerElementosAnalisis, so records arrive in the order in
    // which the window received the items.
    for (uint32_t t = n; t-- > 0;) {
        uint32_t items = 0;
        if (!map_.ReadU32(kSidBaseNumberOfItems + t, &items) || items > kMaxItemsInFile)
            continue;
        for (uint32_t i = 0; i < items; ++i) {
            uint8_t rec[276];
            uint32_t length = sizeof rec;
            if (map_.ReadSector(kSidBaseItems + t, i * kMapItemRecordSize, rec, &length) &&
                length == sizeof rec)
                window_.ProgresoItem(rec);
        }
    }
}

// A queue in the map: either task appends its detections, and the task with the window takes them
// all out. Hidden scans do not use it.
void CGestorAnalisisCorporativo::EstablecerDeteccion(const ScanObjectRecord* object,
                                                     const ScanMalwareRecord* malware) {
    if (request_.hidden)
        return;
    if (!map_.LockSector(kSidNumberOfDetections, kLockMs))
        return;
    // The count is locked before the records; both tasks run this code, so neither can hold one
    // lock while waiting for the other in reverse.
    if (!map_.LockSector(kSidDetections, kLockMs)) {
        map_.UnlockSector(kSidNumberOfDetections);
        return;
    }
    if (object && malware) {
        std::vector<uint8_t> event =
            WindowEventRecord(MalwareViewOf(*malware), ObjectViewOf(*object), LocalNow());
        uint32_t length = uint32_t(event.size());
        // Counted only after a successful append, because the count decides how many bytes are
        // taken out.
        if (!event.empty() && map_.AppendToSector(kSidDetections, event.data(), &length))
            map_.IncrementSector(kSidNumberOfDetections);
    }
    std::vector<uint8_t> popped;
    if (request_.showWindow && window_.Bound()) {
        uint32_t count = 0;
        // A count beyond what the sector can hold is not used to size the buffer.
        if (map_.ReadU32(kSidNumberOfDetections, &count) && count &&
            count <= kDetectionsSectorSize / kWindowEventSize) {
            popped.resize(size_t(count) * kWindowEventSize);
            uint32_t length = uint32_t(popped.size());
            if (map_.PopFromSector(kSidDetections, popped.data(), &length))
                popped.resize(length);
            else
                popped.clear();
            map_.WriteU32(kSidNumberOfDetections, 0);
        }
    }
    map_.UnlockSector(kSidDetections);
    map_.UnlockSector(kSidNumberOfDetections);
    // Runs after both locks are released, so a slow window does not block the partner. Only whole
    // records are passed on.
    for (size_t at = 0; at + kWindowEventSize <= popped.size(); at += kWindowEventSize)
        window_.Deteccion(
            std::vector<uint8_t>(popped.begin() + at, popped.begin() + at + kWindowEventSize));
}

int CGestorAnalisisCorporativo::Deteccion(const ScanDetectionRecord* r) {
    if (!r || r->size != sizeof(ScanDetectionRecord) || !r->object)
        return 1;
    // Normally false for a detection. It becomes true with hiddenLocalAlerts_, except for malware
    // of kind 14, and for any detection when the origin is 3. It has to be settled before
    // ReportarDeteccion builds its packet.
    localAlert_ = false;
    if (hiddenLocalAlerts_ && (!r->malware || r->malware->kind != 14))
        localAlert_ = true;
    if (request_.origin == 3)
        localAlert_ = true;
    const ObjectView o = ObjectViewOf(*r->object);
    // Kept in the map so that FinAnalisis sees it in whichever task owns the window.
    if (o.restart)
        map_.WriteU32(kSidReboot, 1);
    if (o.code != kQuarantineElementCode && r->malware)
        ReportarDeteccion(o, MalwareViewOf(*r->malware));
    EstablecerDeteccion(r->object, r->malware);
    return 0;
}

// Answers the library from the settings, without asking the user. Kinds not listed leave the
// record untouched and unanswered.
int CGestorAnalisisCorporativo::Pregunta(ScanQuestionRecord* r) {
    if (!r)
        return 1;
    if (r->size != sizeof(ScanQuestionRecord))
        return 0;
    localAlert_ = true;
    // The fallback when action 4 does not apply: primaryAction_ 0 gives 1, and any other value
    // gives 3.
    auto otherwise = [&] { return primaryAction_ != 0 ? 3u : 1u; };
    switch (r->kind) {
    case 6:
    case 13:
        // The conditional binds more loosely than ||, so either deleteSpyware_ or a primary action
        // of 4 selects 4.
        r->action = deleteSpyware_ || primaryAction_ == 4 ? 4 : otherwise();
        r->answered = 1;
        break;
    case 9:
    case 15: {
        // Here 4 also needs settings section 0x200B; in any other section a primary action of 4
        // ends up as 3.
        const bool section200B = SettingsSectionOf(notifiedBy_, productId_) == 0x200B;
        r->action = section200B && primaryAction_ == 4 ? 4 : otherwise();
        r->answered = 1;
        break;
    }
    default:
        break;
    }
    return 0;
}

// Sends the packet that fits the disinfection state of a quarantine element: a goodware packet for
// 8195 and 8196, a result packet for 2, 4 and 8197. Other states send nothing.
int CGestorAnalisisCorporativo::Resultado(const ScanResultRecord* r) {
    if (!r || r->size != sizeof(ScanResultRecord) || !r->object)
        return 1;
    // Only quarantine elements are looked at: every other object's view is not built.
    if (r->object->code != kQuarantineElementCode)
        return 0;
    const ObjectView o = ObjectViewOf(*r->object);
    switch (o.disinfectionState) {
    case 8195:
    case 8196: {
        if (o.cloudExclusion) {
            // Zeroed, and the copy below stops one byte short, so the name is terminated.
            CloudExclusion e{};
            e.time = NowFileTime();
            e.kind = o.exclusionId == 1 ? 2 : 1;
            std::strncpy(e.name, o.name.c_str(), sizeof e.name - 1);
            // Only noted here; FinAnalisis does the reload.
            if (EstablecerNuevaExclusionNube(&e, false))
                cloudChanged_ = true;
        }
        auto packet = GoodwarePacket(Context(), o);
        if (!packet.empty())
            imanager_.Enviar(packet);
        break;
    }
    case 2:
    case 4:
    case 8197:
        // The result packet describes the malware too, so without a chain none is sent.
        if (r->chain) {
            auto packet = ResultPacket(Context(), o, MalwareViewOf(*r->chain));
            if (!packet.empty())
                imanager_.Enviar(packet);
        }
        break;
    default:
        break;
    }
    return 0;
}

// ReportedKind filters which malware kinds get a packet; the window still receives the others
// through EstablecerDeteccion.
void CGestorAnalisisCorporativo::ReportarDeteccion(const ObjectView& o, const MalwareView& m) {
    if (!ReportedKind(m.kind))
        return;
    auto packet = DetectionPacket(Context(), o, &m);
    if (!packet.empty())
        imanager_.Enviar(packet);
}

void CGestorAnalisisCorporativo::ReportarInicioAnalisis() {
    uint32_t n = 0;
    map_.ReadU32(kSidNumberOfInstances, &n);
    // A lone task sends the start itself. Of two, the one with the window or with instance number
    // 0 does. If the count cannot be read it stays 0 and nothing is sent.
    const bool send = n == 1 || (n == 2 && (request_.showWindow || Instance() == 0));
    if (!send)
        return;
    auto packet = ScanEventPacket(Context(), false);
    if (!packet.empty())
        imanager_.Enviar(packet);
}

void CGestorAnalisisCorporativo::ReportarFinAnalisis() {
    auto packet = ScanEventPacket(Context(), true);
    if (!packet.empty())
        imanager_.Enviar(packet);
}

// Returns whether this task is the one that reports, which callers use to decide on the end
// report. It is true even when no agent ordered the scan.
bool CGestorAnalisisCorporativo::ReportarAdminInicioAnalisis() {
    // With two tasks only instance 1 passes, since tasks_ must equal Instance() + 1.
    if (tasks_ != 1 && tasks_ != Instance() + 1) {
        traza(10, "Number of instances doesn't match");
        return false;
    }
    // Only a scan the agent ordered is reported to it.
    if (request_.agentTask)
        ReportarEstadoAnalisisAgente(request_.scanId, 1);
    return true;
}

void CGestorAnalisisCorporativo::ReportarAdminFinAnalisis() {
    // Once per task, whichever path ends it.
    if (adminEndReported_ || !request_.agentTask)
        return;
    adminEndReported_ = true;
    // The start was state 1; the end is 2 after a nonzero result and 0 otherwise.
    ReportarEstadoAnalisisAgente(request_.scanId, scanResult_ != 0 ? 2 : 0);
    EnviarInformesAgente();
}

// Reads the shared counters, so the summary covers the work of both tasks.
void CGestorAnalisisCorporativo::EnviarResumen() {
    DEMANDSCAN_CONTADORES sum{};
    uint32_t length = sizeof sum;
    if (!map_.ReadSector(kSidCounters, 0, &sum, &length))
        return;
    auto packet = SummaryPacket(Context(), sum);
    if (!packet.empty())
        imanager_.Enviar(packet);
}

void CGestorAnalisisCorporativo::PausaReanudacion(bool pause) {
    // Only the map changes here. Each task notices in EsperaPausa, at its next progress message
    // with flag 1.
    map_.WriteU32(kSidState, pause ? kScanPaused : kScanRunning);
    if (request_.showWindow && window_.Bound())
        CGestorAnalisis::PausaReanudacion(pause);
}

void CGestorAnalisisCorporativo::Cancelar() {
    map_.WriteU32(kSidState, kScanCancelled);
    // Set directly too, so this task's next progress message returns 1 without reading the map,
    // while the partner learns of it from the map.
    state_ = kScanCancelled;
    if (request_.showWindow && window_.Bound())
        CGestorAnalisis::Cancelar();
}

// Closing the window cancels the scan for both tasks, just as Cancelar does.
void CGestorAnalisisCorporativo::VentanaCerrada() {
    map_.WriteU32(kSidState, kScanCancelled);
    state_ = kScanCancelled;
    if (request_.showWindow && window_.Bound())
        CGestorAnalisis::VentanaCerrada();
}

} // namespace demandscan
