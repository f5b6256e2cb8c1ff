// Machine identity functions: version, processor, memory, metrics, computer name, languages,
// read from the registry of the machine root (values listed in platform/win32/sysinfo.h) and,
// for processors and memory, from the host.
#include "platform/win32.h"

#include "advapi/accounts.h"
#include "core/handles.h"
#include "machine.h"
#include "advapi/regstore.h"
#include "core/root.h"
#include "sysinfo_internal.h"
#include "core/textconv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/sysinfo.h>
#include <unistd.h>

using namespace winlayer;

namespace {

// Settings of the layer itself, as opposed to values a real Windows keeps: the platform id, the
// product type and the desktop metrics are read from here.
constexpr const char* kLayerKey = "SYSTEM\\WinLayer";
constexpr const char* kTcpipKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char* kLanguageKey = "SYSTEM\\CurrentControlSet\\Control\\Nls\\Language";
// US English; it has to stay a row of kLocales, since it is the last fallback of the language
// functions.
constexpr LANGID kDefaultLang = 0x0409;
constexpr DWORD kPageSize = 4096;
constexpr DWORD kAllocationGranularity = 0x10000;
constexpr ULONGLONG kUserSpace32 = 0x7FFE0000ull;     // 2 GiB less the reserved pages
constexpr ULONGLONG kUserSpace64 = 0x7FFFFFFE0000ull; // 128 TiB less the reserved pages
// Used when the machine root sets no ScreenWidth or ScreenHeight of its own.
constexpr int kDefaultScreenWidth = 1024;
constexpr int kDefaultScreenHeight = 768;

// A hex number in a registry text value ("0409", "00000409"), or `fallback`.
DWORD hex_value(HKEY root, const char* key, const char* name, DWORD fallback) {
    std::string text = reg::read_string(root, key, name, "");
    if (text.empty())
        return fallback;
    // The whole text must be a number: "00000409" gives 0x409, while "0409 x" stops at the space
    // and gives the fallback. Text without any digits leaves `end` at its start and fails the same
    // test.
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 16);
    return end && *end == '\0' ? static_cast<DWORD>(v) : fallback;
}

// `native` asks for the machine's view; otherwise a 32-bit program on a 64-bit machine is shown a
// 32-bit processor. A null `info` is ignored, because the exports built on this return nothing and
// have no way to report it.
void fill_system_info(LPSYSTEM_INFO info, bool native) {
    if (!info)
        return;
    bool m64 = machine_is_64bit();
    bool as64 = m64 && (native || process_is_64bit());
    std::string arch = reg::fold_name(reg::read_string(
        HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
        "PROCESSOR_ARCHITECTURE", "x86"));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // Limited to the bits of the affinity mask the program expects, 64 or 32, so that count and
    // mask agree. If sysconf fails, one processor is reported.
    DWORD cpus = n > 0 ? static_cast<DWORD>(std::min<long>(n, as64 ? 64 : 32)) : 1;
    std::memset(info, 0, sizeof *info);
    if (as64) {
        // The registry's architecture text matters only in this branch, to tell IA64 from AMD64;
        // any other text counts as AMD64.
        bool ia64 = arch == "IA64";
        info->wProcessorArchitecture =
            ia64 ? PROCESSOR_ARCHITECTURE_IA64 : PROCESSOR_ARCHITECTURE_AMD64;
        info->dwProcessorType = ia64 ? PROCESSOR_INTEL_IA64 : PROCESSOR_AMD_X8664;
        // The constant is the size of the user space, and this field is its last address. As the
        // space starts at 0x10000, the end is size + 0xFFFF, here 0x7FFFFFFEFFFF and in the 32-bit
        // case 0x7FFEFFFF.
        info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(kUserSpace64 + 0xFFFF);
    } else {
        info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
        info->dwProcessorType = PROCESSOR_INTEL_PENTIUM;
        info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(kUserSpace32 + 0xFFFF);
    }
    info->dwPageSize = kPageSize;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    // One bit per processor: 4 processors give (1 << 4) - 1 = 0xF. 64 needs its own case, because
    // shifting a 64-bit value by 64 is undefined.
    info->dwActiveProcessorMask = cpus >= 64 ? ~DWORD_PTR(0) : (DWORD_PTR(1) << cpus) - 1;
    info->dwNumberOfProcessors = cpus;
    info->dwAllocationGranularity = kAllocationGranularity;
    info->wProcessorLevel = 6;
    info->wProcessorRevision = 0x0f00;
}

