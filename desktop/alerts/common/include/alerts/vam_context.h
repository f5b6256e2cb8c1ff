// The alert context the alert front end fills before each alert and hands to the catalogue,
// which only reads it. It carries pointers and stays inside one process: field order as the
// front end writes it, natural layout, `Size` is sizeof(VAM_ALERT_CONTEXT).
#pragma once

#include <cstdint>

extern "C" {

// Called for each action the user chose: (packet, action code, ExtraValue).
typedef int32_t (*VAM_ACTION_CALLBACK)(void* packet, int32_t action, uintptr_t extra);

struct VAM_ALERT_CONTEXT {
    uint32_t Size;
    const char* ProductName;     // window caption and texts
    const char* ProductNameText; // a second product name used in texts
    const char* ThirdText;
    const char* ReportReceiver; // party that receives reports; its firewall is recommended
    const char* SupportDestination;
    uint32_t ProductKind; // 2, 3, 4 (workstation, file server, web-administered), else 0
    void* Images;         // image list of the alert icons
    VAM_ACTION_CALLBACK OnAction;
    uintptr_t ExtraValue;
    uint32_t ValueA, ValueB, ValueC; // handed to the window package (15, 30, 5)
    uint32_t Flags;
};

} // extern "C"

namespace alerts {
inline constexpr uint32_t kFlagMainWindow = 1;
inline constexpr uint32_t kFlagSupportAddress = 2;
inline constexpr uint32_t kFlagNotAdministrator = 8;
inline constexpr uint32_t kFlag16 = 16;
} // namespace alerts
