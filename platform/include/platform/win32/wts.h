// Terminal sessions of the Windows layer: the sessions of the machine root's registry
// (HKLM\SYSTEM\WinLayer\Sessions\<id>), their users and their tokens.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

#define WTS_CURRENT_SERVER_HANDLE ((HANDLE)NULL)
#define WTS_CURRENT_SESSION ((DWORD)-1)

typedef enum _WTS_CONNECTSTATE_CLASS {
    WTSActive,
    WTSConnected,
    WTSConnectQuery,
    WTSShadow,
    WTSDisconnected,
    WTSIdle,
    WTSListen,
    WTSReset,
    WTSDown,
    WTSInit,
} WTS_CONNECTSTATE_CLASS;

typedef struct _WTS_SESSION_INFOA {
    DWORD SessionId;
    LPSTR pWinStationName;
    WTS_CONNECTSTATE_CLASS State;
} WTS_SESSION_INFOA, *PWTS_SESSION_INFOA;

typedef enum _WTS_INFO_CLASS {
    WTSInitialProgram = 0,
    WTSApplicationName = 1,
    WTSWorkingDirectory = 2,
    WTSOEMId = 3,
    WTSSessionId = 4,
    WTSUserName = 5,
    WTSWinStationName = 6,
    WTSDomainName = 7,
    WTSConnectState = 8,
    WTSClientBuildNumber = 9,
    WTSClientName = 10,
} WTS_INFO_CLASS;

// The session the registry names as the console ("Console" value), 0xFFFFFFFF when none.
WL_API DWORD WINAPI WTSGetActiveConsoleSessionId(void);
// Array of the registry's sessions (session 0 always), one block freed by WTSFreeMemory.
WL_API BOOL WINAPI WTSEnumerateSessionsA(HANDLE server, DWORD reserved, DWORD version,
                                         PWTS_SESSION_INFOA* sessions, DWORD* count);
WL_API void WINAPI WTSFreeMemory(PVOID memory); // free() of a block of ours
// Primary token of the session's user; the caller needs SeTcbPrivilege (LocalSystem).
WL_API BOOL WINAPI WTSQueryUserToken(ULONG session, PHANDLE token);
WL_API BOOL WINAPI WTSQuerySessionInformationA(HANDLE server, DWORD session, WTS_INFO_CLASS cls,
                                               LPSTR* buffer, DWORD* bytes);
