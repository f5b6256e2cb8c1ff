// The control manager's client side: handles of the manager and of services, the database
// calls and the controls (see services.h).
#include "core/guard.h"
#include "svcstate.h"
#include "accounts.h"

#include <cstring>
#include <map>
#include <mutex>

namespace winlayer {
namespace {

// What a handle stands for. Service handles carry just the key's name, so calls that need the
// configuration or the status look it up afresh; `granted` is fixed when the handle is opened, and
// later calls test it instead of asking who the caller is again.
struct ScObject {
    bool manager = false;
    std::string name; // services: the key's name
    DWORD granted = 0;
};

// Guards sc_table and sc_next. Allocated with new and not deleted, so no destructor takes it away
// at exit while another static's teardown may still close a handle; sc_table is built the same
// way.
std::mutex& sc_lock() {
    static auto* m = new std::mutex;
    return *m;
}
// Maps handle values to their objects. Hold sc_lock for every access, and do not keep a reference
// or iterator after releasing it, since a close on another thread can erase the entry.
std::map<uintptr_t, ScObject>& sc_table() {
    static auto* t = new std::map<uintptr_t, ScObject>;
    return *t;
}
// Last handle value given out. The first handle is 0x5C0004, the next 0x5C0008; sc_insert advances
// it under sc_lock.
uintptr_t& sc_next() {
    static uintptr_t next = 0x5C0000;
    return next;
}

// Stores the object under a fresh value. Values count upwards and are not returned to a pool on
// close, so a stale handle fails its lookup instead of reaching a newer object.
SC_HANDLE sc_insert(ScObject o) {
    std::lock_guard<std::mutex> g(sc_lock());
    uintptr_t v = (sc_next() += 4);
    sc_table()[v] = std::move(o);
    return reinterpret_cast<SC_HANDLE>(v);
}

// Copies the object out under the lock, so the caller can work on its copy without holding sc_lock
// even if another thread closes the handle meanwhile. A handle of the wrong kind, such as a
// service handle passed as the manager, is refused just like an unknown one.
bool sc_get(SC_HANDLE h, bool manager, ScObject& out) {
    std::lock_guard<std::mutex> g(sc_lock());
    auto it = sc_table().find(reinterpret_cast<uintptr_t>(h));
    if (it == sc_table().end() || it->second.manager != manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    out = it->second;
    return true;
}

// The generic rights are the top four bits of an access mask. grant() strips them and puts the
// specific rights of the manager or service in their place, so they do not end up in a handle's
// `granted`.
constexpr DWORD kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u,
                kGenericExecute = 0x20000000u, kGenericAll = 0x10000000u;

// Access a caller gets: administrators and LocalSystem everything, other users the reading
// rights. 0 with 5 when the request asks for more.
bool grant(DWORD desired, bool manager, DWORD& granted) {
    const DWORD all = manager ? SC_MANAGER_ALL_ACCESS : SERVICE_ALL_ACCESS;
    // The ceiling for ordinary users. It holds no right that creates, reconfigures, starts, stops
    // or deletes a service.
    const DWORD user =
        manager ? (SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                   SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL)
                : (SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                   SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL);
    const DWORD read =
        manager ? (SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL)
                : (SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                   SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL);
    const DWORD write =
        manager ? (SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL)
                : (SERVICE_CHANGE_CONFIG | READ_CONTROL);
    const DWORD exec = manager ? (SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL)
                               : (SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                  SERVICE_USER_DEFINED_CONTROL | READ_CONTROL);
    const DWORD mine = caller_may_change_services() ? all : user;
    // MAXIMUM_ALLOWED overrides the rest of the request: other bits set with it are not checked,
    // and the caller gets its whole ceiling.
    if (desired & MAXIMUM_ALLOWED) {
        granted = mine;
        return true;
    }
    // Expand the request. For a manager, GENERIC_READ becomes 0x4 | 0x10 | 0x20000 = 0x20014, and
    // the connect right added below makes it 0x20015, which is exactly what an ordinary user may
    // have.
    DWORD want = desired & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
    if (desired & kGenericRead)
        want |= read;
    if (desired & kGenericWrite)
        want |= write;
    if (desired & kGenericExecute)
        want |= exec;
    if (desired & kGenericAll)
        want |= all;
    // Connecting is implied by opening the manager, so even a request of 0 yields a handle with
    // SC_MANAGER_CONNECT.
    if (manager)
        want |= SC_MANAGER_CONNECT;
    // All or nothing: a single right outside the ceiling refuses the request, and `granted` stays
    // untouched. An ordinary user asking for GENERIC_EXECUTE on a service fails here because it
    // includes SERVICE_START.
    if (want & ~mine) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    granted = want;
    return true;
}

// A null or empty name means this machine. Otherwise one leading "\\" is dropped before comparing,
// so "\\localhost", "localhost" and "." are all accepted.
bool local_machine(LPCSTR machine) {
    if (!machine || !*machine)
        return true;
    std::string m = machine;
    if (m.rfind("\\\\", 0) == 0)
        m = m.substr(2);
    return m == "." || iequals(m, computer_name()) || iequals(m, "localhost");
}

// Splits a list of NUL-terminated strings that ends with an empty one: "A\0B\0\0" gives {"A",
// "B"}. Null and "" both give an empty list. The caller must supply the final extra NUL, because
// the walk stops at nothing else.
std::vector<std::string> parse_multi(LPCSTR list) {
    std::vector<std::string> out;
    if (!list)
        return out;
    for (const char* p = list; *p; p += std::strlen(p) + 1)
        out.emplace_back(p);
    return out;
}

// Tells whether DeleteService has marked the service. A missing area or record counts as not
// marked. It takes the area lock itself, so do not call it while holding an AreaLock.
bool marked(const std::string& name) {
    auto area = services_area();
    if (!area)
        return false;
    AreaLock lock(*area);
    ServiceRecord* r = find_record(lock, *area, name, false);
    return r && r->marked;
}

// Compares for equality rather than testing bits, so combined types such as 0x30 are refused. The
// interactive bit passes with the two Win32 types (0x110) but not with a driver (0x101).
bool valid_type(DWORD type) {
    DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
    if (base == SERVICE_KERNEL_DRIVER || base == SERVICE_FILE_SYSTEM_DRIVER)
        return (type & SERVICE_INTERACTIVE_PROCESS) == 0;
    return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

// Boot (0) and system (1) start are for drivers alone; automatic (2), manual (3) and disabled (4)
// suit any type.
bool valid_start(DWORD type, DWORD start) {
    if (start > SERVICE_DISABLED)
        return false;
    bool driver = (type & SERVICE_DRIVER) != 0;
    return driver || start >= SERVICE_AUTO_START;
}

} // namespace
} // namespace winlayer

using namespace winlayer;

WL_API SC_HANDLE WINAPI OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) {
    return guarded<SC_HANDLE>(nullptr, [&]() -> SC_HANDLE {
        if (!local_machine(machine)) {
            SetLastError(RPC_S_SERVER_UNAVAILABLE);
            return nullptr;
        }
        // There is one database, so a null or empty name selects it and any other name is an
        // error.
        if (database && *database && !iequals(database, "ServicesActive")) {
            SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
            return nullptr;
        }
        ScObject o;
        o.manager = true;
        // grant() has already set the last error when it refuses.
        if (!grant(access, true, o.granted))
            return nullptr;
        return sc_insert(o);
    });
}

WL_API SC_HANDLE WINAPI CreateServiceA(SC_HANDLE scm, LPCSTR name, LPCSTR display, DWORD access,
                                       DWORD type, DWORD start, DWORD errorControl, LPCSTR path,
                                       LPCSTR group, LPDWORD tagId, LPCSTR dependencies,
                                       LPCSTR account, LPCSTR) {
    return guarded<SC_HANDLE>(nullptr, [&]() -> SC_HANDLE {
        ScObject m;
        if (!sc_get(scm, true, m))
            return nullptr;
        if (!(m.granted & SC_MANAGER_CREATE_SERVICE)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        if (!name || !valid_service_name(name)) {
            SetLastError(ERROR_INVALID_NAME);
            return nullptr;
        }
        // A driver may leave out its image path, a Win32 service may not. Load order tags are not
        // given out, so a request for one (non-null tagId) is refused instead of leaving the
        // caller's variable unset.
        if (!valid_type(type) || !valid_start(type, start) || errorControl > 3 ||
            (!(type & SERVICE_DRIVER) && (!path || !*path)) || tagId) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        ScObject s;
        // Settle the access to the new handle before anything is stored, so a refused request
        // leaves no service behind.
        if (!grant(access, false, s.granted))
            return nullptr;
        // Tested before existence, so a name whose deletion is pending reports
        // ERROR_SERVICE_MARKED_FOR_DELETE and not ERROR_SERVICE_EXISTS.
        if (marked(name)) {
            SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
            return nullptr;
        }
        ServiceConfig existing;
        // Just an existence test: a configuration that can be read means the name is taken, and
        // its contents are dropped.
        if (read_service_config(name, existing)) {
            SetLastError(ERROR_SERVICE_EXISTS);
            return nullptr;
        }
        ServiceConfig c;
        c.name = name;
        // The interactive bit is not honoured: a service never shares a user's desktop.
        c.type = type & ~SERVICE_INTERACTIVE_PROCESS;
        c.start = start;
        c.error_control = errorControl;
        c.image_path = path ? path : "";
        c.group = group ? group : "";
        c.depends = parse_multi(dependencies);
        c.object_name = account && *account ? account : "LocalSystem";
        c.display_name = display && *display ? display : name;
        // Both the display name and the key name must be free as display names; any non-empty
        // answer counts as a clash. Without a display name the key name takes its place, and the
        // two lookups then ask for the same text.
        if (!service_with_display_name(c.display_name, "").empty() ||
            !service_with_display_name(c.name, "").empty()) {
            SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
            return nullptr;
        }
        if (dependency_cycle(c.name, c.depends)) {
            SetLastError(ERROR_CIRCULAR_DEPENDENCY);
            return nullptr;
        }
        // The write comes after every check, so each refusal above leaves the database as it was.
        LONG rc = write_service_config(c);
        if (rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return nullptr;
        }
        s.name = c.name;
        // Each service handle holds its service once; CloseServiceHandle gives the hold back with
        // -1. Every path that inserts a service handle must take this hold, or the count goes out
        // of step.
        hold_service(s.name, 1);
        return sc_insert(s);
    });
}

WL_API SC_HANDLE WINAPI OpenServiceA(SC_HANDLE scm, LPCSTR name, DWORD access) {
    return guarded<SC_HANDLE>(nullptr, [&]() -> SC_HANDLE {
        // No particular right is tested here, because grant() puts SC_MANAGER_CONNECT into every
        // manager handle it allows.
        ScObject m;
        if (!sc_get(scm, true, m))
            return nullptr;
        if (!name) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return nullptr;
        }
        if (std::strlen(name) > kMaxServiceNameChars) {
            SetLastError(ERROR_INVALID_NAME);
            return nullptr;
        }
        ServiceConfig c;
        if (!read_service_config(name, c))
            return nullptr;
        ScObject s;
        if (!grant(access, false, s.granted))
            return nullptr;
        // Uses the name from the configuration, not the caller's string, so the hold and later
        // calls through this handle go by the name the configuration carries.
        s.name = c.name;
        hold_service(s.name, 1);
        return sc_insert(s);
    });
}

WL_API BOOL WINAPI CloseServiceHandle(SC_HANDLE h) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        ScObject o;
        {
            // Finding and erasing under one lock means that of two threads closing the same handle
            // just one succeeds, so the hold is released once. The scope ends before hold_service,
            // which therefore runs without sc_lock.
            std::lock_guard<std::mutex> g(sc_lock());
            auto it = sc_table().find(reinterpret_cast<uintptr_t>(h));
            if (it == sc_table().end())
                return fail(ERROR_INVALID_HANDLE);
            o = it->second;
            sc_table().erase(it);
        }
        // Manager handles took no hold when they were opened.
        if (!o.manager)
            hold_service(o.name, -1);
        return TRUE;
    });
}

