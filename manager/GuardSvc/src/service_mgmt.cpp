// Module services, helper programs and the working-set rhythm.
#include "service_mgmt.h"

#include "plugins.h"
#include "test_times.h"

#include "common/file_trust.h"
#include "common/registry_helpers.h"
#include "common/session_launch.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <string>
#include <vector>

namespace guardsvc {
namespace {

constexpr const char kProductKey[] = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
// The position is the service kind. The functions below pass kinds as plain numbers, so reordering
// these names would silently redirect starts and stops to another service.
const char* const kServices[5] = {"KltSrv", "MxShellSrv", "BhvSrv", "QMHost", "KltFnSvr"};

// Guards the two masks and the ready flag below. A set mask bit means that a module still needs
// the shared service, and that service is stopped when its last bit goes.
std::mutex g_maskMu;
bool g_initialised = false;
DWORD g_behaviouralBits = 0, g_hostBits = 0;
bool g_mailInstalled = false;

// Returns a handle the caller must close, or null when the manager or the service does not open.
// The manager handle can be closed at once because the service handle does not depend on it.
SC_HANDLE OpenService(int kind, DWORD access) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm)
        return nullptr;
    SC_HANDLE s = OpenServiceA(scm, kServices[kind], access);
    CloseServiceHandle(scm);
    return s;
}

// Polls until the wanted state is reached. It gives up when a query fails, or when the service's
// checkpoint stands still for longer than its own wait hint, so a slow stop that reports progress
// is allowed to go on.
bool WaitFor(SC_HANDLE s, bool wantRunning) {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(s, &st))
        return false;
    ULONGLONG start = GetTickCount64();
    DWORD checkPoint = st.dwCheckPoint;
    for (;;) {
        // A tenth of the hint, held between 1 and 10 seconds: a hint of 30000 sleeps 3000 ms, a
        // hint of 5000 would give 500 and sleeps 1000.
        DWORD hint = st.dwWaitHint / 10;
        Sleep(hint < 1000 ? 1000 : hint > 10000 ? 10000 : hint);
        if (!QueryServiceStatus(s, &st))
            return false;
        if (wantRunning ? st.dwCurrentState == SERVICE_RUNNING
                        : st.dwCurrentState == SERVICE_STOPPED)
            return true;
        // A higher checkpoint is progress, so the time allowance starts again from here.
        if (st.dwCheckPoint > checkPoint) {
            checkPoint = st.dwCheckPoint;
            start = GetTickCount64();
        } else if (GetTickCount64() - start > st.dwWaitHint) {
            return false;
        }
    }
}

// Moves the start type only if it is exactly `from`, so a disabled service stays disabled. An
// unreadable type or a different one counts as nothing to do and gives true.
bool ChangeStartType(int kind, DWORD from, DWORD to) {
    DWORD type = 0;
    if (ObtenerTipoInicioServicio(kind, &type) && type == from)
        return EstablecerTipoInicioServicio(kind, to);
    return true;
}

// Runs the stop with wait set. Without it EstablecerEstadoServicio would create another thread
// instead of stopping the service.
DWORD WINAPI StopThread(LPVOID arg) {
    int kind = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
    EstablecerEstadoServicio(true, kind, false);
    return 0;
}

// One service to the requested state; true when it already was there before.
bool Bring(int kind, bool on) {
    // Sampled before anything changes, because the caller gets the earlier state and not the
    // success of the change.
    bool running = ObtenerEstadoServicio(kind);
    if (on) {
        if (running)
            ChangeStartType(kind, SERVICE_DEMAND_START, SERVICE_AUTO_START);
        else
            EstablecerEstadoServicio(false, kind, true);
    } else if (running) {
        // Without wait the stop goes to its own thread, so the service may still be running when
        // this returns.
        EstablecerEstadoServicio(false, kind, false);
    }
    return running;
}

} // namespace

const char* ObtenerNombreServicio(int kind) {
    return kind >= 0 && kind < 5 ? kServices[kind] : nullptr;
}

// A service still starting counts as running, which keeps Bring from starting it a second time.
// One that cannot be opened, for example because it is not installed, reads as not running.
bool ObtenerEstadoServicio(int kind) {
    SC_HANDLE s = OpenService(kind, SERVICE_QUERY_STATUS);
    if (!s)
        return false;
    SERVICE_STATUS st{};
    bool ok = QueryServiceStatus(s, &st) &&
              (st.dwCurrentState == SERVICE_RUNNING || st.dwCurrentState == SERVICE_START_PENDING);
    CloseServiceHandle(s);
    return ok;
}

