// Session notifications of windows, shutdown levels, ExitWindowsEx and the session-end round
// (see windows.h and wintable.h).
#include "core/guard.h"
#include "advapi/identity.h"
#include "core/objects.h"
#include "advapi/svcsystem.h"
#include "advapi/token.h"
#include "wintable.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace winlayer {
namespace {

// Holds the process's shutdown level, posts session changes to windows that subscribed, runs the
// message round that ends a session, and records ExitWindowsEx requests in the registry.
// Subscriptions and levels are kept in the shared window records, so the code that edits them
// holds the AreaLock, while the code that sends messages works on copies from list_windows after
// that lock is released. The level is kept twice: g_level answers for this process, and the copy
// in each record lets end_session_windows order the windows of different processes.
std::atomic<uint32_t> g_level{0x280};

// WM_WTSSESSION_CHANGE to the windows that asked for it.
void session_to_windows(DWORD event_type, DWORD session) {
    // A window registered for all sessions matches whatever the session number; the other kind
    // matches only its own session. The loop posts from copies, so a window may be gone by the
    // time its message is posted.
    for (const WindowRecord& r : list_windows([&](const WindowRecord& w) {
             return (w.flags & kWinNotifyAllSessions) ||
                    ((w.flags & kWinNotifyThisSession) && w.session == session);
         }))
        PostMessageA(to_hwnd(r.hwnd), WM_WTSSESSION_CHANGE, event_type, session);
}

// The constructor of this namespace-scope object registers the listener, so no explicit setup call
// is needed.
struct InstallListener {
    InstallListener() { set_session_listener(session_to_windows); }
} g_install_listener;

bool set_notify(HWND hwnd, uint32_t bits) {
    auto area = windows_area();
    if (!area)
        return false;
    AreaLock lock(*area);
    WindowRecord* r = find_window(lock, window_table(*area), hwnd_value(hwnd));
    if (!r) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (r->pid != current_pid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // Both bits are cleared first, so a window holds at most one of them: registering again
    // replaces the earlier choice, and bits of 0 unregisters. Flags 0x0A (visible, this session)
    // with bits 0x10 become 0x12.
    r->flags = (r->flags & ~(kWinNotifyThisSession | kWinNotifyAllSessions)) | bits;
    return true;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

} // namespace

uint32_t process_shutdown_level() {
    return g_level.load();
}

void end_session_windows(const std::function<void(const std::string&)>& log) {
    std::vector<WindowRecord> wins = list_windows(
        [](const WindowRecord& w) { return w.parent == 0 && !(w.flags & kWinMessageOnly); });
    // list_windows returns higher handles first, and the stable sort keeps that order among equal
    // levels. Levels 0x280, 0x300, 0x280 come out as 0x300 first, then the two 0x280 windows in
    // their former order.
    std::stable_sort(wins.begin(), wins.end(), [](const WindowRecord& a, const WindowRecord& b) {
        return a.shutdown_level > b.shutdown_level;
    });
    const UINT bound = static_cast<UINT>(test_time("end_session", 5000));
    // Every window gets the query before the first one gets WM_ENDSESSION. The answers go only to
    // the log and do not change the second pass.
    for (UINT msg : {WM_QUERYENDSESSION, WM_ENDSESSION}) {
        for (const WindowRecord& r : wins) {
            DWORD_PTR answer = 0;
            LRESULT ok = SendMessageTimeoutA(to_hwnd(r.hwnd), msg, msg == WM_ENDSESSION ? TRUE : 0,
                                             0, SMTO_ABORTIFHUNG, bound, &answer);
            log(std::string(msg == WM_QUERYENDSESSION ? "query " : "end ") + hex(r.hwnd) + " " +
                r.cls + " " +
                (ok ? std::to_string(answer) : "error " + std::to_string(GetLastError())));
        }
    }
}

} // namespace winlayer

using namespace winlayer;

WL_API BOOL WINAPI WTSRegisterSessionNotification(HWND hwnd, DWORD flags) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (flags != NOTIFY_FOR_THIS_SESSION && flags != NOTIFY_FOR_ALL_SESSIONS) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return set_notify(hwnd, flags == NOTIFY_FOR_ALL_SESSIONS ? kWinNotifyAllSessions
                                                                 : kWinNotifyThisSession)
                   ? TRUE
                   : FALSE;
    });
}

WL_API BOOL WINAPI WTSUnRegisterSessionNotification(HWND hwnd) {
    return guarded<BOOL>(FALSE, [&] { return set_notify(hwnd, 0) ? TRUE : FALSE; });
}

WL_API BOOL WINAPI SetProcessShutdownParameters(DWORD level, DWORD) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (level > 0x4FF) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        g_level.store(level);
        auto area = windows_area();
        if (!area)
            return FALSE;
        AreaLock lock(*area);
        // The start time is compared as well as the pid, because a pid can be reused and a
        // leftover record may belong to an earlier process.
        for (WindowRecord& r : window_table(*area).recs)
            if (r.used && r.pid == current_pid() && r.start == self_start_time())
                r.shutdown_level = level;
        return TRUE;
    });
}

WL_API BOOL WINAPI GetProcessShutdownParameters(LPDWORD level, LPDWORD flags) {
    if (!level || !flags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *level = g_level.load();
    *flags = 0;
    return TRUE;
}

WL_API BOOL WINAPI ExitWindowsEx(UINT flags, DWORD reason) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        constexpr DWORD kSeShutdown = 19;
        TokenData t = effective_token()->snapshot();
        bool enabled = false;
        for (const TokenPrivilegeEntry& p : t.privileges)
            enabled = enabled || (p.luid == kSeShutdown && (p.attributes & SE_PRIVILEGE_ENABLED));
        // EWX_LOGOFF is 0, so a caller without the privilege passes only when the low four bits
        // are clear: EWX_REBOOT (2) is refused, while EWX_FORCEIFHUNG (0x10) alone masks to 0.
        if (!enabled && (flags & 0xF) != EWX_LOGOFF) {
            SetLastError(ERROR_PRIVILEGE_NOT_HELD);
            return FALSE;
        }
        HKEY k;
        // The request is only recorded here, and a later call overwrites the same three values.
        // Registry functions return their error code, so it has to be copied into the last error.
        LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\WinLayer\\Shutdown", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &k, nullptr);
        if (rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return FALSE;
        }
        DWORD f = flags, pid = static_cast<DWORD>(current_pid());
        RegSetValueExA(k, "Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&f), sizeof f);
        RegSetValueExA(k, "Reason", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&reason),
                       sizeof reason);
        RegSetValueExA(k, "Process", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid);
        RegCloseKey(k);
        return TRUE;
    });
}
