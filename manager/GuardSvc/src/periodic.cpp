// The service's periodic analyses: registry values, timers, the worker and the requests it
// hands the on-demand scan library (bound anew for every call).
#include "periodic.h"

#include "test_times.h"

#include "common/binding_tables.h"
#include "common/demandscan_api.h"
#include "common/os_info.h"
#include "common/path_utils.h"
#include "common/registry_helpers.h"
#include "common/session_launch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace guardsvc::periodic {
namespace {

// Runs a memory and a disk analysis from two waitable timers and one worker thread.
// IniciarAnalisisPeriodicos reads the periods, arms the timers and starts the worker, which passes
// each firing through OnFiring to a DemandScanPort. Schedule holds the state they share, and its
// arrays, like the name tables here, are indexed by Kind. A successful launch stores its time in
// the registry, and the next start works out the first firing from it.
constexpr char kProductKey[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
constexpr const char* kTimerNames[2] = {"Global\\GuardSvc_TimerMemoryAnalysis",
                                        "Global\\GuardSvc_TimerDiskAnalysis"};
constexpr const char* kScanIds[2] = {"ProcessMemoryAnalysis", "DiskBackgroundAnalysis"};
constexpr const char* kLastValues[2] = {"LastMemoryAnalysisTime", "LastDiskAnalysisTime"};
constexpr DWORD kCancelPauseMs = 5000;
constexpr DWORD kPollMs = 500;
constexpr DWORD kStopWaitMs = 1000;

// The process-wide schedule.
struct Schedule {
    std::mutex lock; // start and stop against each other
    uint64_t initialDelayMs = kDefaultInitialDelayMs;
    uint64_t periodMs[2] = {kDefaultMemoryPeriodMs,
                            IsServerOS() ? kServerDiskPeriodMs : kDiskPeriodMs};
    HANDLE timers[2] = {};
    HANDLE stop = nullptr;
    HANDLE worker = nullptr;
    // The flags OnFiring works with, touched by the worker alone. True means that the next firing
    // to find that kind's scan running leaves it alone.
    bool pending[2] = {true, true};
    // Outcome of the last disk launch; it selects the scan type of the next one.
    bool lastDiskOk = true;
};

// The static is built on the first call, so IsServerOS is asked then and not at program load.
Schedule& State() {
    static Schedule s;
    return s;
}

// Gives the folder with a closing backslash, or an empty string when it is not known.
std::string InstallFolder() {
    char dir[MAX_PATH] = {};
    if (!GetProductDir(dir, sizeof dir))
        return {};
    std::string f = dir;
    if (!f.empty() && f.back() != '\\')
        f += '\\';
    return f;
}

uint64_t NowFileTime() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

// Only a value of exactly 8 bytes counts; anything else is treated as no last time.
std::optional<uint64_t> LastTime(Kind kind) {
    uint8_t b[16] = {};
    DWORD size = sizeof b;
    if (!RegReadBinary(HKEY_LOCAL_MACHINE, kProductKey, kLastValues[kind], b, &size) || size != 8)
        return std::nullopt;
    uint64_t v = 0;
    // Goes from the highest byte down, so b[0] ends up lowest: the bytes 01 02 followed by six
    // zeros give 0x0201. StoreLastTime writes in the same order.
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[i];
    return v;
}

void StoreLastTime(Kind kind) {
    const uint64_t now = NowFileTime();
    uint8_t b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<uint8_t>(now >> (8 * i));
    RegWriteBinary(HKEY_LOCAL_MACHINE, kProductKey, kLastValues[kind], b, sizeof b);
}

void AddFolder(std::vector<std::pair<uint32_t, std::string>>& items, int csidl, uint32_t type,
               HANDLE token = nullptr) {
    char path[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathA(nullptr, csidl, token, 0, path)) && path[0])
        items.emplace_back(type, path);
}

// The disk analysis's folders, in order.
std::vector<std::pair<uint32_t, std::string>> DiskItems() {
    std::vector<std::pair<uint32_t, std::string>> items;
    AddFolder(items, CSIDL_WINDOWS, kItemPathFlat);
    AddFolder(items, CSIDL_SYSTEM, kItemPath);
    // A 32-bit process on 64-bit Windows has a second system folder, which is added here.
    if (IsWow64())
        AddFolder(items, CSIDL_SYSTEMX86, kItemPath);
    char drives[MAX_PATH + 1] = {};
    DWORD n = GetLogicalDriveStringsA(MAX_PATH, drives);
    if (n && n <= MAX_PATH)
        for (const char* d = drives; *d; d += std::strlen(d) + 1)
            items.emplace_back(kItemPathFlat, d);
    char temp[MAX_PATH + 1] = {};
    DWORD t = GetTempPathA(MAX_PATH, temp);
    // As with the drives, a result that does not fit is a required size and temp must not be used.
    if (t && t < MAX_PATH)
        items.emplace_back(kItemPath, temp);
    SessionTokenList shells{};
    if (GetShellProcessTokens(&shells)) {
        // The token makes the lookup return that user's profile rather than the one of the
        // service's account. The tokens are needed until the loop ends, so the list is freed after
        // it.
        for (DWORD i = 0; i < shells.count; ++i)
            AddFolder(items, CSIDL_PROFILE, kItemPath, shells.pairs[i].token);
        FreeTokenList(&shells);
    }
    return items;
}

// The on-demand scan library bound for one call.
class DemandScanPort final : public ScanPort {
public:
    bool Exists(Kind kind) override {
        try {
            CLoaderDemandScanDll ds(InstallFolder().c_str());
            ds.DemandScan_Initialize();
            uint32_t progress = 0;
            DEMANDSCAN_CONTADORES counters{};
            int r = ds.DemandScan_GetMonitorInfo(kScanIds[kind], &progress, &counters);
            ds.DemandScan_Finalize();
            return r != 0;
        } catch (...) {
            // Answering that the scan runs keeps OnFiring from launching one when the library
            // cannot be asked.
            return true;
        }
    }
    bool Stop(Kind kind) override {
        bool ok = false;
        try {
            CLoaderDemandScanDll ds(InstallFolder().c_str());
            ds.DemandScan_Initialize();
            ok = ds.DemandScan_CambiaEstado(kScanIds[kind], kScanCancelled);
            ds.DemandScan_Finalize();
        } catch (...) {
            return false;
        }
        // Waits even when the cancel was refused, to give the scan time to end before OnFiring
        // polls it. Only an exception skips the pause.
        Sleep(TestTime("periodic_cancel", kCancelPauseMs));
        return ok;
    }
    bool Launch(Kind kind) override {
        Schedule& s = State();
        bool ok = false;
        try {
            CLoaderDemandScanDll ds(InstallFolder().c_str());
            ds.DemandScan_Initialize();
            // The inner block lets DemandScan_Finalize run even when building the request throws.
            // The outer one covers binding and initialising, where that call is not reached.
            try {
                DEMANDSCAN_DATOS_ANALISIS request{};
                request.hidden = 1;
                std::snprintf(request.scanId, sizeof request.scanId, "%s", kScanIds[kind]);
                // Type 10 is used only for a disk analysis whose previous launch failed. A memory
                // analysis takes 6 each time, and so does the first disk analysis, as lastDiskOk
                // starts true.
                request.scanType = kind == kDisk && !s.lastDiskOk ? 10 : 6;
                ok = ds.DemandScan_AnadirConfiguracionProceso(&request);
                std::vector<std::pair<uint32_t, std::string>> items;
                if (kind == kMemory)
                    items.emplace_back(kItemMemory, std::string());
                else
                    items = DiskItems();
                DEMANDSCAN_ITEM item{};
                for (auto& [type, path] : items) {
                    item.type = type;
                    // The pointer refers to the string inside items, which lives until after
                    // DemandScan_ProcesarAnalisis. The memory item has an empty path and passes
                    // null.
                    item.path = path.empty() ? nullptr : path.data();
                    ds.DemandScan_AnadirItem(&item);
                }
                // If the configuration was refused, the analysis is not started, although the
                // items were still added.
                ok = ok && ds.DemandScan_ProcesarAnalisis();
            } catch (...) {
                ok = false;
            }
            ds.DemandScan_Finalize();
        } catch (...) {
            ok = false;
        }
        if (kind == kDisk)
            s.lastDiskOk = ok;
        // A failed launch leaves the older time in place, so a restart still counts from the last
        // one that worked.
        if (ok)
            StoreLastTime(kind);
        return ok;
    }
    void Pause(DWORD ms) override { Sleep(ms); }
};

DWORD WINAPI Worker(LPVOID) {
    Schedule& s = State();
    DemandScanPort port;
    const DWORD poll = TestTime("periodic_poll", kPollMs);
    for (;;) {
        // When several objects are signalled the lowest index is returned, so the stop event comes
        // before a timer that fires at the same moment. The handles are read again for each wait.
        HANDLE waits[3] = {s.stop, s.timers[0], s.timers[1]};
        DWORD r = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        // Anything but a timer ends the thread: the stop event, or a wait that fails, as it does
        // on handles already cleared.
        if (r != WAIT_OBJECT_0 + 1 && r != WAIT_OBJECT_0 + 2)
            return 0;
        Kind kind = r == WAIT_OBJECT_0 + 1 ? kMemory : kDisk;
        OnFiring(port, kind, s.pending[kind], poll);
    }
}

void CloseAll(Schedule& s) {
    for (HANDLE& t : s.timers) {
        if (t) {
            CancelWaitableTimer(t);
            CloseHandle(t);
        }
        t = nullptr;
    }
}

} // namespace

