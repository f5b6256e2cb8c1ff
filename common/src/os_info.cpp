// OS version and edition detection.
#include "common/os_info.h"

#include "machine_key.h"
#include "os_info_internal.h"
#include "common/registry_helpers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

// Works out which Windows the process runs on and caches the answer as one OSInfo record.
// ProbeSystem gathers the raw facts, DetectFromProbe turns them into a code, a name and flags
// without touching shared state, and DetectOSVersion stores the result under the mutex in
// os_state. The accessors go through ensure_detected, which repeats the detection when there is no
// valid record or the machine key has changed. On NT the name grows in stages: a base row, then
// the edition, then service pack and build. A failed detection is stored as not valid, so the next
// accessor call tries again.
constexpr const char kWindowsVersionKey[] = "Software\\Microsoft\\Windows\\CurrentVersion";
constexpr const char kProductOptionsKey[] = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
constexpr const char kHotfixQ246009Key[] =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009";
// Longest "ProductType" text read, terminator included.
constexpr DWORD kProductTypeSize = 80;
// Counts the trailing space too, so skipping 13 characters of "Service Pack 3" lands on the "3".
constexpr size_t kServicePackPrefixLength = 13; // "Service Pack "

// Appends to the name inside its buffer.
void append(OSInfo& info, const char* text) {
    // snprintf gets only the room left after the current text, so a long addition is cut and the
    // name stays terminated.
    size_t used = std::strlen(info.name);
    std::snprintf(info.name + used, sizeof info.name - used, "%s", text);
}

// Rewrites the name from a format over the current name, cut to the buffer.
template <class... Args> void rewrite(OSInfo& info, const char* format, Args... args) {
    // Formatted in a separate buffer because info.name is itself an argument; snprintf is
    // undefined when source and destination overlap.
    char text[512];
    int n = std::snprintf(text, sizeof text, format, info.name, args...);
    // n is the length the uncut text would have had, so it can exceed both buffers and has to be
    // limited twice. A negative n is a format error and leaves an empty name.
    size_t keep = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof info.name - 1);
    std::memcpy(info.name, text, std::min(keep, sizeof text - 1));
    info.name[std::min(keep, sizeof text - 1)] = '\0';
}

void set_name(OSInfo& info, uint32_t code, const char* name) {
    info.osCode = code;
    std::snprintf(info.name, sizeof info.name, "%s", name);
}

void server_suffix(OSInfo& info, const OSVERSIONINFOEXA& v) {
    const WORD suite = v.wSuiteMask;
    // Datacenter is tested before Enterprise in the 5.2 and 5.0 branches, so a mask with both bits
    // reads as Datacenter.
    const bool datacenter = suite & VER_SUITE_DATACENTER;
    const bool enterprise = suite & VER_SUITE_ENTERPRISE;
    if (v.dwMajorVersion == 5 && v.dwMinorVersion == 2) {
        // An Itanium system with neither bit keeps its bare name, while the other two branches
        // fall back to Standard Edition.
        if (info.processorKind == kProcessorItanium) {
            if (datacenter)
                append(info, ", Datacenter Edition for Itanium-based Systems");
            else if (enterprise)
                append(info, ", Enterprise Edition for Itanium-based Systems");
        } else if (info.processorKind == kProcessorX64) {
            append(info, datacenter   ? ", Datacenter x64 Edition"
                         : enterprise ? ", Enterprise x64 Edition"
                                      : ", Standard x64 Edition");
        } else {
            append(info, datacenter                 ? ", Datacenter Edition"
                         : enterprise               ? ", Enterprise Edition"
                         : suite == VER_SUITE_BLADE ? ", Web Edition"
                                                    : ", Standard Edition");
        }
    } else if (v.dwMajorVersion == 5 && v.dwMinorVersion == 0) {
        append(info, datacenter   ? " Datacenter Server"
                     : enterprise ? " Advanced Server"
                                  : " Server");
    } else {
        append(info, enterprise ? " Server 4.0, Enterprise Edition" : " Server 4.0");
    }
}