// The first query has no buffer and is there to learn the size, since the record carries strings
// of varying length. On failure *type keeps the caller's value.
bool ObtenerTipoInicioServicio(int kind, DWORD* type) {
    SC_HANDLE s = OpenService(kind, SERVICE_QUERY_CONFIG);
    if (!s)
        return false;
    DWORD needed = 0;
    QueryServiceConfigA(s, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed ? needed : 1);
    bool ok = needed && QueryServiceConfigA(s, reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data()),
                                            needed, &needed);
    if (ok)
        *type = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data())->dwStartType;
    CloseServiceHandle(s);
    return ok;
}

bool EstablecerTipoInicioServicio(int kind, DWORD type) {
    SC_HANDLE s = OpenService(kind, SERVICE_CHANGE_CONFIG);
    if (!s)
        return false;
    bool ok = ChangeServiceConfigA(s, SERVICE_NO_CHANGE, type, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    CloseServiceHandle(s);
    return ok;
}

// A stop without wait is handed to a thread, and true then says nothing about its outcome. The
// other paths run on the caller's thread. A start does not wait for the running state, whatever
// `wait` says.
bool EstablecerEstadoServicio(bool wait, int kind, bool on) {
    if (!on && !wait) {
        HANDLE t = CreateThread(nullptr, 1024, StopThread,
                                reinterpret_cast<LPVOID>(static_cast<uintptr_t>(kind)), 0, nullptr);
        if (t) // the layer has no thread priorities: the stop runs at the normal one
            CloseHandle(t);
        return true;
    }
    // The start type changes first, through its own handle, so the choice is in place for the next
    // boot even when the open, start or stop below fails.
    if (on)
        ChangeStartType(kind, SERVICE_DEMAND_START, SERVICE_AUTO_START);
    else
        ChangeStartType(kind, SERVICE_AUTO_START, SERVICE_DEMAND_START);
    SC_HANDLE s = OpenService(kind, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!s)
        return false;
    bool ok;
    if (on) {
        ok = StartServiceA(s, 0, nullptr) != FALSE;
    } else {
        SERVICE_STATUS st{};
        // True needs both an accepted stop request and the stopped state. A service that is
        // already stopped refuses the control, which gives false.
        ok = ControlService(s, SERVICE_CONTROL_STOP, &st) && WaitFor(s, false);
    }
    CloseServiceHandle(s);
    return ok;
}

// Creating does not make the state ready; that is left to EstablecerInformacionInicial. Passing
// false clears the flag and both masks, after which GestionarServicios refuses its calls.
void EstablecerSeccionCritica(bool create) {
    std::lock_guard<std::mutex> g(g_maskMu);
    g_initialised = create && g_initialised;
    if (!create)
        g_behaviouralBits = g_hostBits = 0;
}

// Seeds the masks with the modules that are on at startup, so that a later switch-off knows who
// else uses a shared service. Foreign bits are cut off: hostBits 0x490 is kept as 0x480.
void EstablecerInformacionInicial(DWORD behaviouralBits, DWORD hostBits, bool mailInstalled) {
    std::lock_guard<std::mutex> g(g_maskMu);
    g_behaviouralBits = behaviouralBits & 0x70;
    g_hostBits = hostBits & 0x480;
    g_mailInstalled = mailInstalled;
    g_initialised = true;
}

// Works through the groups in a fixed order: host plug-ins, behavioural modules, the shared kind
// 4, then kinds 0 and 1. Kind 4 is brought up ahead of the services that need it and stopped after
// both masks were updated. A later group overwrites the result of an earlier one.
bool GestionarServicios(bool on, DWORD bits) {
    bool initialised;
    {
        std::lock_guard<std::mutex> g(g_maskMu);
        initialised = g_initialised;
    }
    if (!initialised)
        return false;
    bool result = true;
    if (bits & 0x480) {
        const DWORD host = bits & 0x480;
        DWORD others;
        {
            std::lock_guard<std::mutex> g(g_maskMu);
            // With 0x480 set, switching 0x80 off leaves 0x400 in `others`, so the host keeps
            // running for that module.
            g_hostBits = on ? (g_hostBits | host) : (g_hostBits & ~host);
            others = g_hostBits;
        }
        // Plug-ins are switched off before the host may be stopped, and switched on further down
        // once its start was requested.
        if (!on)
            GestionarPlugins(host, nullptr, false);
        if (!on && others) {
            // The host stays for the other module.
            if (host & 0x400)
                GestionarIconoCPoint(false);
        } else {
            // Kind 4 goes first, and just for 0x80; a call with 0x400 alone does not start it.
            if (on && !ObtenerEstadoServicio(3) && (host & 0x80) && !ObtenerEstadoServicio(4))
                Bring(4, true);
            result = Bring(3, on);
            if (host & 0x400)
                GestionarIconoCPoint(on);
            bool failed = false;
            if (on && (!GestionarPlugins(host, &failed, true) || failed))
                result = false;
        }
    }
    if (bits & 0x70) {
        DWORD remaining;
        {
            std::lock_guard<std::mutex> g(g_maskMu);
            g_behaviouralBits =
                on ? (g_behaviouralBits | (bits & 0x70)) : (g_behaviouralBits & ~(bits & 0x70));
            remaining = g_behaviouralBits;
        }
        if (bits & 0x10) {
            if (on && !g_mailInstalled)
                RegWriteDwordHKLM("Software\\Qimra Software\\Vantor\\KltProt", "HTTPRELAY", 1);
            else if (!on && g_mailInstalled)
                RegWriteDwordHKLM("Software\\Qimra Software\\Vantor\\KltProt", "HTTPRELAY", 0);
            else if (!on)
                KillProcessesByName("HttpRelay.exe");
        }
        // Switching on acts at once, switching off waits for the last user: with 0x30 set,
        // removing 0x10 leaves 0x20 and service 2 stays up.
        if (on || !remaining) {
            if (on && !ObtenerEstadoServicio(2) && !ObtenerEstadoServicio(4))
                Bring(4, true);
            result = Bring(2, on);
        }
    }
    // The bits behind kind 4 are 0x70 and 0x80. 0x400 is masked out of the test, so a host left
    // with that module alone does not hold the service. The stop runs on its own thread, which
    // does not take g_maskMu, so holding the lock here cannot block it.
    if ((bits & 0xF0) && !on) {
        std::lock_guard<std::mutex> g(g_maskMu);
        bool any = g_behaviouralBits || (g_hostBits & ~0x400u);
        if (!any && ObtenerEstadoServicio(4))
            EstablecerEstadoServicio(false, 4, false);
    }
    if (bits & 0x1)
        result = Bring(0, on);
    if (bits & 0x800100) {
        std::lock_guard<std::mutex> g(g_maskMu);
        result = Bring(1, on);
    }
    return result;
}

// The first matching group decides, so 0x490 is answered for the host. The two bits of kind 1 must
// come singly; 0x800100 together is unknown. `known` is also false when the service's start type
// cannot be read.
bool EstaActivadoServicio(DWORD bits, bool* known) {
    int kind;
    if (bits & 0x480)
        kind = 3;
    else if (bits & 0x70)
        kind = 2;
    else if (bits & 0x1)
        kind = 0;
    else if (bits == 0x100 || bits == 0x800000)
        kind = 1;
    else {
        if (known)
            *known = false;
        return false;
    }
    DWORD type = 0;
    bool exists = ObtenerTipoInicioServicio(kind, &type);
    if (known)
        *known = exists;
    // The host is shared, so its automatic start does not tell which module wants it; the
    // plug-in's own state answers instead.
    if (exists && kind == 3 && type == SERVICE_AUTO_START)
        return EstaActivadoPlugin(bits, nullptr);
    return exists && type == SERVICE_AUTO_START;
}

// Gives an empty string on failure and not a lone backslash, so callers can test for empty before
// they append a name.
std::string InstallFolder() {
    char dir[MAX_PATH] = {};
    if (!GetProductDir(dir, sizeof dir) || !dir[0])
        return {};
    std::string s = dir;
    if (s.back() != '\\')
        s += '\\';
    return s;
}

bool LanzarPrograma(const char* program, const char* arguments, bool wait, bool checkTrust) {
    return LanzarPrograma(program, arguments, wait, checkTrust, nullptr);
}

bool LanzarPrograma(const char* program, const char* arguments, bool wait, bool checkTrust,
                    DWORD* exitCode) {
    if (!program || !*program)
        return false;
    // A colon marks a path with a drive, which is used as it is. A bare "Console.exe" gets the
    // install folder in front.
    std::string path = std::strchr(program, ':') ? program : InstallFolder() + program;
    if (checkTrust && !VerifyFileTrustFromDir(InstallFolder().c_str(), path.c_str()))
        return false;
    // The quotes keep a folder with spaces in one piece. CreateProcessA gets no separate program
    // name and takes the first token of this line as the program.
    std::string line =
        "\"" + path + "\"" + (arguments && *arguments ? std::string(" ") + arguments : "");
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
        return false;
    // The wait has no time limit. *exitCode is written on this path alone, with -1 standing for a
    // code that could not be read.
    if (wait) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        if (exitCode && !GetExitCodeProcess(pi.hProcess, exitCode))
            *exitCode = static_cast<DWORD>(-1);
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}

// ---- working sets ----
namespace {

const char* const kImages[17] = {
    "AgentLpMgr.exe", "AgentCore.exe", "AgentWatch.exe", "KltSched.exe",   "HttpRelay.exe",
    "QmImSvc.exe",    "GuardSvc.exe",  "GuardCli.exe",   "VrxSvc.exe",     "KltSrvX86.exe",
    "KltSrv50.exe",   "KltSrv51.exe",  "EngineHost.exe", "GateSupply.exe", "KltFnSvr.exe",
    "QmHost.exe",     "Console.exe"};

// One slot per image name. The slot owns the handle, and while it is open Windows does not give
// the process id to another process, so comparing ids is enough to recognise the process.
struct Tracked {
    DWORD pid = 0;
    HANDLE process = nullptr;
    std::string path;
};
Tracked g_table[17];
HANDLE g_timer = nullptr, g_wsThread = nullptr;
std::string g_wsFolder;
std::atomic<unsigned> g_trackedCount{0};

// Refreshes the slots, with at most one process per name: the first in the list that is already
// tracked, or that opens and passes the file check. Others are passed over.
void UpdateTable() {
    unsigned count = 0;
    for (int i = 0; i < 17; ++i) {
        Tracked& t = g_table[i];
        DWORD* ids = nullptr;
        bool any = FindProcessesByName(kImages[i], &ids) && ids && ids[0];
        if (any) {
            for (DWORD* p = ids; *p; ++p) {
                // Already tracked: the handle stays and the file check is not repeated.
                if (*p == t.pid)
                    break;
                // The query right serves the path lookup, the quota right SetProcessWorkingSetSize
                // in the thread below.
                HANDLE h = OpenProcess(
                    PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_SET_QUOTA, FALSE, *p);
                if (!h)
                    continue;
                char path[MAX_PATH] = {};
                DWORD n = sizeof path;
                bool trusted = QueryFullProcessImageNameA(h, 0, path, &n) &&
                               VerifyFileTrustFromDir(g_wsFolder.c_str(), path);
                if (!trusted) {
                    CloseHandle(h);
                    continue;
                }
                // The slot's former handle must be closed before it is overwritten, or it would
                // leak.
                if (t.process)
                    CloseHandle(t.process);
                t = {*p, h, path};
                break;
            }
        } else if (t.process) {
            CloseHandle(t.process);
            t = {};
        }
        if (ids)
            FreeAndNull(reinterpret_cast<void**>(&ids));
        count += t.process ? 1 : 0;
    }
    // Published once at the end, so a reader on another thread does not see a half-finished count.
    g_trackedCount = count;
}

// The timer resets itself on release, so one expiry gives one pass. A wait that returns anything
// else ends the thread.
DWORD WINAPI WorkingSetThread(LPVOID) {
    while (WaitForSingleObject(g_timer, INFINITE) == WAIT_OBJECT_0) {
        UpdateTable();
        for (Tracked& t : g_table)
            if (t.process) // the layer answers TRUE without effect: Linux has no working sets
                SetProcessWorkingSetSize(t.process, static_cast<SIZE_T>(-1),
                                         static_cast<SIZE_T>(-1));
    }
    return 0;
}

} // namespace

bool IniciarGestionWorkingSet() {
    // Reduction is on unless the registry holds an explicit 0; a missing value leaves it on.
    DWORD v = 1;
    if (RegReadDwordHKLM(kProductKey, "WorkingSetReduction", &v) && v == 0)
        return false;
    // Set before the thread exists, because UpdateTable checks files against this folder.
    g_wsFolder = InstallFolder();
    g_timer = CreateWaitableTimerA(nullptr, FALSE, "Global\\GuardSvc_TimerWS");
    if (!g_timer)
        return g_wsThread != nullptr;
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns: 300000 ms times 10000 is 3000000000
    // units, five minutes. The period in the next call is in plain milliseconds.
    due.QuadPart = -static_cast<LONGLONG>(TestTime("ws_first", 300000)) * 10000;
    SetWaitableTimer(g_timer, &due, TestTime("ws_period", 65000), nullptr, nullptr, FALSE);
    g_wsThread = CreateThread(nullptr, 1024, WorkingSetThread, nullptr, 0, nullptr);
    if (!g_wsThread)
        FinalizarGestionWorkingSet();
    return g_wsThread != nullptr;
}

// The timer goes first because the thread waits on it, and the table's handles are closed last.
// Null tests let it run after a start that failed halfway, as IniciarGestionWorkingSet does.
void FinalizarGestionWorkingSet() {
    if (g_timer) {
        CancelWaitableTimer(g_timer);
        CloseHandle(g_timer);
        g_timer = nullptr;
    }
    if (g_wsThread) {
        // Closing the timer ends the thread's wait; a thread still busy is left to process exit.
        WaitForSingleObject(g_wsThread, 1000);
        CloseHandle(g_wsThread);
        g_wsThread = nullptr;
    }
    for (Tracked& t : g_table)
        if (t.process) {
            CloseHandle(t.process);
            t = {};
        }
    g_trackedCount = 0;
}

unsigned WorkingSetTracked() {
    return g_trackedCount.load();
}

} // namespace guardsvc