// All in bytes. The zero defaults are what remains when the host gives no answer.
struct HostMemory {
    ULONGLONG total = 0, avail = 0, swap_total = 0, swap_free = 0;
};

HostMemory host_memory() {
    HostMemory m;
    struct sysinfo si;
    if (sysinfo(&si) == 0) {
        // sysinfo(2) counts in units of mem_unit bytes; the value is widened before the
        // multiplication so that large sizes do not wrap.
        m.total = ULONGLONG(si.totalram) * si.mem_unit;
        // A first estimate, which stands only if /proc/meminfo has no MemAvailable line.
        m.avail = ULONGLONG(si.freeram + si.bufferram) * si.mem_unit;
        m.swap_total = ULONGLONG(si.totalswap) * si.mem_unit;
        m.swap_free = ULONGLONG(si.freeswap) * si.mem_unit;
    }
    // MemAvailable counts the page cache that can be dropped, as Windows counts standby pages.
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long kb;
        // The blank in the format matches any run of spaces, so the column padding does not
        // matter. The result is 1 as soon as the number is read.
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kb) == 1) {
            m.avail = kb * 1024;
            break;
        }
    }
    // A machine root may give itself a memory size of its own: REG_DWORD TotalPhysicalMemoryMB
    // of HKLM\SYSTEM\WinLayer (MiB; the available figure is capped by it).
    const DWORD mb =
        reg::read_dword(HKEY_LOCAL_MACHINE, "SYSTEM\\WinLayer", "TotalPhysicalMemoryMB", 0);
    // A value of 512 gives 512 << 20 = 536870912 bytes; 0 or a missing value keeps the host's
    // total. Swap is not changed by this setting.
    if (mb)
        m.total = ULONGLONG(mb) << 20;
    // Needed after the override: a host with 8 GiB available under a root of 512 MiB would
    // otherwise show more available than total, and the memory load worked out in fill_memory
    // would wrap below zero.
    if (m.avail > m.total)
        m.avail = m.total;
    return m;
}

void fill_memory(MEMORYSTATUSEX& s) {
    HostMemory m = host_memory();
    s.ullTotalPhys = m.total;
    s.ullAvailPhys = m.avail;
    // The used part in percent: 1 GiB available of 4 GiB gives 100 - 25 = 75. A total of 0 gives 0
    // and avoids the division.
    s.dwMemoryLoad = m.total ? static_cast<DWORD>(100 - m.avail * 100 / m.total) : 0;
    // The page file figures are the commit limit as Windows reports it, memory plus swap, and not
    // the swap alone.
    s.ullTotalPageFile = m.total + m.swap_total;
    s.ullAvailPageFile = m.avail + m.swap_free;
    // Depends on the program and not on the machine: a 32-bit program sees 2 GiB on a 64-bit
    // machine too.
    s.ullTotalVirtual = process_is_64bit() ? kUserSpace64 : kUserSpace32;
    // The layer does not track the program's own reservations: most of the space is free.
    s.ullAvailVirtual = s.ullTotalVirtual - s.ullTotalVirtual / 16;
    s.ullAvailExtendedVirtual = 0;
}

