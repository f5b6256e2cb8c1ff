// Window stations and desktops: WinSta0 and its Default desktop per session, with descriptors
// kept in the machine root (<root>/security/winsta/<session>-<object>).
#include "winsta.h"

#include "access.h"
#include "core/root.h"
#include "secutil.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace winlayer {
namespace {

// Gives a process one handle to its session's WinSta0 and one to the Default desktop, and opens
// further handles by name after an access check. A handle's object carries just the session, the
// kind and the granted rights. The descriptor lives in a file chosen by session and kind, so
// processes with the same machine root and session share it. Opening reads that file, or a
// built-in SDDL default, and records the rights it granted in the new object. Closing wants a
// handle of the matching kind and refuses the two that the process itself holds.
constexpr AccessMapping kWinStaMapping{0x00020303, 0x0002001C, 0x00020060, 0x000F037F};
constexpr AccessMapping kDesktopMapping{0x00020041, 0x000200BE, 0x00020100, 0x000F01FF};

// A new session's objects: LocalSystem and Administrators get everything, interactive users
// use them without changing their descriptors.
constexpr const char* kWinStaDefault =
    "O:SYG:SYD:(A;;0xF037F;;;SY)(A;;0xF037F;;;BA)(A;;0x2037F;;;IU)";
constexpr const char* kDesktopDefault =
    "O:SYG:SYD:(A;;0xF01FF;;;SY)(A;;0xF01FF;;;BA)(A;;0x201FF;;;IU)";

// Falls back to session 0 when the lookup fails, so callers need no error path.
DWORD current_session() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
        session = 0;
    return session;
}

// Session 1 gives ".../1-default" for the desktop and ".../1-winsta0" for the station.
std::string store_path(DWORD session, bool desktop) {
    return machine_root() + "/security/winsta/" + std::to_string(session) +
           (desktop ? "-default" : "-winsta0");
}

Bytes default_security(bool desktop) {
    auto sd = sddl_parse(desktop ? kDesktopDefault : kWinStaDefault);
    return sd ? *sd : Bytes();
}

// The handles GetProcessWindowStation and GetThreadDesktop give, per process and root.
struct ProcessObjects {
    std::mutex mu;
    std::string root;
    DWORD session = 0;
    HANDLE station = nullptr, desktop = nullptr;
};
ProcessObjects& process_objects() {
    static ProcessObjects* p = new ProcessObjects; // lives for the process
    return *p;
}

HANDLE process_object(bool desktop) {
    ProcessObjects& p = process_objects();
    std::lock_guard<std::mutex> lock(p.mu);
    std::string root = machine_root();
    DWORD session = current_session();
    // Both handles go together, because each was made for the old session. The root matters too,
    // since it decides which descriptor files apply.
    if (p.root != root || p.session != session) { // a new machine root (tests) or session
        p.station = p.desktop = nullptr;
        p.root = root;
        p.session = session;
    }
    // A reference, so that the handle made below lands in the cached slot.
    HANDLE& h = desktop ? p.desktop : p.station;
    // The cached value is looked up again because it may no longer name a user object; a fresh one
    // then replaces it. These handles carry full rights without consulting the descriptor.
    if (!h || !user_object_from_handle(h))
        h = handle_insert(std::make_shared<UserObject>(
            session, desktop, desktop ? kDesktopMapping.all : kWinStaMapping.all));
    return h;
}

bool is_process_object(HANDLE h) {
    ProcessObjects& p = process_objects();
    std::lock_guard<std::mutex> lock(p.mu);
    // The null test keeps a null handle from matching a slot that has not been filled yet.
    return h && (h == p.station || h == p.desktop);
}

