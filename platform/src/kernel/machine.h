// Machine identity read from the registry of the machine root.
#pragma once

#include "platform/win32.h"

#include <string>

namespace winlayer {

// True when the simulated Windows is a 64-bit edition (WOW64 redirection then applies to
// 32-bit programs).
bool machine_is_64bit();

// Major and minor version of the simulated Windows (5.1 for XP, 6.1 for 7, ...).
DWORD machine_major_version();
DWORD machine_minor_version();

// Everything GetVersionExA reports, read from the registry values documented in
// platform/win32/sysinfo.h.
struct MachineVersion {
    DWORD major = 5, minor = 1, build = 2600;
    std::string csd; // "Service Pack 3", empty without one
    WORD sp_major = 0, sp_minor = 0;
    WORD suite_mask = 0;   // VER_SUITE_*
    BYTE product_type = 1; // VER_NT_WORKSTATION, VER_NT_DOMAIN_CONTROLLER, VER_NT_SERVER
};
MachineVersion machine_version();

} // namespace winlayer
