// The messenger service and the server list of netapi32.dll. Linux has no messenger service:
// every call answers ERROR_NOT_SUPPORTED (50) and sends nothing.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

typedef DWORD NET_API_STATUS;
#define NERR_Success 0
#define SV_TYPE_NT 0x00001000

typedef struct _SERVER_INFO_100 {
    DWORD sv100_platform_id;
    LPWSTR sv100_name;
} SERVER_INFO_100, *PSERVER_INFO_100;

WL_API NET_API_STATUS WINAPI NetMessageBufferSend(LPCWSTR servername, LPCWSTR msgname,
                                                  LPCWSTR fromname, LPBYTE buf, DWORD buflen);
// *bufptr is set to NULL and both counts to 0.
WL_API NET_API_STATUS WINAPI NetServerEnum(LPCWSTR servername, DWORD level, LPBYTE* bufptr,
                                           DWORD prefmaxlen, LPDWORD entriesread,
                                           LPDWORD totalentries, DWORD servertype, LPCWSTR domain,
                                           LPDWORD resume_handle);
// The layer hands out no network buffers, so there is nothing to free.
WL_API NET_API_STATUS WINAPI NetApiBufferFree(LPVOID buffer);
