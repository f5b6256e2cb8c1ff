// The tray-menu request of a click on the icon.
#include "menu_request.h"

namespace guardcli {

// Protection bits 8, 1, 2 and 4 and others bit 2 add their flag when set, but others bit 1 works
// inverted: kTrayMenuFirewallStatus is added when it is clear. The defaults 7 and 2 therefore give
// files protection, scans, firewall, firewall status and firewall other, without the blocked line.
DWORD MenuFlags(const ProtectionState& p, bool doubleClick, bool agentUtilities, bool updating) {
    const BYTE P = p.protections, O = p.others;
    DWORD f = 0;
    if (P & 8)
        f |= kTrayMenuBlockedLine;
    if (P & 1)
        f |= kTrayMenuFilesProtection;
    if (O & 2)
        f |= kTrayMenuScans;
    if (P & 2)
        f |= kTrayMenuFirewall;
    if (!(O & 1))
        f |= kTrayMenuFirewallStatus;
    if (P & 4)
        f |= kTrayMenuFirewallOther;
    if (doubleClick)
        f |= kTrayMenuDoubleClick;
    // Without the agent utilities neither update flag is set, whatever `updating` says.
    if (agentUtilities)
        f |= updating ? kTrayMenuUpdating : kTrayMenuUpdate;
    return f;
}

TRAY_MENU_REQUEST MakeMenuRequest(HWND owner, POINT at, DWORD productCode, const ProtectionState& p,
                                  bool doubleClick, bool agentUtilities, bool updating) {
    TRAY_MENU_REQUEST r{};
    r.Size = sizeof r;
    r.OwnerWindow = owner;
    r.PositionX = doubleClick ? 0 : at.x;
    r.PositionY = doubleClick ? 0 : at.y;
    r.ProductCode = productCode;
    r.Flags = MenuFlags(p, doubleClick, agentUtilities, updating);
    r.BlockedCount = p.blocked;
    return r;
}

} // namespace guardcli