// Reads the stored configuration, lays the given values over it, checks the result and writes it
// back whole. SERVICE_NO_CHANGE and null strings leave a value as it is.
WL_API BOOL WINAPI ChangeServiceConfigA(SC_HANDLE h, DWORD type, DWORD start, DWORD errorControl,
                                        LPCSTR path, LPCSTR group, LPDWORD tagId,
                                        LPCSTR dependencies, LPCSTR account, LPCSTR,
                                        LPCSTR display) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        ScObject s;
        if (!sc_get(h, false, s))
            return FALSE;
        if (!(s.granted & SERVICE_CHANGE_CONFIG))
            return fail(ERROR_ACCESS_DENIED);
        if (marked(s.name))
            return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
        ServiceConfig c;
        if (!read_service_config(s.name, c))
            return FALSE;
        if (type != SERVICE_NO_CHANGE)
            c.type = type;
        if (start != SERVICE_NO_CHANGE)
            c.start = start;
        if (errorControl != SERVICE_NO_CHANGE)
            c.error_control = errorControl;
        // Checks the merged values and not just the arguments: turning a boot-start driver into an
        // own-process service without a new start type gives type 0x10 with start 0, which is
        // refused.
        if (!valid_type(c.type) || !valid_start(c.type, c.start) || c.error_control > 3 || tagId)
            return fail(ERROR_INVALID_PARAMETER);
        // Cleared after the check, so that valid_type still sees the bit and can refuse an
        // interactive driver.
        c.type &= ~SERVICE_INTERACTIVE_PROCESS;
        if (path)
            c.image_path = path;
        if (group)
            c.group = group;
        // An empty account keeps the old one, unlike an empty path or group, which is stored as
        // empty.
        if (account && *account)
            c.object_name = account;
        // An empty string is not the same as null here: it parses to an empty list and so removes
        // all dependencies.
        if (dependencies)
            c.depends = parse_multi(dependencies);
        if (display) {
            if (!service_with_display_name(display, s.name).empty())
                return fail(ERROR_DUPLICATE_SERVICE_NAME);
            // An empty display name falls back to the key name, as in CreateServiceA.
            c.display_name = *display ? display : s.name;
        }
        // The graph can gain a cycle through this call only when the list was replaced, so the
        // check is skipped otherwise.
        if (dependencies && dependency_cycle(c.name, c.depends))
            return fail(ERROR_CIRCULAR_DEPENDENCY);
        LONG rc = write_service_config(c);
        return rc == ERROR_SUCCESS ? TRUE : fail(static_cast<DWORD>(rc));
    });
}

