// The service database in the registry (see svcdb.h).
#include "core/textconv.h"
#include "svcdb.h"

#include <functional>
#include <set>
#include <strings.h>

namespace winlayer {
namespace {

// Keeps service configurations as registry keys under kServicesKey, with a fixed table of three
// services laid over them, so that these are found and listed even when their keys are missing.
// Small typed helpers move single values; read_service_config and write_service_config build on
// them and use the same form for dependency lists. The display-name search and the cycle check run
// on the list and read functions. Nothing is cached, so a call sees the registry as it is at that
// moment. Reading reports failure by false and the last error, writing and deleting by the
// returned registry code.
struct Builtin {
    const char* name;
    const char* display;
    const char* path;
};
const Builtin kBuiltins[] = {
    {"RpcSs", "Remote Procedure Call (RPC)", "C:\\Windows\\system32\\svchost.exe -k rpcss"},
    {"EventLog", "Windows Event Log", "C:\\Windows\\system32\\svchost.exe -k LocalService"},
    {"Winmgmt", "Windows Management Instrumentation",
     "C:\\Windows\\system32\\svchost.exe -k netsvcs"},
};

std::string key_path(const std::string& name) {
    return std::string(kServicesKey) + "\\" + name;
}

// Asks for the size first, then reads into a buffer of that size. `out` is untouched on failure,
// so a caller's default survives: a key without ObjectName still reads as "LocalSystem".
bool get_text(HKEY k, const char* value, std::string& out) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(k, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    std::string buf(size + 2, '\0');
    if (RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
        ERROR_SUCCESS)
        return false;
    buf.resize(size);
    // A multi-string keeps its inner NULs, because split_multi needs them as separators.
    if (type == REG_MULTI_SZ) {
        out = buf;
        return true;
    }
    // The stored size counts the terminator: "abc" comes back as 4 bytes and is cut to 3. Text
    // stored without a NUL is taken whole.
    size_t nul = buf.find('\0');
    out = nul == std::string::npos ? buf : buf.substr(0, nul);
    return true;
}

// True only for a REG_DWORD. For "Type" the result also serves as the mark that a key is a
// service.
bool get_dword(HKEY k, const char* value, DWORD& out) {
    DWORD type = 0, size = sizeof out;
    return RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(&out), &size) ==
               ERROR_SUCCESS &&
           type == REG_DWORD;
}

// The size includes the terminating NUL, so "abc" is stored as 4 bytes.
LONG set_text(HKEY k, const char* value, const std::string& text, DWORD type = REG_SZ) {
    return RegSetValueExA(k, value, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

LONG set_dword(HKEY k, const char* value, DWORD v) {
    return RegSetValueExA(k, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// Skips empty items, so the closing NUL of a list adds nothing: "a\0b\0\0" gives "a" at 0, "b" at
// 2 and an empty item at 4 that is dropped. A last item without a terminator still counts.
std::vector<std::string> split_multi(const std::string& s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find('\0', pos);
        if (end == std::string::npos)
            end = s.size();
        if (end > pos)
            out.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

} // namespace

// The sizes are compared first; otherwise strncasecmp over the length of `a` would let a prefix
// such as "Rpc" match "RpcSs".
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool is_builtin_service(const std::string& name) {
    for (const Builtin& b : kBuiltins)
        if (iequals(name, b.name))
            return true;
    return false;
}

// Error control, account, group and dependencies come from the defaults of ServiceConfig. Results
// are ignored, since a built-in whose key is missing is still answered from the table.
void install_builtin_services() {
    for (const Builtin& b : kBuiltins) {
        ServiceConfig c;
        c.name = b.name;
        c.type = SERVICE_WIN32_SHARE_PROCESS;
        c.start = SERVICE_AUTO_START;
        c.image_path = b.path;
        c.display_name = b.display;
        write_service_config(c);
    }
}

// The name becomes one component of a registry path, so a separator in it would address a key at
// another level. A name of exactly kMaxServiceNameChars bytes passes.
bool valid_service_name(const std::string& name) {
    if (name.empty() || name.size() > kMaxServiceNameChars ||
        name.find_first_of("/\\") != std::string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return true;
}

// A key in the registry takes precedence over the built-in table. `out` is assigned only on
// success.
bool read_service_config(const std::string& name, ServiceConfig& out) {
    // The same test as valid_service_name, but a lookup reports a malformed name as a service that
    // does not exist.
    if (name.empty() || name.size() > kMaxServiceNameChars ||
        name.find_first_of("/\\") != std::string::npos) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    HKEY k;
    bool builtin = is_builtin_service(name);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path(name).c_str(), 0, KEY_READ, &k) !=
        ERROR_SUCCESS) {
        if (!builtin) {
            SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
            return false;
        }
        // A built-in without a key: `out` is reset first so that nothing of the caller's old
        // contents remains, and the name takes the table's spelling.
        for (const Builtin& b : kBuiltins)
            if (iequals(name, b.name)) {
                out = ServiceConfig{};
                out.name = b.name;
                out.type = SERVICE_WIN32_SHARE_PROCESS;
                out.start = SERVICE_AUTO_START;
                out.image_path = b.path;
                out.display_name = b.display;
            }
        return true;
    }
    ServiceConfig c;
    // Type alone decides whether this is a service; the other values are optional and keep their
    // defaults when absent.
    bool has_type = get_dword(k, "Type", c.type);
    get_dword(k, "Start", c.start);
    get_dword(k, "ErrorControl", c.error_control);
    get_text(k, "ImagePath", c.image_path);
    get_text(k, "Group", c.group);
    get_text(k, "ObjectName", c.object_name);
    get_text(k, "DisplayName", c.display_name);
    std::string deps;
    if (get_text(k, "DependOnService", deps))
        c.depends = split_multi(deps);
    RegCloseKey(k);
    if (!has_type && !builtin) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    // The key's name as stored.
    c.name = name;
    // Key lookup ignores case, so the stored spelling has to come from the enumeration: asking for
    // "eventlog" yields "EventLog". Each successful read of a key therefore walks the whole list.
    for (const std::string& n : list_service_names())
        if (iequals(n, name))
            c.name = n;
    out = c;
    return true;
}

// Opens the key if it exists. The writes stop at the first error, whose code is returned; values
// written before it stay.
LONG write_service_config(const ServiceConfig& c) {
    HKEY k;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path(c.name).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    // Each name gets its own NUL and the list one more: {"a", "b"} becomes the 5 bytes "a\0b\0\0",
    // which split_multi reads back.
    std::string deps;
    for (const std::string& d : c.depends)
        deps += d + '\0';
    deps += '\0';
    if ((rc = set_dword(k, "Type", c.type)) == ERROR_SUCCESS &&
        (rc = set_dword(k, "Start", c.start)) == ERROR_SUCCESS &&
        (rc = set_dword(k, "ErrorControl", c.error_control)) == ERROR_SUCCESS &&
        (rc = set_text(k, "ImagePath", c.image_path, REG_EXPAND_SZ)) == ERROR_SUCCESS &&
        (rc = set_text(k, "DisplayName", c.display_name)) == ERROR_SUCCESS &&
        (rc = set_text(k, "ObjectName", c.object_name)) == ERROR_SUCCESS) {
        if (!c.group.empty())
            rc = set_text(k, "Group", c.group);
        // No dependencies means no value. The comma expression drops the result of the delete,
        // because the value may not have been there.
        if (rc == ERROR_SUCCESS)
            rc = c.depends.empty() ? (RegDeleteValueA(k, "DependOnService"), ERROR_SUCCESS)
                                   : RegSetValueExA(k, "DependOnService", 0, REG_MULTI_SZ,
                                                    reinterpret_cast<const BYTE*>(deps.data()),
                                                    static_cast<DWORD>(deps.size()));
    }
    RegCloseKey(k);
    return rc;
}

LONG delete_service_key(const std::string& name) {
    HKEY k;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &k);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = RegDeleteTreeA(k, name.c_str());
    RegCloseKey(k);
    return rc;
}

// Takes subkeys with a Type value or a built-in's name, then adds the built-ins that the registry
// lacks.
std::vector<std::string> list_service_names() {
    std::vector<std::string> out;
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &k) != ERROR_SUCCESS) {
        for (const Builtin& b : kBuiltins)
            out.emplace_back(b.name);
        return out;
    }
    char name[512];
    for (DWORD i = 0;; ++i) {
        // The size is both input and output: the call replaces it with the length of the name, so
        // it must be set again for each key.
        DWORD size = sizeof name;
        if (RegEnumKeyExA(k, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY sub;
        DWORD type = 0;
        bool service = false;
        if (RegOpenKeyExA(k, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            service = get_dword(sub, "Type", type);
            RegCloseKey(sub);
        }
        if (service || is_builtin_service(name))
            out.emplace_back(name);
    }
    RegCloseKey(k);
    for (const Builtin& b : kBuiltins) {
        bool listed = false;
        for (const std::string& n : out)
            listed = listed || iequals(n, b.name);
        if (!listed)
            out.emplace_back(b.name);
    }
    return out;
}

// Key names count as well as display names. An empty `display` matches nothing, or it would hit
// services that have no display name. `except` lets a service keep its own name.
std::string service_with_display_name(const std::string& display, const std::string& except) {
    if (display.empty())
        return {};
    for (const std::string& n : list_service_names()) {
        if (iequals(n, except))
            continue;
        ServiceConfig c;
        if (iequals(n, display) || (read_service_config(n, c) && iequals(c.display_name, display)))
            return n;
    }
    return {};
}

// Walks depth first from `deps` through the stored configurations. With A needing B and B needing
// C stored, giving C the dependency A goes A, B, C and returns true.
bool dependency_cycle(const std::string& name, const std::vector<std::string>& deps) {
    std::set<std::string> seen;
    std::function<bool(const std::string&)> reaches = [&](const std::string& d) -> bool {
        if (d.empty() || d[0] == '+')
            return false; // a load-order group
        if (iequals(d, name))
            return true;
        // Ends the walk on cycles that do not contain `name`, and visits shared dependencies once.
        // Lower case makes the set agree with iequals.
        if (!seen.insert(ascii_lower(d)).second)
            return false;
        ServiceConfig c;
        // A dependency that does not exist leads nowhere, so it closes no cycle.
        if (!read_service_config(d, c))
            return false;
        for (const std::string& next : c.depends)
            if (reaches(next))
                return true;
        return false;
    };
    for (const std::string& d : deps)
        if (reaches(d))
            return true;
    return false;
}

} // namespace winlayer
