// Session changes, boot and the services' shutdown (see svcsystem.h).
#include "svcsystem.h"
#include "core/objects.h"
#include "svcstate.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>

namespace winlayer {
namespace {

// Atomic so that one thread can set the listener while another announces a session change; null
// means there is none.
std::atomic<void (*)(DWORD, DWORD)> g_session_listener{nullptr};

// The running services (not the built-ins) with their pids.
std::vector<std::pair<std::string, SERVICE_STATUS_PROCESS>> running_services() {
    std::vector<std::pair<std::string, SERVICE_STATUS_PROCESS>> out;
    for (const std::string& n : list_service_names()) {
        if (is_builtin_service(n))
            continue;
        SERVICE_STATUS_PROCESS st;
        // Any state but STOPPED counts, the pending ones included. The statuses are a snapshot and
        // may be out of date when a caller acts on them.
        if (service_status(n, st) && st.dwCurrentState != SERVICE_STOPPED)
            out.emplace_back(n, st);
    }
    return out;
}

// Waits until the service reads STOPPED, allowing each wait hint anew while the check point
// moves; false when it does not stop within `limit_ms`.
bool wait_stopped(const std::string& name, int64_t limit_ms) {
    int64_t end = monotonic_ms() + limit_ms;
    // A value a check point is not expected to have, so the first reading already counts as a move
    // and starts the hint period.
    DWORD last_check = 0xFFFFFFFFu;
    int64_t hint_end = monotonic_ms() + 1000;
    for (;;) {
        SERVICE_STATUS_PROCESS st;
        // A status that cannot be read ends the wait as if the service had stopped.
        if (!service_status(name, st) || st.dwCurrentState == SERVICE_STOPPED)
            return true;
        int64_t now = monotonic_ms();
        if (st.dwCheckPoint != last_check) {
            last_check = st.dwCheckPoint;
            // A hint below one second is raised to 1000 ms. If the check point moves 3000 ms into
            // the wait with a hint of 5000, the service has until 8000, unless `limit_ms` ends
            // first.
            hint_end = now + std::max<int64_t>(st.dwWaitHint, 1000);
        }
        if (now >= end || now >= hint_end)
            return false;
        Sleep(kServiceWaitSliceMs);
    }
}

} // namespace

void set_session_listener(void (*fn)(DWORD, DWORD)) {
    g_session_listener.store(fn);
}

void notify_session_change(DWORD event_type, DWORD session) {
    int64_t timeout = test_time("scm_control", kServiceControlTimeoutMs);
    for (const auto& [name, st] : running_services()) {
        // Saves a pointless request; send_service_control tests the mask again under the lock. Its
        // result is not used, so one failing service does not keep the others from being told.
        if (!(st.dwControlsAccepted & SERVICE_ACCEPT_SESSIONCHANGE))
            continue;
        SERVICE_STATUS out;
        send_service_control(name, SERVICE_CONTROL_SESSIONCHANGE, event_type, session, &out,
                             timeout);
    }
    // Loaded once, so the pointer tested is the pointer called even if another thread changes the
    // listener meanwhile.
    if (auto fn = g_session_listener.load())
        fn(event_type, session);
}

DWORD stop_service_and_wait(const std::string& name, int64_t limit_ms) {
    SERVICE_STATUS st;
    // The limit applies to each phase separately: with 10000 ms the handler may take up to 10 s to
    // answer, capped by the control time-out, and the service then gets up to 10 s more to stop.
    DWORD rc = send_service_control(
        name, SERVICE_CONTROL_STOP, 0, 0, &st,
        std::min(limit_ms, test_time("scm_control", kServiceControlTimeoutMs)));
    if (rc != ERROR_SUCCESS)
        return rc;
    return wait_stopped(name, limit_ms) ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT;
}

void shutdown_services(const std::function<void(const std::string&)>& log) {
    int64_t control = test_time("scm_control", kServiceControlTimeoutMs);
    for (const auto& [name, st] : running_services()) {
        if (st.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) {
            SERVICE_STATUS out;
            DWORD rc = send_service_control(name, SERVICE_CONTROL_SHUTDOWN, 0, 0, &out, control);
            log("shutdown " + name + " " + std::to_string(rc));
            // Only a service that took the control and really stopped is done; an error, a
            // time-out or a missed wait hint leads on to the kill below.
            if (rc == ERROR_SUCCESS && wait_stopped(name, control))
                continue;
        }
        // Whatever is left ends now.
        SERVICE_STATUS_PROCESS now;
        // The status is read anew because the snapshot is old by now. The pid must not be 0, as
        // kill(0) would signal the caller's own process group.
        if (service_status(name, now) && now.dwCurrentState != SERVICE_STOPPED &&
            now.dwProcessId != 0) {
            log("end " + name);
            kill(static_cast<pid_t>(now.dwProcessId), SIGKILL);
            int64_t end = monotonic_ms() + 5000;
            // A killed process cannot report STOPPED; service_status finds it dead through
            // refresh_record and sets the state. The wait is limited to 5 s.
            while (service_status(name, now) && now.dwCurrentState != SERVICE_STOPPED &&
                   monotonic_ms() < end)
                Sleep(kServiceWaitSliceMs);
        }
    }
}

void boot_machine(const std::function<void(const std::string&)>& log) {
    const char* key_path = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        DWORD type = 0, size = 0;
        std::string list;
        // The first query passes no buffer and only learns type and size; the second one reads the
        // data.
        if (RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, &type, nullptr, &size) ==
                ERROR_SUCCESS &&
            type == REG_MULTI_SZ && size) {
            list.resize(size);
            if (RegQueryValueExA(key, "PendingFileRenameOperations", nullptr, &type,
                                 reinterpret_cast<BYTE*>(list.data()), &size) != ERROR_SUCCESS)
                size = 0;
            list.resize(size);
        }
        // Pairs of strings: source, then target ("" deletes, "!" first replaces).
        std::vector<std::string> items;
        size_t pos = 0;
        // Splits at each zero byte and keeps empty strings, since an empty target means delete.
        // "a", "", "b", "c" and the closing empty string give five items.
        while (pos < list.size()) {
            size_t end = list.find('\0', pos);
            if (end == std::string::npos)
                end = list.size();
            items.push_back(list.substr(pos, end - pos));
            pos = end + 1;
        }
        // Removes the list's terminator but not an empty target. Five items ending in "" become
        // four, two full pairs; "a", "" has an even count and stays a delete.
        while (!items.empty() && items.back().empty() && items.size() % 2 == 1)
            items.pop_back();
        auto strip = [](std::string s) {
            if (s.rfind("\\??\\", 0) == 0)
                s = s.substr(4);
            return s;
        };
        for (size_t i = 0; i + 1 < items.size(); i += 2) {
            std::string from = strip(items[i]);
            std::string to = items[i + 1];
            if (from.empty())
                continue;
            BOOL ok;
            if (to.empty()) {
                // The entry may name a file or a directory, so the second call is tried when the
                // first fails.
                ok = DeleteFileA(from.c_str()) || RemoveDirectoryA(from.c_str());
                log("delete " + from + (ok ? "" : " failed " + std::to_string(GetLastError())));
            } else {
                bool replace = to[0] == '!';
                to = strip(replace ? to.substr(1) : to);
                ok = MoveFileExA(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0);
                log("rename " + from + " -> " + to +
                    (ok ? "" : " failed " + std::to_string(GetLastError())));
            }
        }
        // Removed whatever the outcome of the single operations, so a failed one is logged but not
        // tried again at the next boot.
        RegDeleteValueA(key, "PendingFileRenameOperations");
        RegCloseKey(key);
    }
    // Services start after the renames, so they find replaced files already in place.
    for (const std::string& n : list_service_names()) {
        ServiceConfig c;
        if (is_builtin_service(n) || !read_service_config(n, c) || c.start != SERVICE_AUTO_START ||
            (c.type & SERVICE_DRIVER))
            continue;
        SERVICE_STATUS_PROCESS st;
        // An earlier service in the list may have started this one as its dependency.
        if (service_status(n, st) && st.dwCurrentState != SERVICE_STOPPED)
            continue;
        DWORD rc = start_service_by_name(n, {});
        log("start " + n + " " + std::to_string(rc));
    }
}

} // namespace winlayer