WL_API BOOL WINAPI QueryServiceConfigA(SC_HANDLE h, LPQUERY_SERVICE_CONFIGA config, DWORD bytes,
                                       LPDWORD needed) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        ScObject s;
        if (!sc_get(h, false, s))
            return FALSE;
        if (!(s.granted & SERVICE_QUERY_CONFIG))
            return fail(ERROR_ACCESS_DENIED);
        if (!needed)
            return fail(ERROR_INVALID_ADDRESS);
        ServiceConfig c;
        if (!read_service_config(s.name, c))
            return FALSE;
        // Builds the list form that parse_multi reads: "A" and "B" become the five bytes A, NUL,
        // B, NUL, NUL. With no dependencies it is a single NUL.
        std::string deps;
        for (const std::string& d : c.depends)
            deps += d + '\0';
        deps += '\0';
        const std::string texts[] = {c.image_path, c.group, c.object_name, c.display_name};
        // The size of the structure plus all strings behind it. It must equal what the put() calls
        // below copy, so a new string has to be added in both places.
        size_t total = sizeof(QUERY_SERVICE_CONFIGA) + deps.size();
        for (const std::string& t : texts)
            total += t.size() + 1;
        *needed = static_cast<DWORD>(total);
        // The size is reported before this test, so a caller can pass a null buffer first,
        // allocate `needed` bytes and call again.
        if (!config || bytes < total)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        // The strings follow the structure in the caller's own buffer and the pointers lead into
        // it; copying the structure elsewhere leaves them pointing at the old buffer.
        char* p = reinterpret_cast<char*>(config + 1);
        // Copies n bytes, moves on and returns where the copy starts. Plain strings pass size() +
        // 1 to take their NUL along; `deps` already contains its terminators and passes size().
        auto put = [&](const std::string& t, size_t n) {
            char* at = p;
            std::memcpy(p, t.data(), n);
            p += n;
            return at;
        };
        config->dwServiceType = c.type;
        config->dwStartType = c.start;
        config->dwErrorControl = c.error_control;
        config->dwTagId = 0;
        config->lpBinaryPathName = put(texts[0], texts[0].size() + 1);
        config->lpLoadOrderGroup = put(texts[1], texts[1].size() + 1);
        config->lpDependencies = put(deps, deps.size());
        config->lpServiceStartName = put(texts[2], texts[2].size() + 1);
        config->lpDisplayName = put(texts[3], texts[3].size() + 1);
        return TRUE;
    });
}