// Copies text into a character buffer of *size characters with the size rules of the
// computer-name functions; `short_error` is the code for a short buffer.
template <class C>
BOOL give_text(const std::basic_string<C>& text, C* buffer, LPDWORD size, DWORD short_error) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The size counts characters and includes the terminator going in, but not coming out. An
    // 8-letter name needs *size >= 9 and sets it to 8 on success; a short or null buffer gets 9
    // back, so the caller can allocate and try again.
    if (!buffer || *size < text.size() + 1) {
        *size = static_cast<DWORD>(text.size() + 1);
        SetLastError(short_error);
        return FALSE;
    }
    // Bytes, not characters: for the wide functions each character takes sizeof(C) = 2.
    std::memcpy(buffer, text.data(), text.size() * sizeof(C));
    buffer[text.size()] = 0;
    *size = static_cast<DWORD>(text.size());
    return TRUE;
}

// Goes by the file name alone: "C:\\app\\setup64.exe" is cut to "setup64" and counts as 64-bit,
// "setup.exe" does not. In a path without a separator find_last_of gives npos, and npos + 1 wraps
// to 0, so the whole text is taken as the name.
bool image_is_64bit(const std::string& path) {
    std::string name = path.substr(path.find_last_of("\\/") + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.resize(dot);
    return name.size() >= 2 && name.compare(name.size() - 2, 2, "64") == 0;
}

// The facts GetLocaleInfoA can give about one language; the numbers are turned into text there.
struct LocaleRow {
    LANGID id;
    const char* iso639;
    const char* iso3166;
    const char* abbrev;
    const char* language; // English name of the language
    const char* country;  // English name of the country
    // Bytes of the row's own ANSI code page, not UTF-8, since they are handed to an ANSI function
    // as they are.
    const char* native;
    int country_code;
    int ansi_cp;
    int oem_cp;
};

// Order matters: find_locale takes the first row of a primary language for variants that are not
// listed, so the variant to fall back on must come first, as 0x0409 does for English. The French
// name is split into two literals because the "a" after \xe7 would otherwise be read as another
// hex digit.
const LocaleRow kLocales[] = {
    {0x0409, "en", "US", "ENU", "English", "United States", "English", 1, 1252, 437},
    {0x0809, "en", "GB", "ENG", "English", "United Kingdom", "English", 44, 1252, 850},
    {0x040a, "es", "ES", "ESP", "Spanish", "Spain", "Espa\xf1ol", 34, 1252, 850},
    {0x0c0a, "es", "ES", "ESN", "Spanish", "Spain", "Espa\xf1ol", 34, 1252, 850},
    {0x080a, "es", "MX", "ESM", "Spanish", "Mexico", "Espa\xf1ol", 52, 1252, 850},
    {0x0407, "de", "DE", "DEU", "German", "Germany", "Deutsch", 49, 1252, 850},
    {0x040c, "fr", "FR", "FRA", "French", "France",
     "fran\xe7"
     "ais",
     33, 1252, 850},
    {0x0410, "it", "IT", "ITA", "Italian", "Italy", "italiano", 39, 1252, 850},
    {0x0413, "nl", "NL", "NLD", "Dutch", "Netherlands", "Nederlands", 31, 1252, 850},
    {0x0416, "pt", "BR", "PTB", "Portuguese", "Brazil", "Portugu\xeas", 55, 1252, 850},
    {0x0816, "pt", "PT", "PTG", "Portuguese", "Portugal", "portugu\xeas", 351, 1252, 850},
    {0x0419, "ru", "RU", "RUS", "Russian", "Russia", "Russian", 7, 1251, 866},
    {0x0411, "ja", "JP", "JPN", "Japanese", "Japan", "Japanese", 81, 932, 932},
    {0x0804, "zh", "CN", "CHS", "Chinese", "People's Republic of China", "Chinese", 86, 936, 936},
    {0x0412, "ko", "KR", "KOR", "Korean", "Korea", "Korean", 82, 949, 949},
};

// 0x0c09 has no row, but its primary language 0x09 leads to the 0x0409 row. An id without a
// sublanguage, such as 0x0009, has to match exactly and so gives null, as does a language with no
// row at all.
const LocaleRow* find_locale(LCID lcid) {
    LANGID id = LANGIDFROMLCID(lcid);
    for (const LocaleRow& r : kLocales)
        if (r.id == id)
            return &r;
    // A sublanguage we do not list: the first row of its primary language.
    for (const LocaleRow& r : kLocales)
        if (PRIMARYLANGID(r.id) == PRIMARYLANGID(id) && SUBLANGID(id) != 0)
            return &r;
    return nullptr;
}

} // namespace

