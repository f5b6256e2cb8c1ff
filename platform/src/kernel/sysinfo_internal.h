// Machine identity facts other families of the layer need.
#pragma once

#include "platform/win32.h"

namespace winlayer {

// VER_PLATFORM_* of the simulated Windows (SYSTEM\WinLayer "PlatformId", NT when absent).
DWORD machine_platform_id();

// True when the simulated Windows has GetNativeSystemInfo: NT 5.1 and later.
bool machine_has_native_system_info();

} // namespace winlayer
