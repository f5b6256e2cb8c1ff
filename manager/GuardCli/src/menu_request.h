// The tray-menu request of a click on the icon.
#pragma once

#include "common/tray_menu_request.h"

namespace guardcli {

// What the manager answered for the protections (defaults: protections 7, others 2, count 0).
struct ProtectionState {
    BYTE protections = 7;
    BYTE others = 2;
    ULONG blocked = 0;
};

// The menu flags of the protections, the click and the agent's update utilities.
DWORD MenuFlags(const ProtectionState& p, bool doubleClick, bool agentUtilities, bool updating);
// The request: owner window, point ((0, 0) for a double click), product code, flags, count.
TRAY_MENU_REQUEST MakeMenuRequest(HWND owner, POINT at, DWORD productCode, const ProtectionState& p,
                                  bool doubleClick, bool agentUtilities, bool updating);

} // namespace guardcli
