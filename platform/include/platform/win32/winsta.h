// Window stations and desktops as securable objects: each session has the interactive window
// station "WinSta0" and its desktop "Default". There is no user interface behind them; they
// keep a security descriptor per session of the machine root, which OpenWindowStationA and
// OpenDesktopA check and Get/SetUserObjectSecurity read and replace.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

typedef HANDLE HWINSTA;
typedef HANDLE HDESK;

// Window-station rights.
#define WINSTA_ENUMDESKTOPS 0x0001
#define WINSTA_READATTRIBUTES 0x0002
#define WINSTA_ACCESSCLIPBOARD 0x0004
#define WINSTA_CREATEDESKTOP 0x0008
#define WINSTA_WRITEATTRIBUTES 0x0010
#define WINSTA_ACCESSGLOBALATOMS 0x0020
#define WINSTA_EXITWINDOWS 0x0040
#define WINSTA_ENUMERATE 0x0100
#define WINSTA_READSCREEN 0x0200
#define WINSTA_ALL_ACCESS 0x037F
// Desktop rights.
#define DESKTOP_READOBJECTS 0x0001
#define DESKTOP_CREATEWINDOW 0x0002
#define DESKTOP_CREATEMENU 0x0004
#define DESKTOP_HOOKCONTROL 0x0008
#define DESKTOP_JOURNALRECORD 0x0010
#define DESKTOP_JOURNALPLAYBACK 0x0020
#define DESKTOP_ENUMERATE 0x0040
#define DESKTOP_WRITEOBJECTS 0x0080
#define DESKTOP_SWITCHDESKTOP 0x0100

// The window station of the calling process (WinSta0 of its session, all access); the handle
// belongs to the process: CloseWindowStation refuses it (ERROR_BUSY).
WL_API HWINSTA WINAPI GetProcessWindowStation(void);
// "WinSta0" (any case) of the caller's session after an access check (5); 2 for other names.
WL_API HWINSTA WINAPI OpenWindowStationA(LPCSTR name, BOOL inherit, ACCESS_MASK desired);
WL_API BOOL WINAPI CloseWindowStation(HWINSTA station);
// The desktop of the process's threads ("Default" of WinSta0, all access); 87 for thread id 0.
// CloseDesktop refuses it (ERROR_BUSY).
WL_API HDESK WINAPI GetThreadDesktop(DWORD threadId);
// "Default" (any case) of the caller's session's WinSta0 after an access check; 2 otherwise.
WL_API HDESK WINAPI OpenDesktopA(LPCSTR name, DWORD flags, BOOL inherit, ACCESS_MASK desired);
WL_API BOOL WINAPI CloseDesktop(HDESK desktop);