// ---- Version -----------------------------------------------------------------------------

namespace {

constexpr const char* kWindowsVersionKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

// The version as GetVersionEx reports it on the simulated platform: NT from the NT values of
// the machine, the other platforms from the values their own systems keep.
struct ReportedVersion {
    // For platforms other than NT the version numbers in here are overwritten from the registry.
    MachineVersion v;
    DWORD platform = VER_PLATFORM_WIN32_NT;
    bool extended = true; // the system knows OSVERSIONINFOEX
};

ReportedVersion reported_version() {
    ReportedVersion r;
    r.v = machine_version();
    r.platform = machine_platform_id();
    if (r.platform == VER_PLATFORM_WIN32_NT) {
        // The extended record came with NT 4.0 Service Pack 6.
        r.extended = r.v.major > 4 || (r.v.major == 4 && r.v.sp_major >= 6);
        // The layer's ProductType value wins over the machine's own when it is present.
        r.v.product_type = static_cast<BYTE>(
            reg::read_dword(HKEY_LOCAL_MACHINE, kLayerKey, "ProductType", r.v.product_type));
        return r;
    }
    // "major.minor.build" and the letters of the release, as Windows 9x keeps them.
    r.extended = false;
    std::string number =
        reg::read_string(HKEY_LOCAL_MACHINE, kWindowsVersionKey, "VersionNumber", "4.0.950");
    unsigned long part[3] = {0, 0, 0};
    const char* p = number.c_str();
    for (int i = 0; i < 3 && *p; ++i) {
        char* end = nullptr;
        part[i] = std::strtoul(p, &end, 10);
        // The number is stored before this test, so trailing text costs nothing: "4.10.2222 A"
        // gives 4, 10 and 2222 and then stops at the blank. Parts that are missing stay 0.
        if (end == p || *end != (i < 2 ? '.' : '\0'))
            break;
        p = end + (*end ? 1 : 0);
    }
    r.v.major = static_cast<DWORD>(part[0]);
    r.v.minor = static_cast<DWORD>(part[1]);
    // Cut to 16 bits to keep the high word free for the line below: 4.0.950 becomes 0x040003B6.
    r.v.build = static_cast<DWORD>(part[2] & 0xFFFF);
    if (r.platform == VER_PLATFORM_WIN32_WINDOWS) // the high word repeats major and minor
        r.v.build |= ((r.v.major & 0xFF) << 24) | ((r.v.minor & 0xFF) << 16);
    r.v.csd = reg::read_string(HKEY_LOCAL_MACHINE, kWindowsVersionKey, "SubVersionNumber", "");
    // These come from the NT values that machine_version read and mean nothing on the other
    // platforms.
    r.v.sp_major = r.v.sp_minor = 0;
    r.v.suite_mask = 0;
    r.v.product_type = 0;
    return r;
}

// Serves both the ANSI and the wide export. `csd_out` is the szCSDVersion array of `info`, passed
// by itself for its character type; it may be null only together with `info`, which is tested
// first.
template <class Info, class InfoEx, class C> BOOL get_version(Info* info, C* csd_out) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller states by this size which of the two records it has. It must be tested before
    // anything is written, as it is the only sign of how much room there is.
    DWORD size = info->dwOSVersionInfoSize;
    if (size != sizeof(Info) && size != sizeof(InfoEx)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    ReportedVersion r = reported_version();
    // A system that does not know the long record refuses it, and programs commonly try again with
    // the short one, so this failure is part of the reported version.
    if (size == sizeof(InfoEx) && !r.extended) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const MachineVersion& v = r.v;
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = r.platform;
    // Clears the whole array, which also supplies the terminator: the text is cut to 127 of the
    // 128 characters and copied without one.
    std::memset(csd_out, 0, sizeof(info->szCSDVersion));
    if constexpr (sizeof(C) == 1) {
        std::string csd = v.csd.substr(0, 127);
        std::memcpy(csd_out, csd.data(), csd.size());
    } else {
        // Cut after the conversion, so the limit counts UTF-16 units and not bytes of the ANSI
        // text.
        std::u16string csd = utf8_to_utf16(acp_to_utf8(v.csd)).substr(0, 127);
        std::memcpy(csd_out, csd.data(), csd.size() * 2);
    }
    if (size == sizeof(InfoEx)) {
        // The long record begins with the same fields as the short one, so only its tail is left
        // to fill in.
        auto* ex = reinterpret_cast<InfoEx*>(info);
        ex->wServicePackMajor = v.sp_major;
        ex->wServicePackMinor = v.sp_minor;
        ex->wSuiteMask = v.suite_mask;
        ex->wProductType = v.product_type;
        ex->wReserved = 0;
    }
    return TRUE;
}
} // namespace