HANDLE open_object(LPCSTR name, const char* expected, bool desktop, ACCESS_MASK desired) {
    // Names compare without regard to case, and a null name fails like an unknown one.
    if (!name || _stricmp(name, expected) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    DWORD session = current_session();
    // Exists just to carry session and kind into the descriptor lookup, hence no rights.
    UserObject probe(session, desktop, 0);
    Bytes sd = user_object_security(probe);
    const AccessMapping& map = desktop ? kDesktopMapping : kWinStaMapping;
    if (!check_access(sd.data(), sd.size(), desired, map))
        return nullptr; // 5
    // For a request of exactly MAXIMUM_ALLOWED the rights are worked out from the descriptor;
    // otherwise the request has passed the check and is granted as it stands.
    ACCESS_MASK granted =
        desired == MAXIMUM_ALLOWED ? granted_access(sd.data(), sd.size(), map) : desired;
    GENERIC_MAPPING generic{map.read, map.write, map.execute, map.all};
    // Turns generic bits into specific ones, so GENERIC_READ is recorded as map.read and later
    // tests need to know specific rights alone.
    MapGenericMask(&granted, &generic);
    return handle_insert(std::make_shared<UserObject>(session, desktop, granted));
}

BOOL close_object(HANDLE h, bool desktop) {
    auto object = user_object_from_handle(h);
    // A desktop handle given to CloseWindowStation fails here like an invalid one, and the
    // reverse.
    if (!object || object->desktop() != desktop) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Other callers in the process may still be using this cached handle, so it stays open.
    if (is_process_object(h)) {
        SetLastError(ERROR_BUSY);
        return FALSE;
    }
    handle_remove(h);
    return TRUE;
}

} // namespace

std::shared_ptr<UserObject> user_object_from_handle(HANDLE h) {
    // The lookup may change the last error, so it is put back; a caller can probe a handle of
    // unknown kind without disturbing it.
    DWORD saved = GetLastError();
    auto object = std::dynamic_pointer_cast<UserObject>(handle_lookup(h));
    SetLastError(saved);
    return object;
}

std::vector<uint8_t> user_object_security(const UserObject& object) {
    std::ifstream f(store_path(object.session(), object.desktop()), std::ios::binary);
    if (f) {
        std::stringstream ss;
        ss << f.rdbuf();
        std::string s = ss.str();
        SdParts parts;
        // An empty or unparsable file counts as none stored, and the default applies.
        if (!s.empty() && sd_read_stored(s.data(), s.size(), parts))
            return Bytes(s.begin(), s.end());
    }
    return default_security(object.desktop());
}

bool store_user_object_security(const UserObject& object, const std::vector<uint8_t>& sd) {
    std::string dir = machine_root() + "/security";
    // Parent before child. The results are ignored because the directories usually exist already;
    // a real failure shows when the file is opened.
    mkdir(dir.c_str(), 0777);
    dir += "/winsta";
    mkdir(dir.c_str(), 0777);
    std::string path = store_path(object.session(), object.desktop());
    // The process id keeps two processes from writing into the same temporary file.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    bool ok = fd >= 0;
    if (ok) {
        // A short write counts as failure. The fsync comes before the rename so that the final
        // name does not point at data that has yet to reach the disk.
        ok = write(fd, sd.data(), sd.size()) == static_cast<ssize_t>(sd.size()) && fsync(fd) == 0;
        close(fd);
    }
    // Readers see either the old descriptor or the new one in full, because rename replaces the
    // name in one step.
    ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        SetLastError(ERROR_ACCESS_DENIED);
    }
    return ok;
}

} // namespace winlayer

using namespace winlayer;

WL_API HWINSTA WINAPI GetProcessWindowStation(void) {
    return guarded<HWINSTA>(nullptr, [] { return process_object(false); });
}

WL_API HWINSTA WINAPI OpenWindowStationA(LPCSTR name, BOOL, ACCESS_MASK desired) {
    return guarded<HWINSTA>(nullptr, [&] { return open_object(name, "WinSta0", false, desired); });
}

WL_API BOOL WINAPI CloseWindowStation(HWINSTA station) {
    return guarded<BOOL>(FALSE, [&] { return close_object(station, false); });
}

WL_API HDESK WINAPI GetThreadDesktop(DWORD threadId) {
    // The return type is spelled out because the two returns, nullptr and a handle, would not
    // deduce to one type.
    return guarded<HDESK>(nullptr, [&]() -> HDESK {
        // Zero is refused; other ids get the process's one desktop handle, whichever thread they
        // name.
        if (threadId == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return process_object(true);
    });
}

WL_API HDESK WINAPI OpenDesktopA(LPCSTR name, DWORD, BOOL, ACCESS_MASK desired) {
    return guarded<HDESK>(nullptr, [&] { return open_object(name, "Default", true, desired); });
}

WL_API BOOL WINAPI CloseDesktop(HDESK desktop) {
    return guarded<BOOL>(FALSE, [&] { return close_object(desktop, true); });
}
