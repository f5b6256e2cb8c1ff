// sysinfo family of the Windows layer: the machine's identity (version, edition, processor,
// memory, computer name, languages) as the simulated Windows reports it.
//
// Registry values the identity functions read (all under HKLM unless said otherwise; a new
// registry.db is seeded with a Windows XP Professional SP3 32-bit machine, values in brackets):
//
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion
//     CurrentVersion             REG_SZ     "major.minor" of GetVersionEx           ["5.1"]
//     CurrentMajorVersionNumber  REG_DWORD  overrides the major when present (10 and later)
//     CurrentMinorVersionNumber  REG_DWORD  overrides the minor when present
//     CurrentBuildNumber         REG_SZ     dwBuildNumber (else CurrentBuild)        ["2600"]
//     CSDVersion                 REG_SZ     szCSDVersion                   ["Service Pack 3"]
//     ProductName                REG_SZ     not read here; for the product's own OS report
//     EditionID, InstallationType REG_SZ    not read here; set them for the OSes that have them
//   SYSTEM\CurrentControlSet\Control\ProductOptions
//     ProductType                REG_SZ     "WinNT" -> VER_NT_WORKSTATION, "LanmanNT" ->
//                                           VER_NT_DOMAIN_CONTROLLER, "ServerNT" -> VER_NT_SERVER
//     ProductSuite               REG_MULTI_SZ  suite names ("Enterprise", "Terminal Server",
//                                           "Personal", ...) -> wSuiteMask when SuiteMask is absent
//   SYSTEM\CurrentControlSet\Control\Session Manager\Environment
//     PROCESSOR_ARCHITECTURE     REG_SZ     "x86", "AMD64" or "IA64": the machine's bitness ["x86"]
//   SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName
//     ComputerName               REG_SZ     GetComputerName                   ["WINLAYER-PC"]
//   SYSTEM\CurrentControlSet\Services\Tcpip\Parameters
//     Domain                     REG_SZ     DNS domain of GetComputerNameEx          [absent]
//   SYSTEM\CurrentControlSet\Control\Nls\Language
//     Default                    REG_SZ     system locale, hex LANGID: GetSystemDefaultLCID
//     ["0409"] InstallLanguage            REG_SZ     system UI language, hex LANGID ["0409"]
//   SYSTEM\CurrentControlSet\Control\Nls\CodePage
//     ACP, OEMCP                 REG_SZ     the code pages of the text family  ["1252", "850"]
//   HKCU\Control Panel\International
//     Locale                     REG_SZ     user locale, hex LCID: GetUserDefaultLCID ["00000409"]
//                                           (falls back to HKU\.DEFAULT, then Nls\Language Default)
//   HKCU\Control Panel\Desktop
//     MultiUILanguage            REG_SZ     user UI language, hex LANGID (else InstallLanguage)
//   SOFTWARE\Microsoft\Windows\CurrentVersion (read only when PlatformId is not 2)
//     VersionNumber              REG_SZ     "major.minor.build" of GetVersionEx     ["4.0.950"]
//                                           (Windows 9x: dwBuildNumber's high word repeats
//                                           major and minor, as on those systems)
//     SubVersionNumber           REG_SZ     szCSDVersion: the release letters, " A", " C" [""]
//     Version                    REG_SZ     not read here; "Windows Millennium" and the like
//   SYSTEM\WinLayer (the layer's own key)
//     PlatformId                 REG_DWORD  dwPlatformId: 0 Win32s, 1 Windows 9x, 2 NT,
//                                           3 Windows CE; other values read as 2         [2]
//     ProductType                REG_DWORD  wProductType reported by NT; 0 for a system that
//                                           leaves it unset (absent: from ProductOptions)
//     ServicePackMajor, ServicePackMinor  REG_DWORD  wServicePackMajor/Minor         [3, 0]
//                                           (absent: the number in CSDVersion, and 0)
//     SuiteMask                  REG_DWORD  wSuiteMask (absent: from ProductSuite)  [0x100]
//     ServerR2                   REG_DWORD  GetSystemMetrics(SM_SERVERR2)                [0]
//     CleanBoot                  REG_DWORD  GetSystemMetrics(SM_CLEANBOOT)               [0]
//     TabletPC, MediaCenter, Starter  REG_DWORD  SM_TABLETPC, SM_MEDIACENTER, SM_STARTER [absent=0]
//     ScreenWidth, ScreenHeight  REG_DWORD  SM_CXSCREEN, SM_CYSCREEN        [absent: 1024, 768]
//
// The system's age shows as the real one did: OSVERSIONINFOEX fails with 87 on every platform
// but NT and on NT before 4.0 Service Pack 6 (the service pack as wServicePackMajor reads it);
// GetProcAddress of "Kernel32.dll" finds no "GetNativeSystemInfo" (127) before NT 5.1.
//
// The number of processors and the memory figures come from the host.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/errors.h"

