// time family of the Windows layer: clocks, FILETIME / SYSTEMTIME conversions, time zone and
// date and time pictures. FILETIME counts 100 ns since 1601-01-01 UTC; local time is the
// host's TZ.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

WL_API DWORD WINAPI GetTickCount(void); // CLOCK_BOOTTIME in ms, wraps after 49.7 days
WL_API DWORD WINAPI timeGetTime(void);  // the multimedia timer: the same clock as GetTickCount
WL_API ULONGLONG WINAPI GetTickCount64(void);                      // CLOCK_BOOTTIME in ms
WL_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count);  // CLOCK_MONOTONIC, 100 ns
WL_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* freq); // 10 000 000
WL_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft);         // CLOCK_REALTIME
WL_API void WINAPI GetSystemTime(LPSYSTEMTIME st);                 // CLOCK_REALTIME, UTC
WL_API void WINAPI GetLocalTime(LPSYSTEMTIME st);                  // localtime_r
// Fields checked (month 1-12, day of the month, hour < 24, ...); the day of the week is
// ignored. FALSE with 87 on a bad field.
WL_API BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
// FALSE with 87 for values above 0x7FFFFFFFFFFFFFFF.
WL_API BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
// With the bias in force now (not the one at the given time), as Windows does.
WL_API BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local);
WL_API BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft);
WL_API LONG WINAPI CompareFileTime(const FILETIME* a, const FILETIME* b); // -1, 0, 1

typedef struct _TIME_ZONE_INFORMATION {
    LONG Bias; // minutes, UTC = local + Bias
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate; // wYear 0: the wDay-th (5 = last) wDayOfWeek of wMonth
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

// From the host's TZ: the offsets and the transitions found in the current year.
WL_API DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tzi);

#ifndef LOCALE_SYSTEM_DEFAULT
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_INVARIANT 0x007Fu
#define LOCALE_NEUTRAL 0x0000u
#endif

#define DATE_SHORTDATE 0x00000001u
#define DATE_LONGDATE 0x00000002u
#define DATE_USE_ALT_CALENDAR 0x00000004u
#define DATE_YEARMONTH 0x00000008u
#define TIME_NOMINUTESORSECONDS 0x00000001u
#define TIME_NOSECONDS 0x00000002u
#define TIME_NOTIMEMARKER 0x00000004u
#define TIME_FORCE24HOURFORMAT 0x00000008u
#define LOCALE_NOUSEROVERRIDE 0x80000000u

// Date and time pictures (d dd ddd dddd M MM MMM MMMM y yy yyyy gg; h hh H HH m mm s ss t tt;
// 'quoted text'). Locales: Spanish (primary language 0x0a) has its own names and pictures,
// every other locale, and the defaults, answer as en-US. A null date or time is now. The
// result counts the terminator; a size of 0 is a size query; too small: 0 with 122.
WL_API int WINAPI GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCSTR format,
                                 LPSTR out, int size);
WL_API int WINAPI GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR format,
                                 LPSTR out, int size);
