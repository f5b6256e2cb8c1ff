// The tray-menu request the tray client hands the alert-forms library's _AlertForms_MenuMoxa,
// by value. Its natural layout: in a 32-bit build the product code sits at byte 20, the flags at
// 28 and the blocked count at 32 (44 bytes); here the window handle widens it, and Size carries
// sizeof, which the library checks.
#pragma once

#include "platform/win32.h"

struct TRAY_MENU_REQUEST {
    DWORD Size;       // sizeof(TRAY_MENU_REQUEST)
    HWND OwnerWindow; // the icon window: foreground while the menu shows, gets the update request
    LONG PositionX;   // screen point of the menu; (0, 0): at the cursor
    LONG PositionY;
    DWORD Reserved1;   // the reply message id; 0
    DWORD ProductCode; // PRODUCT_ID of the product key
    DWORD Reserved2;
    DWORD Flags;        // items the menu offers (kTrayMenu* below)
    DWORD BlockedCount; // processes the behavioural protection blocked
    DWORD Reserved3;
    DWORD Reserved4;
};

// Flags of a request.
inline constexpr DWORD kTrayMenuBlockedLine = 0x10;
inline constexpr DWORD kTrayMenuFilesProtection = 0x20;
inline constexpr DWORD kTrayMenuScans = 0x40;
inline constexpr DWORD kTrayMenuFirewall = 0x200;
inline constexpr DWORD kTrayMenuFirewallStatus = 0x400;
inline constexpr DWORD kTrayMenuFirewallOther = 0x800;
inline constexpr DWORD kTrayMenuUpdate = 0x1000;
inline constexpr DWORD kTrayMenuUpdating = 0x2000;
inline constexpr DWORD kTrayMenuDoubleClick = 0x10000000;

// The export of AlertForms.dll: shows the menu (or runs the default action for a double click)
// on the caller's thread and returns when the chosen command has run.
using AlertFormsMenuMoxaFn = int(TRAY_MENU_REQUEST request);
