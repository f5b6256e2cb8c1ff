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

} // namespace winlayer
