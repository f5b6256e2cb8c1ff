// netapi32's messenger functions: not available on this system (no messenger service).
#include "platform/win32.h"
#include "platform/win32/netapi.h"

// Answers its calls with ERROR_NOT_SUPPORTED whatever the arguments, and keeps no state.
WL_API NET_API_STATUS WINAPI NetMessageBufferSend(LPCWSTR, LPCWSTR, LPCWSTR, LPBYTE, DWORD) {
    return ERROR_NOT_SUPPORTED;
}

WL_API NET_API_STATUS WINAPI NetServerEnum(LPCWSTR, DWORD, LPBYTE* bufptr, DWORD,
                                           LPDWORD entriesread, LPDWORD totalentries, DWORD,
                                           LPCWSTR, LPDWORD) {
    // The list pointer and both counts are cleared where given, so a caller that ignores the
    // result sees an empty list.
    if (bufptr)
        *bufptr = nullptr;
    if (entriesread)
        *entriesread = 0;
    if (totalentries)
        *totalentries = 0;
    return ERROR_NOT_SUPPORTED;
}

WL_API NET_API_STATUS WINAPI NetApiBufferFree(LPVOID) {
    return ERROR_NOT_SUPPORTED;
}