// Needs the base name from nt_row and, for servers, processorKind. It is called only with extended
// data, because the smaller version structure carries no product type or suite mask.
void nt_edition(OSInfo& info, const common_detail::OSProbe& probe) {
    const OSVERSIONINFOEXA& v = probe.version;
    switch (v.wProductType) {
    case VER_NT_WORKSTATION:
        info.isServer = 0;
        if (v.dwMajorVersion == 4)
            append(info, " Workstation 4.0");
        else
            append(info, v.wSuiteMask & VER_SUITE_PERSONAL ? " Home Edition" : " Professional");
        break;
    case VER_NT_DOMAIN_CONTROLLER:
    case VER_NT_SERVER:
        info.isServer = 1;
        server_suffix(info, v);
        break;
    // The version structure named no known product type, so the registry text decides. If that
    // cannot be read or matches none of the three names, isServer stays 0 and only the version
    // number is added.
    default: {
        std::string type;
        // The callable is tested first because calling an empty std::function throws.
        if (probe.productTypeText && probe.productTypeText(&type)) {
            if (strcasecmp(type.c_str(), "WINNT") == 0) {
                info.isServer = 0;
                append(info, " Workstation");
            } else if (strcasecmp(type.c_str(), "LANMANNT") == 0) {
                info.isServer = 1;
                append(info, " Server");
            } else if (strcasecmp(type.c_str(), "SERVERNT") == 0) {
                info.isServer = 1;
                append(info, " Advanced Server");
            }
        }
        // Version 4.0 with "LANMANNT" ends up as "Microsoft Windows NT Server 4.0".
        rewrite(info, "%s %d.%d", static_cast<int>(v.dwMajorVersion),
                static_cast<int>(v.dwMinorVersion));
        break;
    }
    }
}

// Base name and code of an NT version.
void nt_row(OSInfo& info, const common_detail::OSProbe& probe) {
    const OSVERSIONINFOEXA& v = probe.version;
    const DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
    const bool workstation = v.wProductType == VER_NT_WORKSTATION;
    if (major <= 4) {
        set_name(info, kOsWinNT4, "Microsoft Windows NT");
    } else if (major == 5) {
        if (minor == 0)
            set_name(info, kOsWin2000, "Microsoft Windows 2000");
        else if (minor == 1)
            set_name(info, kOsWinXP, "Microsoft Windows XP");
        else if (minor == 2) {
            // Version 5.2 is shared by Server 2003, its R2 release and XP x64. The R2 metric is
            // asked first, and a nonzero value wins over the product type.
            if (probe.serverR2 && probe.serverR2() != 0)
                set_name(info, kOsWin2003, "Microsoft Windows Server 2003 \"R2\"");
            else if (info.processorKind == kProcessorX64 && workstation)
                set_name(info, kOsWinXP, "Microsoft Windows XP x64 Edition");
            else
                set_name(info, kOsWin2003, "Microsoft Windows Server 2003");
        } else {
            // Code 0 marks a version without a row; the detection as a whole still counts as
            // successful.
            set_name(info, 0, "");
        }
    } else if (major == 6 && minor == 0) {
        if (workstation)
            set_name(info, kOsVista, "Microsoft Windows Vista");
        else
            set_name(info, kOsServer2008, "Windows Server 2008");
    } else if (common::kManagerBuild && major == 6 && minor == 1) {
        // Reached only in builds where kManagerBuild is true; in the others version 6.1 falls to
        // kOsLater below.
        if (workstation)
            set_name(info, kOsWin7, "Microsoft Windows 7");
        else
            set_name(info, kOsServer2008R2, "Microsoft Windows 2008 R2");
    } else {
        // Catch-all for newer versions such as 6.2 or 10.0. The code does not separate
        // workstations from servers; isServer does that.
        set_name(info, kOsLater, "Windows Server 2008 o Posterior");
    }
}

