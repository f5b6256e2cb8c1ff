// eventlog family of the Windows layer: event sources writing to the machine root's
// eventlog/<log>.log, one text line per report.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

#define EVENTLOG_SUCCESS 0x0000u
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u
#define EVENTLOG_AUDIT_SUCCESS 0x0008u
#define EVENTLOG_AUDIT_FAILURE 0x0010u

#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722L
#endif

// The source's log is the first log key of HKLM\SYSTEM\CurrentControlSet\Services\EventLog
// that holds a subkey of the source's name, else "Application". Only the local machine
// (null, empty or "\\.") is served: another server fails with 1722.
WL_API HANDLE WINAPI RegisterEventSourceA(LPCSTR server, LPCSTR source);
WL_API HANDLE WINAPI RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
WL_API BOOL WINAPI DeregisterEventSource(HANDLE source);
// Appends one line (O_APPEND, one write, so that processes do not interleave), UTF-8:
//   <UTC time ISO 8601>\t<type>\t<source>\t<category>\t<event id>\t<strings, '|' between>\t<hex
//   data>
// Tabs, line breaks, '|' and '\' inside strings are escaped as \t \r \n \| \\ .
WL_API BOOL WINAPI ReportEventA(HANDLE source, WORD type, WORD category, DWORD eventId,
                                PVOID userSid, WORD numStrings, DWORD dataSize, LPCSTR* strings,
                                LPVOID rawData);
WL_API BOOL WINAPI ReportEventW(HANDLE source, WORD type, WORD category, DWORD eventId,
                                PVOID userSid, WORD numStrings, DWORD dataSize, LPCWSTR* strings,
                                LPVOID rawData);