// ---- Version -----------------------------------------------------------------------------

#define VER_PLATFORM_WIN32s 0u
#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u
#define VER_PLATFORM_WIN32_CE 3u

#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003

#define VER_SUITE_SMALLBUSINESS 0x00000001
#define VER_SUITE_ENTERPRISE 0x00000002
#define VER_SUITE_BACKOFFICE 0x00000004
#define VER_SUITE_COMMUNICATIONS 0x00000008
#define VER_SUITE_TERMINAL 0x00000010
#define VER_SUITE_SMALLBUSINESS_RESTRICTED 0x00000020
#define VER_SUITE_EMBEDDEDNT 0x00000040
#define VER_SUITE_DATACENTER 0x00000080
#define VER_SUITE_SINGLEUSERTS 0x00000100
#define VER_SUITE_PERSONAL 0x00000200
#define VER_SUITE_BLADE 0x00000400
#define VER_SUITE_EMBEDDED_RESTRICTED 0x00000800
#define VER_SUITE_SECURITY_APPLIANCE 0x00001000
#define VER_SUITE_STORAGE_SERVER 0x00002000
#define VER_SUITE_COMPUTE_SERVER 0x00004000
#define VER_SUITE_WH_SERVER 0x00008000

typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA, OSVERSIONINFO, *LPOSVERSIONINFO;

typedef struct _OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXA, *POSVERSIONINFOEXA, *LPOSVERSIONINFOEXA, OSVERSIONINFOEX, *LPOSVERSIONINFOEX;

typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA layout");
static_assert(sizeof(OSVERSIONINFOEXA) == 156, "OSVERSIONINFOEXA layout");
static_assert(sizeof(OSVERSIONINFOW) == 276, "OSVERSIONINFOW layout");
static_assert(sizeof(OSVERSIONINFOEXW) == 284, "OSVERSIONINFOEXW layout");

// Fills OSVERSIONINFO or OSVERSIONINFOEX, chosen by dwOSVersionInfoSize, from the registry
// values above; another size fails with ERROR_INSUFFICIENT_BUFFER, a null pointer with 87, and
// OSVERSIONINFOEX with 87 on a system that did not know it (see above).
WL_API BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info);
WL_API BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info); // as GetVersionExA
// Major in the low byte, minor in the next, build in the high word (bit 31 set: not NT).
WL_API DWORD WINAPI GetVersion(void); // registry values, as GetVersionExA

// ---- Processor and memory ----------------------------------------------------------------

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF
#define PROCESSOR_INTEL_386 386
#define PROCESSOR_INTEL_486 486
#define PROCESSOR_INTEL_PENTIUM 586
#define PROCESSOR_INTEL_IA64 2200
#define PROCESSOR_AMD_X8664 8664

typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

// The system as the calling program sees it: a 32-bit program on a 64-bit machine sees an
// x86 processor. Processor count from sysconf(_SC_NPROCESSORS_ONLN).
WL_API void WINAPI GetSystemInfo(LPSYSTEM_INFO info);
// The machine's own processor architecture (AMD64 on a 64-bit machine). sysconf as above.
WL_API void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO info);
// TRUE in *wow64 for a 32-bit program on a 64-bit machine. The current-process pseudo handle
// (HANDLE)-1, or a process handle (its image name tells its bitness). Registry + image name.
WL_API BOOL WINAPI IsWow64Process(HANDLE process, PBOOL wow64);

typedef struct _MEMORYSTATUS {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    SIZE_T dwTotalPhys;
    SIZE_T dwAvailPhys;
    SIZE_T dwTotalPageFile;
    SIZE_T dwAvailPageFile;
    SIZE_T dwTotalVirtual;
    SIZE_T dwAvailVirtual;
} MEMORYSTATUS, *LPMEMORYSTATUS;

typedef struct _MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    ULONGLONG ullTotalPhys;
    ULONGLONG ullAvailPhys;
    ULONGLONG ullTotalPageFile;
    ULONGLONG ullAvailPageFile;
    ULONGLONG ullTotalVirtual;
    ULONGLONG ullAvailVirtual;
    ULONGLONG ullAvailExtendedVirtual;
} MEMORYSTATUSEX, *LPMEMORYSTATUSEX;
static_assert(sizeof(MEMORYSTATUSEX) == 64, "MEMORYSTATUSEX layout");

// Host memory from sysinfo(2) and /proc/meminfo (MemAvailable); the page file is RAM plus
// swap; the virtual figures are the user address space of a 32- or 64-bit program. For a
// 32-bit program each figure is capped at 0xFFFFFFFF, as its SIZE_T would be.
WL_API void WINAPI GlobalMemoryStatus(LPMEMORYSTATUS status);
// As GlobalMemoryStatus, uncapped; dwLength must be sizeof(MEMORYSTATUSEX), else 87.
WL_API BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);