// Windows 9x: a Millennium Edition found through the registry gets no further text.
void win9x_row(OSInfo& info, const common_detail::OSProbe& probe) {
    const OSVERSIONINFOEXA& v = probe.version;
    // Windows 9x puts a release letter in the second character, as in " B" or " A". The first is
    // checked so that an empty string gives '\0'.
    const char second = v.szCSDVersion[0] ? v.szCSDVersion[1] : '\0';
    if (v.dwMajorVersion == 4 && v.dwMinorVersion == 0) {
        set_name(info, kOsWin95, "Microsoft Windows 95");
        if (second == 'C' || second == 'B')
            append(info, " OSR2");
    } else if (v.dwMajorVersion == 4 && v.dwMinorVersion == 10) {
        std::string text;
        // Version 4.10 counts as Windows 98 unless the registry text says otherwise, so an
        // unreadable value also gives Windows 98.
        if (probe.windowsVersionText && probe.windowsVersionText(&text) &&
            text.find("Millennium") != std::string::npos) {
            set_name(info, kOsWinMe, "Microsoft Windows Millennium Edition");
            return;
        }
        set_name(info, kOsWin98, "Microsoft Windows 98");
        if (second == 'A')
            append(info, " SE");
    } else if (v.dwMajorVersion == 4 && v.dwMinorVersion == 90) {
        set_name(info, kOsWinMe, "Microsoft Windows Millennium Edition");
    } else {
        set_name(info, 0, "");
    }
}

} // namespace

namespace common_detail {

OSProbe ProbeSystem() {
    OSProbe probe;
    std::memset(&probe.version, 0, sizeof probe.version);
    // GetVersionExA tells the two structure layouts apart by this size, so it must be set before
    // the call.
    probe.version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
    if (GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&probe.version))) {
        probe.haveVersion = probe.extended = true;
    } else {
        // The larger structure was refused, so start again from zeros with the smaller size. The
        // fields past OSVERSIONINFOA stay zero and extended stays false.
        std::memset(&probe.version, 0, sizeof probe.version);
        probe.version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
        probe.haveVersion = GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&probe.version));
    }
    using NativeInfoFn = void(WINAPI*)(LPSYSTEM_INFO);
    // Looked up at run time because older Windows versions lack GetNativeSystemInfo, and a static
    // import would keep the program from loading there. Without it haveNativeInfo stays false and
    // DetectFromProbe assumes x86.
    HMODULE kernel = LoadLibraryA("Kernel32.dll");
    if (kernel) {
        if (auto fn =
                reinterpret_cast<NativeInfoFn>(GetProcAddress(kernel, "GetNativeSystemInfo"))) {
            SYSTEM_INFO si;
            std::memset(&si, 0, sizeof si);
            // Unlike GetSystemInfo, this reports the real processor even to a 32-bit process under
            // WOW64.
            fn(&si);
            probe.haveNativeInfo = true;
            probe.architecture = si.wProcessorArchitecture;
        }
        FreeLibrary(kernel);
    }
    // The remaining inputs are stored as callables, so the metric and the registry are read only
    // when a row of the decision table asks for them. They capture nothing and stay usable after
    // this function returns.
    probe.serverR2 = [] { return GetSystemMetrics(SM_SERVERR2); };
    probe.windowsVersionText = [](std::string* text) {
        char buffer[MAX_PATH];
        if (!RegReadString(HKEY_LOCAL_MACHINE, kWindowsVersionKey, "Version", buffer,
                           sizeof buffer))
            return false;
        *text = buffer;
        return true;
    };
    probe.productTypeText = [](std::string* text) {
        char buffer[kProductTypeSize];
        if (!RegReadString(HKEY_LOCAL_MACHINE, kProductOptionsKey, "ProductType", buffer,
                           sizeof buffer))
            return false;
        *text = buffer;
        return true;
    };
    // The existence of the key is the whole answer; no value is read, so the handle is closed at
    // once.
    probe.hotfixQ246009Present = [] {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kHotfixQ246009Key, 0, KEY_QUERY_VALUE, &key) !=
            ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    };
    return probe;
}