WL_API BOOL WINAPI QueryServiceStatusEx(SC_HANDLE h, int level, LPBYTE buffer, DWORD bytes,
                                        LPDWORD needed) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        ScObject s;
        if (!sc_get(h, false, s))
            return FALSE;
        if (level != SC_STATUS_PROCESS_INFO)
            return fail(ERROR_INVALID_LEVEL);
        if (!(s.granted & SERVICE_QUERY_STATUS))
            return fail(ERROR_ACCESS_DENIED);
        if (!needed)
            return fail(ERROR_INVALID_ADDRESS);
        *needed = sizeof(SERVICE_STATUS_PROCESS);
        if (!buffer || bytes < sizeof(SERVICE_STATUS_PROCESS))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        // Filled as a local and then copied, since the caller's byte buffer need not be aligned
        // for the structure and stays untouched if the lookup fails.
        SERVICE_STATUS_PROCESS st;
        if (!service_status(s.name, st))
            return FALSE;
        std::memcpy(buffer, &st, sizeof st);
        return TRUE;
    });
}

WL_API BOOL WINAPI QueryServiceStatus(SC_HANDLE h, LPSERVICE_STATUS status) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!status)
            return fail(ERROR_INVALID_ADDRESS);
        SERVICE_STATUS_PROCESS st;
        DWORD needed = 0;
        // Handle and access checks are left to QueryServiceStatusEx, whose error passes through
        // unchanged.
        if (!QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st),
                                  sizeof st, &needed))
            return FALSE;
        // SERVICE_STATUS is the leading seven DWORDs of SERVICE_STATUS_PROCESS, so copying its 28
        // bytes drops just the process id and the flags.
        std::memcpy(status, &st, sizeof *status);
        return TRUE;
    });
}

