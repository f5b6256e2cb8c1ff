// Notification-area icons: Shell_NotifyIconA/W hand the icon to the tray host of the
// caller's session (the "Shell_TrayWnd" window of platform/tools/wltray) by WM_COPYDATA.
// No host: FALSE. A second add of one (window, id), or a modify / delete of an icon that is
// not there, fails. The host drops the icons of windows that are gone and broadcasts
// "TaskbarCreated" when it starts. Nothing is drawn.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/windows.h"

#define NIM_ADD 0x00000000u
#define NIM_MODIFY 0x00000001u
#define NIM_DELETE 0x00000002u
#define NIM_SETFOCUS 0x00000003u
#define NIM_SETVERSION 0x00000004u

#define NIF_MESSAGE 0x00000001u
#define NIF_ICON 0x00000002u
#define NIF_TIP 0x00000004u
#define NIF_STATE 0x00000008u
#define NIF_INFO 0x00000010u

#define NOTIFYICON_VERSION 3u
#define NOTIFYICON_VERSION_4 4u

#define TB_BUTTONCOUNT 0x0418u

// The sizes a 32-bit caller passes in cbSize: version 1, 2 (488 for the A form), 3, 4.
#define NOTIFYICONDATAA_V1_SIZE32 88u
#define NOTIFYICONDATAA_V2_SIZE32 488u
#define NOTIFYICONDATAA_V3_SIZE32 504u
#define NOTIFYICONDATAW_V1_SIZE32 152u
#define NOTIFYICONDATAW_V2_SIZE32 936u
#define NOTIFYICONDATAW_V3_SIZE32 952u

typedef struct _NOTIFYICONDATAA {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    CHAR szTip[128]; // version 1: 64 characters
    DWORD dwState;
    DWORD dwStateMask;
    CHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    CHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
} NOTIFYICONDATAA, *PNOTIFYICONDATAA;

typedef struct _NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
} NOTIFYICONDATAW, *PNOTIFYICONDATAW;

// cbSize: the 32-bit sizes above, or the size of our structure up to each version's last
// field; another size fails with 87. Versions other than 0, 3 and 4 act as 0.
WL_API BOOL WINAPI Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data);
WL_API BOOL WINAPI Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);