bool DetectFromProbe(const OSProbe& probe, OSInfo* out) {
    OSInfo& info = *out;
    std::memset(&info, 0, sizeof info);
    if (!probe.haveVersion)
        return false;
    const OSVERSIONINFOEXA& v = probe.version;

    // Must be settled before the NT rows, which choose names by processorKind. An architecture
    // outside the three below leaves processorKind and is64Bit at 0.
    const WORD arch = probe.haveNativeInfo ? probe.architecture : PROCESSOR_ARCHITECTURE_INTEL;
    if (arch == PROCESSOR_ARCHITECTURE_INTEL) {
        info.processorKind = kProcessorX86;
    } else if (arch == PROCESSOR_ARCHITECTURE_IA64) {
        info.processorKind = kProcessorItanium;
        info.is64Bit = 1;
    } else if (arch == PROCESSOR_ARCHITECTURE_AMD64) {
        info.processorKind = kProcessorX64;
        info.is64Bit = 1;
    }
    // Without extended data the suite mask reads as 0.
    const WORD suite = probe.extended ? v.wSuiteMask : 0;
    info.isTerminalSuite = suite == VER_SUITE_TERMINAL || suite == VER_SUITE_SINGLEUSERTS;

    switch (v.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
        set_name(info, kOsWin32s, "Microsoft Win32s");
        return true;
    case VER_PLATFORM_WIN32_WINDOWS:
        win9x_row(info, probe);
        return true;
    case VER_PLATFORM_WIN32_NT:
        break;
    default:
        // The false result makes DetectOSVersion mark the record as not valid, so GetOSInfo hands
        // out zeros and not this name.
        set_name(info, 0, "Unknown");
        return false;
    }

    // The order matters: nt_row replaces the name, while nt_edition and rewrite extend what is
    // there.
    nt_row(info, probe);
    if (probe.extended) {
        nt_edition(info, probe);
        const int build = static_cast<int>(v.dwBuildNumber & 0xFFFF);
        // NT 4 reports "Service Pack 6" for both 6 and 6a, and the hotfix key tells them apart.
        // The registry is opened only after the two cheap tests pass. A plain server with the key
        // gets "Microsoft Windows NT Server 4.0 Service Pack 6a (Build 1381)".
        if (v.dwMajorVersion == 4 && strcasecmp(v.szCSDVersion, "Service Pack 6") == 0 &&
            probe.hotfixQ246009Present && probe.hotfixQ246009Present())
            rewrite(info, "%s Service Pack 6a (Build %d)", build);
        else
            rewrite(info, "%s %s (Build %d)", v.szCSDVersion, build);
        info.servicePack = static_cast<decltype(info.servicePack)>(v.wServicePackMajor);
    } else if (std::strncmp(v.szCSDVersion, "Service Pack ", kServicePackPrefixLength) == 0) {
        // Without the extended structure the number comes from the text: "Service Pack 5" gives 5,
        // and text without digits after the prefix gives 0. The name gets no edition or build on
        // this path.
        info.servicePack = static_cast<decltype(info.servicePack)>(
            std::strtoul(v.szCSDVersion + kServicePackPrefixLength, nullptr, 10));
    }
    return true;
}

} // namespace common_detail

namespace {

// The process's record and the machine root it was detected for.
struct OSState {
    // Guards the members below. It is not recursive, so code holding it must not call
    // DetectOSVersion or an accessor.
    std::mutex lock;
    std::string machine;
    // Set by a successful detection and cleared again by a failed one or by a change of probe.
    bool detected = false;
    OSInfo info{};
};

OSState& os_state() {
    // Built on first use with thread-safe initialisation, so it does not depend on the order of
    // global constructors.
    static OSState state;
    return state;
}

common_detail::OSProbe (*g_probe_override)() = nullptr; // tests only

// Detects when the record is not yet valid for this machine root; true when it is valid.
bool ensure_detected() {
    try {
        OSState& s = os_state();
        std::string machine = common_detail::MachineKey();
        {
            // The inner block releases the lock before DetectOSVersion takes the same mutex;
            // holding it across that call would deadlock. Two threads may therefore detect at the
            // same time, and the last to store wins.
            std::lock_guard<std::mutex> guard(s.lock);
            if (s.detected && s.machine == machine)
                return true;
        }
        return DetectOSVersion();
    } catch (...) {
        // An exception, for example from a string allocation, becomes a failed detection, so
        // accessors return their failure value.
        return false;
    }
}

} // namespace

