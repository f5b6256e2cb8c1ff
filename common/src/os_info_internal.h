// The inputs of the OS detection, gathered from the system, and the decision table over them.
// Tests hand the table inputs no machine identity produces (both version calls failing, an
// architecture the layer does not simulate).
#pragma once

#include "common/os_info.h"

#include <functional>
#include <string>

namespace common_detail {

struct OSProbe {
    bool haveVersion = false; // GetVersionExA answered
    bool extended = false;    // ... with the extended structure
    OSVERSIONINFOEXA version{};
    bool haveNativeInfo = false;                          // GetNativeSystemInfo exists
    WORD architecture = 0;                                // its wProcessorArchitecture
    std::function<int()> serverR2;                        // GetSystemMetrics(SM_SERVERR2)
    std::function<bool(std::string*)> windowsVersionText; // "Version" of ...\Windows\CurrentVersion
    std::function<bool(std::string*)> productTypeText;    // "ProductType" of ProductOptions
    std::function<bool()> hotfixQ246009Present;
};

// The probe of the running system, through the Windows functions and the registry.
OSProbe ProbeSystem();

// Replaces ProbeSystem in DetectOSVersion (null: the system again), so that tests reach the
// accessors' failure paths; the cached record is dropped.
void OverrideProbeForTests(OSProbe (*probe)());

// Fills *info from the probe (zeroed first); false when no version was read or the platform is
// unknown.
bool DetectFromProbe(const OSProbe& probe, OSInfo* info);

} // namespace common_detail