WL_API BOOL WINAPI StartServiceA(SC_HANDLE h, DWORD argc, LPCSTR* argv) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        ScObject s;
        if (!sc_get(h, false, s))
            return FALSE;
        if (!(s.granted & SERVICE_START))
            return fail(ERROR_ACCESS_DENIED);
        if (argc && !argv)
            return fail(ERROR_INVALID_PARAMETER);
        std::vector<std::string> args;
        // A null entry becomes an empty string so that later arguments keep their positions.
        for (DWORD i = 0; i < argc; ++i)
            args.emplace_back(argv[i] ? argv[i] : "");
        DWORD rc = start_service_by_name(s.name, args);
        return rc == ERROR_SUCCESS ? TRUE : fail(rc);
    });
}

WL_API BOOL WINAPI ControlService(SC_HANDLE h, DWORD control, LPSERVICE_STATUS status) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        ScObject s;
        if (!sc_get(h, false, s))
            return FALSE;
        if (!status)
            return fail(ERROR_INVALID_ADDRESS);
        // Each control needs one right on the handle. Codes 6 to 10 (parameter change and the net
        // bind group) share the pause right, and a code such as 200 falls in the user-defined
        // range 128 to 255.
        DWORD need = 0;
        if (control == SERVICE_CONTROL_STOP)
            need = SERVICE_STOP;
        else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE ||
                 (control >= SERVICE_CONTROL_PARAMCHANGE &&
                  control <= SERVICE_CONTROL_NETBINDDISABLE))
            need = SERVICE_PAUSE_CONTINUE;
        else if (control == SERVICE_CONTROL_INTERROGATE)
            need = SERVICE_INTERROGATE;
        else if (control >= 128 && control <= 255)
            need = SERVICE_USER_DEFINED_CONTROL;
        else
            return fail(ERROR_INVALID_PARAMETER); // shutdown and session change included
        if (!(s.granted & need))
            return fail(ERROR_ACCESS_DENIED);
        DWORD rc = send_service_control(s.name, control, 0, 0, status,
                                        test_time("scm_control", kServiceControlTimeoutMs));
        return rc == ERROR_SUCCESS ? TRUE : fail(rc);
    });
}

WL_API BOOL WINAPI DeleteService(SC_HANDLE h) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        ScObject s;
        if (!sc_get(h, false, s))
            return FALSE;
        if (!(s.granted & DELETE))
            return fail(ERROR_ACCESS_DENIED);
        // Built-in services cannot be deleted, even through a handle that has the DELETE right.
        if (is_builtin_service(s.name))
            return fail(ERROR_ACCESS_DENIED);
        auto area = services_area();
        if (!area)
            return FALSE;
        // Held from the lookup to refresh_record, so that of two concurrent deletions one sets the
        // mark and the other finds it set.
        AreaLock lock(*area);
        ServiceRecord* r = find_record(lock, *area, s.name, true);
        if (!r)
            return FALSE;
        if (r->marked)
            return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
        // Deleting only marks the record; the configuration is not removed in this call. From now
        // on CreateServiceA and ChangeServiceConfigA refuse the name for as long as the mark
        // stands, while open handles stay in the table.
        r->marked = 1;
        refresh_record(lock, *r);
        return TRUE;
    });
}
