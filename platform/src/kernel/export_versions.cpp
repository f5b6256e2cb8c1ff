// Table of system exports that appeared in a later Windows version, read against the machine
// identity of the root.
#include "export_versions.h"

#include "machine.h"
#include "sysinfo_internal.h"

#include <cstring>

namespace {

struct FirstVersion {
    const char* module;
    const char* symbol;
    unsigned major, minor; // first NT version that exports it; never on 9x, CE or Win32s
};

constexpr FirstVersion kTable[] = {
    {"kernel32.dll", "GetNativeSystemInfo", 5, 1},
    {"kernel32.dll", "IsWow64Process", 5, 1},
    {"kernel32.dll", "Wow64DisableWow64FsRedirection", 5, 2},
    {"kernel32.dll", "Wow64RevertWow64FsRedirection", 5, 2},
    {"kernel32.dll", "WTSGetActiveConsoleSessionId", 5, 1},
    {"kernel32.dll", "GlobalMemoryStatusEx", 5, 0},
    {"advapi32.dll", "AddAccessAllowedAceEx", 5, 0},
    {"advapi32.dll", "SetSecurityDescriptorControl", 5, 0},
};

} // namespace

bool winlayer::system_export_present(const std::string& module, const std::string& symbol) {
    for (const FirstVersion& entry : kTable) {
        if (module != entry.module || symbol != entry.symbol)
            continue;
        if (machine_platform_id() != VER_PLATFORM_WIN32_NT)
            return false;
        DWORD major = machine_major_version(), minor = machine_minor_version();
        return major > entry.major || (major == entry.major && minor >= entry.minor);
    }
    return true;
}