DWORD winlayer::machine_platform_id() { // registry value
    DWORD id = reg::read_dword(HKEY_LOCAL_MACHINE, kLayerKey, "PlatformId", VER_PLATFORM_WIN32_NT);
    // Ids 0 to 3 are the known platforms; a larger value in the registry is taken as NT.
    return id <= VER_PLATFORM_WIN32_CE ? id : VER_PLATFORM_WIN32_NT;
}

bool winlayer::machine_has_native_system_info() { // registry values
    if (machine_platform_id() != VER_PLATFORM_WIN32_NT)
        return false;
    DWORD major = machine_major_version(), minor = machine_minor_version();
    // True from 5.1 on: 5.0 has no such function, 5.1 and 6.0 do.
    return major > 5 || (major == 5 && minor >= 1);
}

WL_API BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) { // registry values
    try {
        return get_version<OSVERSIONINFOA, OSVERSIONINFOEXA>(info,
                                                             info ? info->szCSDVersion : nullptr);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info) { // registry values
    try {
        return get_version<OSVERSIONINFOW, OSVERSIONINFOEXW>(info,
                                                             info ? info->szCSDVersion : nullptr);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API DWORD WINAPI GetVersion(void) { // registry values
    try {
        ReportedVersion r = reported_version();
        const MachineVersion& v = r.v;
        // Bit 31 set: not NT.
        DWORD not_nt = r.platform == VER_PLATFORM_WIN32_NT ? 0 : 0x80000000u;
        // 5.1.2600 gives 0x0A280105: major in the low byte, minor above it, build in the high
        // word. The mask 0x7FFF keeps the build out of bit 31 and drops the repeated version in a
        // 9x build, so 4.0.950 on Windows 95 gives 0x83B60004.
        return (v.major & 0xFF) | ((v.minor & 0xFF) << 8) | ((v.build & 0x7FFF) << 16) | not_nt;
    } catch (...) {
        return 0x0A280105; // 5.1.2600
    }
}

// ---- Processor and memory ----------------------------------------------------------------

WL_API void WINAPI GetSystemInfo(LPSYSTEM_INFO info) { // registry + sysconf
    try {
        fill_system_info(info, false);
    } catch (...) {
    }
}

WL_API void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO info) { // registry + sysconf
    try {
        fill_system_info(info, true);
    } catch (...) {
    }
}

WL_API BOOL WINAPI IsWow64Process(HANDLE process, PBOOL wow64) { // registry + image name
    try {
        if (!wow64) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        bool program64;
        // The pseudo handle of the current process has the value -1 and is no entry of the handle
        // table, so it must be dealt with before handle_get.
        if (process == INVALID_HANDLE_VALUE) { // GetCurrentProcess()
            program64 = process_is_64bit();
        } else {
            if (!handle_get<KObject>(process, ObjKind::Process))
                return FALSE; // last error 6
            char path[MAX_PATH + 1];
            // For another process only its image path is at hand, so the answer rests on the
            // naming rule of image_is_64bit.
            if (!GetModuleFileNameExA(process, nullptr, path, sizeof path))
                return FALSE;
            program64 = image_is_64bit(path);
        }
        *wow64 = machine_is_64bit() && !program64 ? TRUE : FALSE;
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API void WINAPI GlobalMemoryStatus(LPMEMORYSTATUS status) { // sysinfo(2), /proc/meminfo
    try {
        if (!status)
            return;
        MEMORYSTATUSEX ex{};
        fill_memory(ex);
        // A 32-bit program gets 0xFFFFFFFF for sizes that do not fit. Plain truncation would show
        // 6 GiB as 2 GiB and exactly 4 GiB as 0.
        const ULONGLONG cap = process_is_64bit() ? ~ULONGLONG(0) : 0xFFFFFFFFull;
        auto capped = [cap](ULONGLONG v) { return static_cast<SIZE_T>(std::min(v, cap)); };
        // Written and not checked, unlike in GlobalMemoryStatusEx, where the caller must set the
        // length first.
        status->dwLength = sizeof(MEMORYSTATUS);
        status->dwMemoryLoad = ex.dwMemoryLoad;
        status->dwTotalPhys = capped(ex.ullTotalPhys);
        status->dwAvailPhys = capped(ex.ullAvailPhys);
        status->dwTotalPageFile = capped(ex.ullTotalPageFile);
        status->dwAvailPageFile = capped(ex.ullAvailPageFile);
        status->dwTotalVirtual = capped(ex.ullTotalVirtual);
        status->dwAvailVirtual = capped(ex.ullAvailVirtual);
    } catch (...) {
    }
}

WL_API BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) { // sysinfo(2), /proc/meminfo
    try {
        if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        fill_memory(*status);
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// ---- Metrics -----------------------------------------------------------------------------

WL_API int WINAPI GetSystemMetrics(int index) { // registry values, fixed desktop sizes
    try {
        // A metric that the machine root can set as a REG_DWORD under the layer's key.
        auto layer = [](const char* name, DWORD fallback) {
            return static_cast<int>(reg::read_dword(HKEY_LOCAL_MACHINE, kLayerKey, name, fallback));
        };
        switch (index) {
        case SM_CXSCREEN:
        case SM_CXFULLSCREEN:
        case SM_CXVIRTUALSCREEN:
            return layer("ScreenWidth", kDefaultScreenWidth);
        case SM_CYSCREEN:
        case SM_CYVIRTUALSCREEN:
            return layer("ScreenHeight", kDefaultScreenHeight);
        case SM_CYFULLSCREEN:
            // With the default height this is 768 - 49 = 719.
            return layer("ScreenHeight", kDefaultScreenHeight) - 49; // less caption and taskbar
        case SM_CXVSCROLL:
        case SM_CYHSCROLL:
            return 17;
        case SM_CYCAPTION:
            return 19;
        case SM_CXBORDER:
        case SM_CYBORDER:
            return 1;
        case SM_CXICON:
        case SM_CYICON:
            return 32;
        case SM_CXSMICON:
        case SM_CYSMICON:
            return 16;
        case SM_MOUSEPRESENT:
        case SM_CMONITORS:
            return 1;
        case SM_NETWORK:
            return 1; // bit 0: a network is present
        case SM_CLEANBOOT:
            return layer("CleanBoot", 0);
        case SM_SERVERR2:
            return layer("ServerR2", 0);
        case SM_TABLETPC:
            return layer("TabletPC", 0);
        case SM_MEDIACENTER:
            return layer("MediaCenter", 0);
        case SM_STARTER:
            return layer("Starter", 0);
        case SM_REMOTESESSION:
            return 0;
        // Unknown indexes give 0 and set no error, so a caller cannot tell them from a metric that
        // really is 0.
        default:
            return 0;
        }
    } catch (...) {
        return 0;
    }
}

// ---- Computer name -----------------------------------------------------------------------

WL_API BOOL WINAPI GetComputerNameA(LPSTR buffer, LPDWORD size) { // registry value
    try {
        // The plain functions report a short buffer with ERROR_BUFFER_OVERFLOW, while
        // GetComputerNameEx uses ERROR_MORE_DATA; programs test for these codes before they
        // allocate.
        return give_text(computer_name(), buffer, size, ERROR_BUFFER_OVERFLOW);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API BOOL WINAPI GetComputerNameW(LPWSTR buffer, LPDWORD size) { // registry value
    try {
        return give_text(utf8_to_utf16(acp_to_utf8(computer_name())), buffer, size,
                         ERROR_BUFFER_OVERFLOW);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

WL_API BOOL WINAPI GetComputerNameExA(COMPUTER_NAME_FORMAT format, LPSTR buffer,
                                      LPDWORD size) { // registry values
    try {
        std::string name = computer_name();
        std::string domain = reg::read_string(HKEY_LOCAL_MACHINE, kTcpipKey, "Domain", "");
        std::string text;
        switch (format) {
        case ComputerNameNetBIOS:
        case ComputerNamePhysicalNetBIOS:
            text = name;
            break;
        case ComputerNameDnsHostname:
        case ComputerNamePhysicalDnsHostname:
            // Without a Hostname value the NetBIOS name stands in.
            text = reg::read_string(HKEY_LOCAL_MACHINE, kTcpipKey, "Hostname", name);
            break;
        case ComputerNameDnsDomain:
        case ComputerNamePhysicalDnsDomain:
            text = domain;
            break;
        case ComputerNameDnsFullyQualified:
        case ComputerNamePhysicalDnsFullyQualified:
            text = reg::read_string(HKEY_LOCAL_MACHINE, kTcpipKey, "Hostname", name);
            // "pc1" with the domain "example.org" gives "pc1.example.org"; without a domain the
            // host name stays alone, with no dot at its end.
            if (!domain.empty())
                text += "." + domain;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return give_text(text, buffer, size, ERROR_MORE_DATA);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// ---- Languages and locales ---------------------------------------------------------------

WL_API LCID WINAPI GetSystemDefaultLCID(void) { // registry value
    try {
        // SORT_DEFAULT is 0, so the id equals the language: 0x0409 gives LCID 0x00000409.
        return MAKELCID(hex_value(HKEY_LOCAL_MACHINE, kLanguageKey, "Default", kDefaultLang),
                        SORT_DEFAULT);
    } catch (...) {
        return kDefaultLang;
    }
}

WL_API LCID WINAPI GetUserDefaultLCID(void) { // registry value
    try {
        const char* key = "Control Panel\\International";
        // Looks at the user first, then at the default user, then at the system. 0 is the sign to
        // go on, so a missing, malformed or zero value is passed over at each step.
        DWORD lcid = hex_value(HKEY_CURRENT_USER, key, "Locale", 0);
        if (!lcid)
            lcid = hex_value(HKEY_USERS, ".DEFAULT\\Control Panel\\International", "Locale", 0);
        return lcid ? lcid : GetSystemDefaultLCID();
    } catch (...) {
        return kDefaultLang;
    }
}

WL_API LANGID WINAPI GetUserDefaultLangID(void) { // registry value
    // Needs no guard of its own, since GetUserDefaultLCID catches everything and falls back to a
    // fixed language.
    return LANGIDFROMLCID(GetUserDefaultLCID());
}

WL_API LANGID WINAPI GetSystemDefaultLangID(void) { // registry value
    return LANGIDFROMLCID(GetSystemDefaultLCID());
}

WL_API LANGID WINAPI GetSystemDefaultUILanguage(void) { // registry value
    try {
        return static_cast<LANGID>(
            hex_value(HKEY_LOCAL_MACHINE, kLanguageKey, "InstallLanguage", kDefaultLang));
    } catch (...) {
        return kDefaultLang;
    }
}

WL_API LANGID WINAPI GetUserDefaultUILanguage(void) { // registry value
    try {
        // Without a choice by the user, the language the system was installed in is used.
        DWORD id = hex_value(HKEY_CURRENT_USER, "Control Panel\\Desktop", "MultiUILanguage", 0);
        return id ? static_cast<LANGID>(id) : GetSystemDefaultUILanguage();
    } catch (...) {
        return kDefaultLang;
    }
}

WL_API int WINAPI GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data,
                                 int size) { // table of our own + registry
    try {
        // A null `data` is allowed with size 0, which only asks for the length.
        if (size < 0 || (size > 0 && !data)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        LCID lcid = locale;
        LANGID lang = LANGIDFROMLCID(locale);
        // Symbolic ids are replaced by real ones before the table is searched, as it holds no rows
        // for them. The tests on `lang` look at the low word alone and so also catch ids that
        // carry a sort order.
        if (lcid == LOCALE_USER_DEFAULT || lang == 0x0400 || lang == LANG_NEUTRAL)
            lcid = GetUserDefaultLCID();
        else if (lcid == LOCALE_SYSTEM_DEFAULT || lang == 0x0800)
            lcid = GetSystemDefaultLCID();
        else if (lcid == LOCALE_INVARIANT)
            lcid = 0x0409;
        const LocaleRow* row = find_locale(lcid);
        if (!row) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        char number[16];
        std::string text;
        switch (type & 0x0FFFFFFFu) { // LOCALE_NOUSEROVERRIDE and friends do not matter here
        case LOCALE_ILANGUAGE:
            // Four hex digits in lower case, without a prefix: "0409" or "0c0a".
            std::snprintf(number, sizeof number, "%04x", row->id);
            text = number;
            break;
        case LOCALE_SLANGUAGE:
            text = std::string(row->language) + " (" + row->country + ")";
            break;
        case LOCALE_SABBREVLANGNAME:
            text = row->abbrev;
            break;
        case LOCALE_SNATIVELANGNAME:
            text = row->native;
            break;
        case LOCALE_ICOUNTRY:
            text = std::to_string(row->country_code);
            break;
        case LOCALE_SCOUNTRY:
        case LOCALE_SENGCOUNTRY:
            text = row->country;
            break;
        case LOCALE_IDEFAULTCODEPAGE:
            // Despite its general name this type asks for the OEM code page, 437 for US English;
            // the ANSI one, 1252, has its own type below.
            text = std::to_string(row->oem_cp);
            break;
        case LOCALE_IDEFAULTANSICODEPAGE:
            text = std::to_string(row->ansi_cp);
            break;
        case LOCALE_SISO639LANGNAME:
            text = row->iso639;
            break;
        case LOCALE_SISO3166CTRYNAME:
            text = row->iso3166;
            break;
        case LOCALE_SENGLANGUAGE:
            text = row->language;
            break;
        default:
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        // Counts the terminator, so "ENU" needs 4. The same number is returned for a length query
        // and after a copy, and a buffer that is too small is not written to.
        int need = static_cast<int>(text.size() + 1);
        if (size == 0)
            return need;
        if (size < need) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(data, text.c_str(), text.size() + 1);
        return need;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}