// Returns true only if there was a worker and its handle was closed. With no worker, as after a
// start that failed halfway, it just closes what was created.
bool FinalizarAnalisisPeriodicos() {
    Schedule& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.stop)
        SetEvent(s.stop);
    bool closed = false;
    if (s.worker) {
        // A worker inside a scan request ends when it returns; it is not waited for longer.
        if (WaitForSingleObject(s.worker, kStopWaitMs) == WAIT_OBJECT_0) {
            // The worker waits on these handles, so they are closed only once it has ended.
            CloseAll(s);
            CloseHandle(s.stop);
        }
        // else: the timers and the stop event stay open for the worker still running.
        closed = CloseHandle(s.worker) != FALSE;
        s.worker = nullptr;
    } else {
        CloseAll(s);
        if (s.stop)
            CloseHandle(s.stop);
    }
    // IniciarAnalisisPeriodicos takes a non-null timer as a schedule already running, so these
    // must be null for a later start to work.
    for (HANDLE& t : s.timers)
        t = nullptr;
    s.stop = nullptr;
    return closed;
}

bool IniciarAnalisisPeriodicos() {
    Schedule& s = State();
    {
        std::lock_guard<std::mutex> g(s.lock);
        DWORD v = 0;
        // A registry value that cannot be read leaves the current setting as it is, at first the
        // built-in default.
        if (RegReadDwordHKLM(kProductKey, "AnalysisInitialDelay", &v))
            s.initialDelayMs = v;
        if (RegReadDwordHKLM(kProductKey, "MemoryAnalysisFrecuency", &v))
            s.periodMs[kMemory] = v;
        if (RegReadDwordHKLM(kProductKey, "DiskAnalysisFrecuency", &v))
            s.periodMs[kDisk] = v;
        // A second start still reads the values above, but timers already armed keep their due
        // time and period.
        if (s.timers[0] || s.timers[1])
            return true;
        // FALSE makes the timers reset themselves, so one firing releases the worker once. The
        // stop event below is of the manual kind and stays set.
        for (int k = 0; k < 2; ++k)
            s.timers[k] = CreateWaitableTimerA(nullptr, FALSE, kTimerNames[k]);
        s.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    // Tested outside the block above, because FinalizarAnalisisPeriodicos takes the same lock and
    // a std::mutex cannot be locked twice by one thread.
    if (!s.timers[0] || !s.timers[1] || !s.stop) {
        FinalizarAnalisisPeriodicos();
        return false;
    }
    bool started = false;
    {
        std::lock_guard<std::mutex> g(s.lock);
        uint64_t offset = RandomOffsetMs(s.initialDelayMs, 0);
        if (s.initialDelayMs) {
            std::minstd_rand draw(static_cast<uint32_t>(std::time(nullptr)));
            offset = RandomOffsetMs(s.initialDelayMs, static_cast<uint32_t>(draw()));
        }
        offset = TestTime("periodic_random", static_cast<DWORD>(offset));
        // With the default delay of 1800000 ms and a draw of 125, the offset is 125 % 60 = 5
        // minutes. Memory is then due after 2100000 ms and disk, 600000 later, after 2700000.
        const uint64_t due[2] = {s.initialDelayMs + offset,
                                 s.initialDelayMs + offset +
                                     TestTime("periodic_gap", kDiskAfterMemoryMs)};
        const uint64_t now = NowFileTime();
        for (int k = 0; k < 2; ++k) {
            LARGE_INTEGER when;
            // Negative due times are relative to now for SetWaitableTimer; a positive one would be
            // an absolute date.
            when.QuadPart =
                -FirstDue100ns(now, LastTime(static_cast<Kind>(k)), s.periodMs[k], due[k]);
            // Zero is not a relative time, so the shortest one, 100 ns, takes its place.
            if (when.QuadPart == 0)
                when.QuadPart = -1;
            // The period is a signed 32-bit count of milliseconds, so longer ones are cut to about
            // 24.8 days. A period of 0 makes the timer fire just once.
            const LONG period = static_cast<LONG>(std::min<uint64_t>(s.periodMs[k], 0x7FFFFFFF));
            SetWaitableTimer(s.timers[k], &when, period, nullptr, nullptr, FALSE);
        }
        s.worker = CreateThread(nullptr, 1024, Worker, nullptr, 0, nullptr);
        started = s.worker != nullptr;
    }
    if (!started)
        FinalizarAnalisisPeriodicos();
    return started;
}

} // namespace guardsvc::periodic