// ---- Metrics -----------------------------------------------------------------------------

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXVSCROLL 2
#define SM_CYHSCROLL 3
#define SM_CYCAPTION 4
#define SM_CXBORDER 5
#define SM_CYBORDER 6
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXFULLSCREEN 16
#define SM_CYFULLSCREEN 17
#define SM_MOUSEPRESENT 19
#define SM_CXSMICON 49
#define SM_CYSMICON 50
#define SM_NETWORK 63
#define SM_CLEANBOOT 67
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79
#define SM_CMONITORS 80
#define SM_TABLETPC 86
#define SM_MEDIACENTER 87
#define SM_STARTER 88
#define SM_SERVERR2 89
#define SM_REMOTESESSION 0x1000

// The metric of the simulated desktop; SM_SERVERR2, SM_CLEANBOOT, SM_TABLETPC, SM_MEDIACENTER,
// SM_STARTER and the screen size come from SYSTEM\WinLayer. Unknown metrics answer 0.
WL_API int WINAPI GetSystemMetrics(int index); // registry values and fixed desktop sizes

// ---- Computer name -----------------------------------------------------------------------

#define MAX_COMPUTERNAME_LENGTH 15

typedef enum _COMPUTER_NAME_FORMAT {
    ComputerNameNetBIOS,
    ComputerNameDnsHostname,
    ComputerNameDnsDomain,
    ComputerNameDnsFullyQualified,
    ComputerNamePhysicalNetBIOS,
    ComputerNamePhysicalDnsHostname,
    ComputerNamePhysicalDnsDomain,
    ComputerNamePhysicalDnsFullyQualified,
    ComputerNameMax
} COMPUTER_NAME_FORMAT;

// The ComputerName value. *size is the buffer in characters; on success the name's length.
// Too small: FALSE, ERROR_BUFFER_OVERFLOW and *size the characters needed with terminator.
WL_API BOOL WINAPI GetComputerNameA(LPSTR buffer, LPDWORD size);  // registry value
WL_API BOOL WINAPI GetComputerNameW(LPWSTR buffer, LPDWORD size); // registry value
// NetBIOS and DNS forms (host name = computer name, domain = Tcpip\Parameters Domain). Too
// small: FALSE, ERROR_MORE_DATA and *size the characters needed with terminator.
WL_API BOOL WINAPI GetComputerNameExA(COMPUTER_NAME_FORMAT format, LPSTR buffer,
                                      LPDWORD size); // registry values

// ---- Languages and locales ---------------------------------------------------------------

#ifndef LOCALE_SYSTEM_DEFAULT
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_INVARIANT 0x007Fu
#define LOCALE_NEUTRAL 0x0000u
#endif
#ifndef SORT_DEFAULT
#define SORT_DEFAULT 0x0
#define MAKELCID(lgid, srtid) ((DWORD)((((DWORD)((WORD)(srtid))) << 16) | ((DWORD)((WORD)(lgid)))))
#define LANGIDFROMLCID(lcid) ((WORD)(lcid))
#endif

typedef DWORD LCTYPE;
#define LOCALE_ILANGUAGE 0x00000001u
#define LOCALE_SLANGUAGE 0x00000002u
#define LOCALE_SABBREVLANGNAME 0x00000003u
#define LOCALE_SNATIVELANGNAME 0x00000004u
#define LOCALE_ICOUNTRY 0x00000005u
#define LOCALE_SCOUNTRY 0x00000006u
#define LOCALE_IDEFAULTCODEPAGE 0x0000000Bu
#define LOCALE_SISO639LANGNAME 0x00000059u
#define LOCALE_SISO3166CTRYNAME 0x0000005Au
#define LOCALE_SENGLANGUAGE 0x00001001u
#define LOCALE_SENGCOUNTRY 0x00001002u
#define LOCALE_IDEFAULTANSICODEPAGE 0x00001004u

// Languages as hex numbers in the registry values listed above; 0x0409 when absent.
WL_API LANGID WINAPI GetUserDefaultLangID(void);       // registry value
WL_API LANGID WINAPI GetSystemDefaultLangID(void);     // registry value
WL_API LANGID WINAPI GetUserDefaultUILanguage(void);   // registry value
WL_API LANGID WINAPI GetSystemDefaultUILanguage(void); // registry value
WL_API LCID WINAPI GetUserDefaultLCID(void);           // registry value
WL_API LCID WINAPI GetSystemDefaultLCID(void);         // registry value
// Names and numbers of the common locales from a table of our own (LOCALE_USER_DEFAULT and
// LOCALE_SYSTEM_DEFAULT resolve through the registry). Returns the characters written with the
// terminator; size 0 asks for that count; too small: 0 with 122; an unknown locale: 0 with 87;
// an unknown item: 0 with ERROR_INVALID_FLAGS.
WL_API int WINAPI GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int size);