void common_detail::OverrideProbeForTests(OSProbe (*probe)()) {
    std::lock_guard<std::mutex> guard(os_state().lock);
    g_probe_override = probe;
    // Makes the next accessor call run DetectOSVersion, which then picks up the new probe.
    os_state().detected = false;
}

bool DetectOSVersion() {
    try {
        // Probing and deciding run before the lock is taken, so other threads are not held up by
        // the system calls.
        common_detail::OSProbe probe =
            g_probe_override ? g_probe_override() : common_detail::ProbeSystem();
        OSInfo info;
        bool ok = common_detail::DetectFromProbe(probe, &info);
        OSState& s = os_state();
        std::lock_guard<std::mutex> guard(s.lock);
        // Stored even when ok is false: an earlier good record is replaced, not kept.
        s.info = info;
        s.detected = ok;
        s.machine = common_detail::MachineKey();
        return ok;
    } catch (...) {
        return false;
    }
}

// Returns 0 both when the detection fails and when it succeeds for a version without a row.
uint32_t GetOSCode() {
    if (!ensure_detected())
        return 0;
    std::lock_guard<std::mutex> guard(os_state().lock);
    return os_state().info.osCode;
}

// False also covers a failed detection; a caller who must tell that from a workstation needs the
// return value of GetOSInfo.
bool IsServerOS() {
    if (!ensure_detected())
        return false;
    std::lock_guard<std::mutex> guard(os_state().lock);
    return os_state().info.isServer != 0;
}

// On failure *out is cleared, so the caller is not left with old contents. On success the record
// is copied while the lock is held.
bool GetOSInfo(OSInfo* out) {
    if (!out)
        return false;
    if (!ensure_detected()) {
        std::memset(out, 0, sizeof *out);
        return false;
    }
    std::lock_guard<std::mutex> guard(os_state().lock);
    *out = os_state().info;
    return true;
}

#if defined(COMMON_VARIANT_TASK)
namespace {
// Runs the test on a private copy, outside the lock. A failed detection answers false whatever the
// test asks.
template <class Test> bool test_record(Test test) {
    OSInfo info;
    return GetOSInfo(&info) && test(info);
}
bool has_code(uint32_t code) {
    return test_record([code](const OSInfo& i) { return i.osCode == code; });
}
} // namespace

bool IsWin95() {
    return has_code(kOsWin95);
}
bool IsWin98() {
    return has_code(kOsWin98);
}
bool IsWinMe() {
    return has_code(kOsWinMe);
}
// Also true for versions below 4, which nt_row gives the same code.
bool IsWinNT4() {
    return has_code(kOsWinNT4);
}
bool IsWin2000() {
    return has_code(kOsWin2000);
}
// Includes XP x64, which reports version 5.2 but gets the XP code.
bool IsWinXP() {
    return has_code(kOsWinXP);
}
// Covers the R2 release too, since both rows share one code.
bool IsWin2003() {
    return has_code(kOsWin2003);
}
bool IsVista() {
    return has_code(kOsVista);
}
// True for 6.0 servers only; 6.1 gets a different code.
bool IsServer2008() {
    return has_code(kOsServer2008);
}
// This and IsNTFamily compare codes by size, so a new constant has to keep the 9x codes below
// kOsWinNT4 and the NT codes above kOsWinMe.
bool IsWin9xFamily() {
    return test_record([](const OSInfo& i) { return i.osCode < kOsWinNT4; });
}
bool IsNTFamily() {
    return test_record([](const OSInfo& i) { return i.osCode > kOsWinMe; });
}
bool Is64BitOS() {
    return test_record([](const OSInfo& i) { return i.is64Bit != 0; });
}
bool IsTerminalSuite() {
    return test_record([](const OSInfo& i) { return i.isTerminalSuite != 0; });
}
// A name longer than the buffer is cut and the result is still true. A failed detection leaves an
// empty string.
bool GetOSName(char* buffer, size_t size) {
    if (!buffer || size == 0)
        return false;
    OSInfo info;
    if (!GetOSInfo(&info)) {
        buffer[0] = '\0';
        return false;
    }
    std::snprintf(buffer, size, "%s", info.name);
    return true;
}
#endif
