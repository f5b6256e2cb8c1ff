// Host plug-ins of the firewall and CPoint modules, and the CPoint panel icon.
#include "plugins.h"

#include "service_mgmt.h"
#include "test_times.h"

#include "common/file_trust.h"
#include "common/qmhscl_mod.h"
#include "common/registry_helpers.h"
#include "common/session_launch.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <string>
#include <vector>

namespace guardsvc {
namespace {

#pragma pack(push, 1)
// The host client's records: a list entry (enable state at byte 8, name from byte 12) and a
// plug-in's information.
struct PluginEntry {
    uint32_t size;
    uint32_t reserved;
    uint32_t state;
    char name[778];
};
struct PluginInfo {
    uint32_t size;
    char name[260];
    uint32_t loaded;
    uint32_t running;
    uint32_t state;
    char reserved[5222 - 4 - 260 - 12];
};
#pragma pack(pop)
// Without the packing the entry would grow from 790 to 792 bytes, and indexing the list would
// drift away from the host's records.
static_assert(sizeof(PluginEntry) == 790 && offsetof(PluginEntry, state) == 8 &&
              offsetof(PluginEntry, name) == 12);
static_assert(sizeof(PluginInfo) == 5222);

constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// One lock for the three public functions that bind the host client. Each releases it when done,
// and without the lock that could happen in the middle of another's calls.
std::mutex& PluginLock() {
    static std::mutex mu;
    return mu;
}

// Binds the host client of the install folder, after its file-trust check: it runs in the
// service's own process.
bool BindHost() {
    const std::string folder = InstallFolder();
    const std::string path = folder + kQmhsclFile;
    return !folder.empty() && VerifyFileTrustFromDir(folder.c_str(), path.c_str()) &&
           QMHSCL_MOD_Inicializar(folder.c_str());
}

// Takes exactly one bit. Both bits together, 0x480, give null like any other value.
const char* PluginName(DWORD bit) {
    return bit == 0x80 ? "NXWSRV" : bit == 0x400 ? "CPNTSRV" : nullptr;
}

// The host's list, or empty when it cannot be read.
std::vector<PluginEntry> ReadList() {
    DWORD size = 0, count = 0;
    // Called without a buffer just to learn the size needed.
    QMHSCL_MOD_Call0007(nullptr, &size, &count);
    // The list can grow between two calls. A refused call that reports a larger size leads to
    // another try with that size.
    for (int attempt = 0; attempt < 3 && size; ++attempt) {
        // One entry more than asked for: a size of 1580 gives 1580 / 790 + 1 = 3 entries, or 2370
        // bytes.
        std::vector<PluginEntry> list(size / sizeof(PluginEntry) + 1);
        DWORD room = static_cast<DWORD>(list.size() * sizeof(PluginEntry));
        size = room;
        if (QMHSCL_MOD_Call0007(list.data(), &size, &count)) {
            // Cut to the smaller of the reported count and the entries that fit in the returned
            // size.
            list.resize(std::min<size_t>(count, size / sizeof(PluginEntry)));
            return list;
        }
        if (size <= room) // refused for another reason than room
            break;
    }
    return {};
}

// Returns a pointer into the list, valid only while the vector is neither resized nor destroyed.
// The comparison ignores case.
PluginEntry* Find(std::vector<PluginEntry>& list, const char* name) {
    for (PluginEntry& e : list)
        if (strncasecmp(e.name, name, sizeof e.name) == 0)
            return &e;
    return nullptr;
}

bool Query(const char* name, PluginInfo& info) {
    std::memset(&info, 0, sizeof info);
    // The record carries its own size, which has to be set after the clearing and before the call.
    info.size = sizeof info;
    return QMHSCL_MOD_Call0006(name, &info);
}

// The information, asked up to 10 times 1 s apart.
bool QueryPatiently(const char* name, PluginInfo& info) {
    const DWORD pause = TestTime("plugin_info", 1000);
    for (int i = 0; i < 10; ++i) {
        if (Query(name, info))
            return true;
        // There is no pause after the last try, so the pauses add up to 9 seconds at most.
        if (i < 9)
            Sleep(pause);
    }
    return false;
}

// After a start: polls until the plug-in reports running (100 polls 250 ms apart while the
// query fails, 60 polls 1 s apart while it answers not running).
bool WaitRunning(const char* name, PluginInfo& info) {
    const DWORD failPause = TestTime("plugin_poll_fail", 250);
    const DWORD idlePause = TestTime("plugin_poll", 1000);
    // Neither counter is reset by the other kind of answer, so mixed answers cannot prolong the
    // wait without end: the pauses stay within 99 x 250 ms plus 59 x 1 s.
    int failures = 0, idle = 0;
    for (;;) {
        if (Query(name, info)) {
            if (info.running)
                return true;
            if (++idle >= 60)
                return false;
            Sleep(idlePause);
        } else {
            if (++failures >= 100)
                return false;
            Sleep(failPause);
        }
    }
}

// A plug-in the host does not list is neither asked for nor loaded: switching it on fails.
void SwitchOn(PluginEntry* e, const char* name, bool* failed) {
    if (!e) {
        if (failed)
            *failed = true;
        return;
    }
    if (e->state == kPluginDisabled) {
        // The local entry is changed as well, so the test further down sees the plug-in as
        // enabled.
        e->state = kPluginEnabled;
        QMHSCL_MOD_Call0013(e, sizeof *e);
    }
    PluginInfo info;
    const bool known = QueryPatiently(name, info);
    // A fixed plug-in whose information could be read is not loaded or started here. If nothing
    // could be read, both are tried.
    if (e->state == kPluginEnabled || !known) {
        if (!known || !info.loaded)
            QMHSCL_MOD_Call0008(name);
        if (!known || !info.running) {
            QMHSCL_MOD_Call0009(name);
            WaitRunning(name, info);
        }
    }
    // Asks afresh instead of relying on the steps above. The flag is only ever raised here, so a
    // failure of the first plug-in survives the success of the second.
    if (failed && !(Query(name, info) && info.loaded && info.running))
        *failed = true;
}

void SwitchOff(PluginEntry* e, const char* name) {
    if (!e || e->state == kPluginFixed)
        return;
    PluginInfo info;
    if (QueryPatiently(name, info)) {
        // Stopped first and then unloaded, each only where the information calls for it.
        if (info.running)
            QMHSCL_MOD_Call0010(name);
        if (info.loaded || info.running)
            QMHSCL_MOD_Call0011(name);
    }
    // The entry is disabled even when the plug-in's information could not be read.
    if (e->state == kPluginEnabled) {
        e->state = kPluginDisabled;
        QMHSCL_MOD_Call0013(e, sizeof *e);
    }
}

} // namespace

bool GestionarPlugins(DWORD bits, bool* failed, bool on) {
    try {
        std::lock_guard<std::mutex> g(PluginLock());
        if (failed)
            *failed = false;
        if (!BindHost())
            return false;
        std::vector<PluginEntry> list = ReadList();
        // Both plug-ins can be handled in one call: 0x480 takes the firewall's first and then the
        // CPoint one.
        for (DWORD bit : {0x80u, 0x400u}) {
            if (!(bits & bit))
                continue;
            const char* name = PluginName(bit);
            PluginEntry* e = Find(list, name);
            if (on)
                SwitchOn(e, name, failed);
            else
                SwitchOff(e, name);
        }
        QMHSCL_MOD_Finalizar();
        // True says that the host was reached; whether the plug-ins came up is told through
        // failed.
        return true;
    } catch (...) {
        return false;
    }
}

bool ObtenerEstadoPlugin(DWORD which, bool* running, DWORD* state) {
    const char* name = PluginName(which);
    if (!name)
        return false;
    std::lock_guard<std::mutex> g(PluginLock());
    if (!BindHost())
        return false;
    PluginInfo info;
    const bool ok = Query(name, info);
    QMHSCL_MOD_Finalizar();
    // The outputs are written only on success, so a caller has to give them a starting value.
    if (ok && running)
        *running = info.running != 0;
    if (ok && state)
        *state = info.state;
    return ok;
}

bool EstaActivadoPlugin(DWORD bits, bool* known) {
    if (known)
        *known = false;
    const char* name = PluginName(bits);
    if (!name)
        return false;
    try {
        std::lock_guard<std::mutex> g(PluginLock());
        if (!BindHost())
            return false;
        std::vector<PluginEntry> list = ReadList();
        // The list is a copy of its own, so the host can be released before it is searched.
        QMHSCL_MOD_Finalizar();
        const PluginEntry* e = Find(list, name);
        // Becomes true only when the host lists the plug-in. On every earlier return it stays
        // false, so a false result can be told from a plug-in that is disabled.
        if (known)
            *known = e != nullptr;
        return e && e->state == kPluginEnabled;
    } catch (...) {
        return false;
    }
}

bool GestionarIconoCPoint(bool on) {
    // The Run value stands for the whole state: if it exists the icon counts as on and nothing is
    // launched, and if it is missing there is nothing to switch off.
    const bool present = RegValueExistsHKLM(kRunKey, "PanelIconMng");
    if (on && !present) {
        const std::string program = InstallFolder() + "PanelIcon.exe";
        // The quotes keep a path with spaces together when Windows runs the value at logon.
        const std::string quoted = "\"" + program + "\"";
        if (!RegWriteStringHKLM(kRunKey, "PanelIconMng", quoted.c_str()))
            return false;
        // The program runs in the users' sessions: only after its trust check.
        return LaunchProcessInUserSessions(program.c_str(), "", true);
    }
    if (!on && present) {
        // The value goes first, so that no new logon starts the program again after its processes
        // are ended.
        RegDeleteValueHKLM(kRunKey, "PanelIconMng");
        KillProcessesByName("PanelIcon.exe");
    }
    return true;
}

} // namespace guardsvc
