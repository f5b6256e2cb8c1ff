// Machine identity: what the version, processor, memory, metrics, name and language functions
// report for the registry values of the machine root.
#include "platform/win32.h"
#include "kernel/machine.h"
#include "core/root.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Planted with SetLastError before a call: if it is still there afterwards, the call left the last
// error alone; a failing call has to replace it with a specific code.
constexpr DWORD kMarker = 0xdeadbeef;
const char* const kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char* const kProductOptions = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
const char* const kEnvironment = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const char* const kLayer = "SYSTEM\\WinLayer";

// Fixture for tests that drive the Windows calls through the registry. A new fixture object, and
// so a new root_, is constructed for each test, and the helpers write through the same registry
// API a program would use. An ASSERT inside a helper returns only from that helper: the failure is
// recorded, but the calling test goes on.
class SysInfo : public ::testing::Test {
protected:
    // Runs even when an ASSERT ended the test early. The bitness is set through a free function
    // rather than root_, and tests here set 32 or 64 without putting it back.
    void TearDown() override { winlayer::set_process_bitness_for_tests(0); }

    // Writes under HKEY_LOCAL_MACHINE. With size 0 the length is taken from the text plus its
    // terminator, so "Service Pack 2" is stored as 15 bytes. Text with embedded nulls, such as a
    // REG_MULTI_SZ list, must pass its size, because strlen stops at the first null.
    static void set_sz(const char* key, const char* name, const char* text, DWORD type = REG_SZ,
                       DWORD size = 0) {
        HKEY k;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &k, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(text),
                                 size ? size : static_cast<DWORD>(strlen(text) + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    // Unlike set_sz, takes the root key from the caller. The key is created if absent and opened
    // if present, so calls can be made in any order.
    static void set_dword(HKEY root, const char* key, const char* name, DWORD v) {
        HKEY k;
        ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    // The key has to exist or the ASSERT fails, but the value need not: the result of the delete
    // is dropped, so removing an absent value passes.
    static void remove(const char* key, const char* name) {
        HKEY k;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
        RegDeleteValueA(k, name);
        RegCloseKey(k);
    }

    // Constructed before the test body and destroyed after TearDown.
    testsupport::TempRoot root_;
};

// Writes nothing to the registry, so it pins the values a new root starts with. Other tests lean
// on them: the NT rows of OlderPlatformsAnswerAsTheyDid expect build 2600 and "Service Pack 3"
// without setting either.
TEST_F(SysInfo, DefaultMachineIsXpProfessionalSp3) {
    OSVERSIONINFOEXA vi;
    // A nonzero fill makes a field the call forgets to write stand out, which matters for
    // wServicePackMinor, where the expected value is 0.
    memset(&vi, 0xcc, sizeof vi);
    // Must come after the fill. The size tells GetVersionExA which of the two structures it was
    // handed.
    vi.dwOSVersionInfoSize = sizeof vi;
    SetLastError(kMarker);
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&vi)));
    EXPECT_EQ(GetLastError(), kMarker);
    EXPECT_EQ(vi.dwMajorVersion, 5u);
    EXPECT_EQ(vi.dwMinorVersion, 1u);
    EXPECT_EQ(vi.dwBuildNumber, 2600u);
    EXPECT_EQ(vi.dwPlatformId, (DWORD)VER_PLATFORM_WIN32_NT);
    EXPECT_STREQ(vi.szCSDVersion, "Service Pack 3");
    EXPECT_EQ(vi.wServicePackMajor, 3);
    EXPECT_EQ(vi.wServicePackMinor, 0);
    EXPECT_EQ(vi.wSuiteMask, VER_SUITE_SINGLEUSERTS);
    EXPECT_EQ(vi.wProductType, VER_NT_WORKSTATION);
    // The major version is in the low byte, the minor in the next and the build in the high word:
    // 5, 1 and 0x0A28 = 2600. The top bit is clear on an NT system.
    EXPECT_EQ(GetVersion(), 0x0A280105u);
    EXPECT_FALSE(winlayer::machine_is_64bit());
    EXPECT_EQ(winlayer::machine_major_version(), 5u);
    EXPECT_EQ(winlayer::machine_minor_version(), 1u);
}

TEST_F(SysInfo, VersionStructureChosenBySize) {
    // The plain structure: the fields after szCSDVersion are not touched.
    OSVERSIONINFOEXA vi;
    memset(&vi, 0xcc, sizeof vi);
    // The buffer is the extended structure but claims the plain size, so the bytes beyond it can
    // be checked for stray writes.
    vi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&vi)));
    EXPECT_EQ(vi.dwMajorVersion, 5u);
    EXPECT_EQ(vi.wServicePackMajor, 0xcccc);
    EXPECT_EQ(vi.wProductType, 0xcc);
    // Only the two exact sizes are accepted. The list tries zero, one, one byte under the plain
    // structure and four bytes over the extended one, so neither rounding down nor "at least this
    // big" would pass.
    for (DWORD bad :
         {0u, 1u, (DWORD)sizeof(OSVERSIONINFOA) - 1, (DWORD)sizeof(OSVERSIONINFOEXA) + 4}) {
        vi.dwOSVersionInfoSize = bad;
        SetLastError(kMarker);
        EXPECT_FALSE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&vi))) << bad;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER) << bad;
    }
    // A null pointer has its own error code, distinct from the one for a wrong size.
    SetLastError(kMarker);
    EXPECT_FALSE(GetVersionExA(nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    OSVERSIONINFOEXW wi{};
    wi.dwOSVersionInfoSize = sizeof wi;
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&wi)));
    EXPECT_EQ(std::u16string(wi.szCSDVersion), u"Service Pack 3");
    EXPECT_EQ(wi.wServicePackMajor, 3);
}

// Each row is an OS as the product tells them apart, reached by setting registry values.
TEST_F(SysInfo, EveryOsRowFromRegistryValues) {
    // The strings and numbers up to major10 are written to the registry; the expect_ fields,
    // together with build, csd, sp_major, suite_mask and r2, are what the calls must return.
    struct Case {
        const char* label;
        const char* version;
        const char* build;
        const char* csd;
        const char* product_type;
        DWORD suite_mask;
        DWORD sp_major;
        DWORD r2;
        DWORD major10; // CurrentMajorVersionNumber, 0 for none
        BYTE expect_type;
        DWORD expect_major, expect_minor;
    } cases[] = {
        {"2000 Pro SP4", "5.0", "2195", "Service Pack 4", "WinNT", 0, 4, 0, 0, VER_NT_WORKSTATION,
         5, 0},
        {"XP Home", "5.1", "2600", "Service Pack 2", "WinNT", VER_SUITE_PERSONAL, 2, 0, 0,
         VER_NT_WORKSTATION, 5, 1},
        {"Server 2003 DC", "5.2", "3790", "Service Pack 2", "LanmanNT", 0, 2, 0, 0,
         VER_NT_DOMAIN_CONTROLLER, 5, 2},
        {"Server 2003 R2 Ent", "5.2", "3790", "Service Pack 2", "ServerNT", VER_SUITE_ENTERPRISE, 2,
         1, 0, VER_NT_SERVER, 5, 2},
        {"Vista", "6.0", "6002", "Service Pack 2", "WinNT", 0, 2, 0, 0, VER_NT_WORKSTATION, 6, 0},
        {"2008 R2", "6.1", "7601", "Service Pack 1", "ServerNT", 0, 1, 0, 0, VER_NT_SERVER, 6, 1},
        {"7 no SP", "6.1", "7600", "", "WinNT", 0, 0, 0, 0, VER_NT_WORKSTATION, 6, 1},
        {"10", "6.3", "19045", "", "WinNT", 0, 0, 0, 10, VER_NT_WORKSTATION, 10, 0},
    };
    // The rows share one root, so each row rewrites every value an earlier row could have changed,
    // zeros included. A value written only when nonzero would leak into the next row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        set_sz(kCurrentVersion, "CurrentVersion", c.version);
        set_sz(kCurrentVersion, "CurrentBuildNumber", c.build);
        set_sz(kCurrentVersion, "CSDVersion", c.csd);
        set_sz(kProductOptions, "ProductType", c.product_type);
        set_dword(HKEY_LOCAL_MACHINE, kLayer, "SuiteMask", c.suite_mask);
        set_dword(HKEY_LOCAL_MACHINE, kLayer, "ServicePackMajor", c.sp_major);
        set_dword(HKEY_LOCAL_MACHINE, kLayer, "ServerR2", c.r2);
        // These numbers win over the CurrentVersion text: the last row writes "6.3" as text and 10
        // and 0 as numbers, and expects version 10.0.
        if (c.major10) {
            set_dword(HKEY_LOCAL_MACHINE, kCurrentVersion, "CurrentMajorVersionNumber", c.major10);
            set_dword(HKEY_LOCAL_MACHINE, kCurrentVersion, "CurrentMinorVersionNumber", 0);
        }
        OSVERSIONINFOEXA vi{};
        vi.dwOSVersionInfoSize = sizeof vi;
        ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&vi)));
        EXPECT_EQ(vi.dwMajorVersion, c.expect_major);
        EXPECT_EQ(vi.dwMinorVersion, c.expect_minor);
        EXPECT_EQ(vi.dwBuildNumber, strtoul(c.build, nullptr, 10));
        EXPECT_STREQ(vi.szCSDVersion, c.csd);
        EXPECT_EQ(vi.wServicePackMajor, c.sp_major);
        EXPECT_EQ(vi.wSuiteMask, c.suite_mask);
        EXPECT_EQ(vi.wProductType, c.expect_type);
        EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), (int)c.r2);
        EXPECT_EQ(winlayer::machine_major_version(), c.expect_major);
        // Left in place, the numbers would go on overriding the CurrentVersion text of any row
        // placed after this one.
        if (c.major10) {
            remove(kCurrentVersion, "CurrentMajorVersionNumber");
            remove(kCurrentVersion, "CurrentMinorVersionNumber");
        }
    }
}

// With the layer's own numbers removed, the suite mask has to come from the ProductSuite list and
// the service pack from the CSDVersion text.
TEST_F(SysInfo, SuiteAndServicePackFallBackToTheirWindowsValues) {
    remove(kLayer, "SuiteMask");
    remove(kLayer, "ServicePackMajor");
    // The written null ends the second string and the literal's implicit one ends the list. sizeof
    // counts both: 10 + 1 + 15 + 1 + 1 = 28 bytes.
    const char suites[] = "Enterprise\0Terminal Server\0";
    set_sz(kProductOptions, "ProductSuite", suites, REG_MULTI_SZ, sizeof suites);
    set_sz(kCurrentVersion, "CSDVersion", "Service Pack 2");
    OSVERSIONINFOEXA vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&vi)));
    EXPECT_EQ(vi.wSuiteMask, VER_SUITE_ENTERPRISE | VER_SUITE_TERMINAL);
    // The 2 is read out of "Service Pack 2"; the starting value is 3, so an unchanged default
    // would fail.
    EXPECT_EQ(vi.wServicePackMajor, 2);
}

// Older platforms answer as those systems did: their version values, the extended record
// refused before NT 4.0 Service Pack 6, GetNativeSystemInfo missing before NT 5.1.
TEST_F(SysInfo, OlderPlatformsAnswerAsTheyDid) {
    // Systems other than NT keep their version under this key, not under the "Windows NT" one in
    // kCurrentVersion.
    const char* const kWindows = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    // Every row also writes an NT version, and rows for other systems must ignore it: the Win32s
    // row has "5.1" there yet expects 3.10.
    struct Case {
        const char* label;
        // Zero cannot stand for absent, since it is the Win32s platform id.
        DWORD platform_value; // PlatformId written, ~0u: absent
        const char* number;   // VersionNumber of a non-NT system, null: absent
        const char* letters;  // SubVersionNumber, null: absent
        const char* nt_version;
        DWORD nt_sp;
        // On the 9x platform the build also carries the version: major in the top byte, minor in
        // the next, build in the low word. 4.10.2222 becomes 0x040A08AE, where 0x08AE is 2222. The
        // CE and NT rows expect the bare build number.
        DWORD expect_platform, expect_major, expect_minor, expect_build;
        const char* expect_csd;
        // extended: the OSVERSIONINFOEX size is accepted. native: GetNativeSystemInfo can be found
        // by GetProcAddress.
        bool extended, native;
    } cases[] = {
        {"Win32s", 0, "3.10.0", nullptr, "5.1", 3, VER_PLATFORM_WIN32s, 3, 10, 0, "", false, false},
        {"95", 1, "4.0.950", "", "5.1", 3, VER_PLATFORM_WIN32_WINDOWS, 4, 0, 0x040003B6, "", false,
         false},
        {"95 OSR2", 1, "4.0.1111", " B", "5.1", 3, VER_PLATFORM_WIN32_WINDOWS, 4, 0, 0x04000457,
         " B", false, false},
        {"98 SE", 1, "4.10.2222", " A ", "5.1", 3, VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0x040A08AE,
         " A ", false, false},
        {"Me", 1, "4.90.3000", nullptr, "5.1", 3, VER_PLATFORM_WIN32_WINDOWS, 4, 90, 0x045A0BB8, "",
         false, false},
        {"9x without its number: 95", 1, nullptr, nullptr, "5.1", 3, VER_PLATFORM_WIN32_WINDOWS, 4,
         0, 0x040003B6, "", false, false},
        {"CE", 3, "5.0.1400", nullptr, "5.1", 3, VER_PLATFORM_WIN32_CE, 5, 0, 1400, "", false,
         false},
        {"unknown id reads as NT", 9, nullptr, nullptr, "5.1", 3, VER_PLATFORM_WIN32_NT, 5, 1, 2600,
         "Service Pack 3", true, true},
        {"NT 3.51 SP5", ~0u, nullptr, nullptr, "3.51", 5, VER_PLATFORM_WIN32_NT, 3, 51, 2600,
         "Service Pack 3", false, false},
        {"NT 4.0 SP5", 2, nullptr, nullptr, "4.0", 5, VER_PLATFORM_WIN32_NT, 4, 0, 2600,
         "Service Pack 3", false, false},
        {"NT 4.0 SP6", 2, nullptr, nullptr, "4.0", 6, VER_PLATFORM_WIN32_NT, 4, 0, 2600,
         "Service Pack 3", true, false},
        {"2000", 2, nullptr, nullptr, "5.0", 4, VER_PLATFORM_WIN32_NT, 5, 0, 2600, "Service Pack 3",
         true, false},
        {"XP", 2, nullptr, nullptr, "5.1", 3, VER_PLATFORM_WIN32_NT, 5, 1, 2600, "Service Pack 3",
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row gets its own root on top of the fixture's. Rows leave some values unwritten on
        // purpose, and in a shared root they would find those of an earlier row.
        testsupport::TempRoot root;
        if (c.platform_value != ~0u)
            set_dword(HKEY_LOCAL_MACHINE, kLayer, "PlatformId", c.platform_value);
        if (c.number)
            set_sz(kWindows, "VersionNumber", c.number);
        if (c.letters)
            set_sz(kWindows, "SubVersionNumber", c.letters);
        set_sz(kCurrentVersion, "CurrentVersion", c.nt_version);
        // The NT 4.0 rows differ only in this number, 5 or 6, while the service pack text stays
        // "Service Pack 3". The extended record is therefore gated by the number and not by the
        // text.
        set_dword(HKEY_LOCAL_MACHINE, kLayer, "ServicePackMajor", c.nt_sp);

        OSVERSIONINFOEXA ex;
        memset(&ex, 0xcc, sizeof ex);
        ex.dwOSVersionInfoSize = sizeof ex;
        SetLastError(kMarker);
        EXPECT_EQ(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)),
                  c.extended ? TRUE : FALSE);
        // A refused extended size gives ERROR_INVALID_PARAMETER, not the ERROR_INSUFFICIENT_BUFFER
        // that a size matching neither structure gets.
        EXPECT_EQ(GetLastError(), c.extended ? kMarker : (DWORD)ERROR_INVALID_PARAMETER);
        OSVERSIONINFOEXW wex{};
        wex.dwOSVersionInfoSize = sizeof wex;
        EXPECT_EQ(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&wex)),
                  c.extended ? TRUE : FALSE);

        // The plain structure is accepted on every platform in the table, so the version fields
        // are checked through it.
        OSVERSIONINFOA vi;
        memset(&vi, 0xcc, sizeof vi);
        vi.dwOSVersionInfoSize = sizeof vi;
        ASSERT_TRUE(GetVersionExA(&vi));
        EXPECT_EQ(vi.dwPlatformId, c.expect_platform);
        EXPECT_EQ(vi.dwMajorVersion, c.expect_major);
        EXPECT_EQ(vi.dwMinorVersion, c.expect_minor);
        EXPECT_EQ(vi.dwBuildNumber, c.expect_build);
        // SubVersionNumber comes through with its spaces kept, as in " A ".
        EXPECT_STREQ(vi.szCSDVersion, c.expect_csd);
        // After a refusal the structure has no answer to compare.
        if (c.extended) {
            EXPECT_EQ(ex.dwPlatformId, c.expect_platform);
        }
        DWORD packed = GetVersion();
        // For 98 SE this is 4 | (10 << 8) = 0x0A04.
        EXPECT_EQ(packed & 0xFFFF, c.expect_major | (c.expect_minor << 8));
        // The top bit marks a system that is not NT, CE included.
        EXPECT_EQ((packed & 0x80000000u) != 0, c.expect_platform != VER_PLATFORM_WIN32_NT);

        // The export must be hidden however the module was reached: by a loaded name with its
        // extension and in mixed case, or by a load without the extension.
        for (HMODULE kernel : {GetModuleHandleA("Kernel32.dll"), LoadLibraryA("kernel32")}) {
            ASSERT_NE(kernel, nullptr);
            SetLastError(kMarker);
            // Rows expecting the export and rows expecting it to be missing run in one process, so
            // the answer has to follow the current registry rather than the first lookup.
            FARPROC fn = GetProcAddress(kernel, "GetNativeSystemInfo");
            EXPECT_EQ(fn != nullptr, c.native);
            EXPECT_EQ(GetLastError(), c.native ? kMarker : (DWORD)ERROR_PROC_NOT_FOUND);
            EXPECT_NE(GetProcAddress(kernel, "GetSystemInfo"), nullptr); // only that one goes
        }
    }
}

// An NT whose extended record leaves the product type unset; the ProductOptions text stays.
TEST_F(SysInfo, ProductTypeNumberOverridesTheText) {
    set_sz(kProductOptions, "ProductType", "LanmanNT");
    // The text says domain controller throughout. An absent number leaves the text in charge,
    // while a stored 0 is a real answer and gives product type 0, so zero must not be treated as
    // absent.
    struct {
        DWORD value; // ~0u: absent
        BYTE expect;
    } cases[] = {{~0u, VER_NT_DOMAIN_CONTROLLER}, {0, 0}, {VER_NT_SERVER, VER_NT_SERVER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.value == ~0u)
            remove(kLayer, "ProductType");
        else
            set_dword(HKEY_LOCAL_MACHINE, kLayer, "ProductType", c.value);
        OSVERSIONINFOEXA vi{};
        vi.dwOSVersionInfoSize = sizeof vi;
        ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&vi)));
        EXPECT_EQ(vi.wProductType, c.expect);
    }
}

TEST_F(SysInfo, ProcessorArchitectureByProgramAndMachine) {
    // The machine comes from the registry and the program's bitness from the test hook. A 32-bit
    // program on AMD64 is the only row where they disagree: GetSystemInfo says Intel,
    // GetNativeSystemInfo says AMD64 and the WOW64 flag is TRUE.
    struct Case {
        const char* machine;
        int bits;
        WORD system, native;
        BOOL wow64;
    } cases[] = {
        {"x86", 32, PROCESSOR_ARCHITECTURE_INTEL, PROCESSOR_ARCHITECTURE_INTEL, FALSE},
        {"AMD64", 32, PROCESSOR_ARCHITECTURE_INTEL, PROCESSOR_ARCHITECTURE_AMD64, TRUE},
        {"AMD64", 64, PROCESSOR_ARCHITECTURE_AMD64, PROCESSOR_ARCHITECTURE_AMD64, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + "/" + std::to_string(c.bits));
        set_sz(kEnvironment, "PROCESSOR_ARCHITECTURE", c.machine);
        winlayer::set_process_bitness_for_tests(c.bits);
        SYSTEM_INFO si, ni;
        memset(&si, 0xcc, sizeof si);
        memset(&ni, 0xcc, sizeof ni);
        GetSystemInfo(&si);
        GetNativeSystemInfo(&ni);
        EXPECT_EQ(si.wProcessorArchitecture, c.system);
        EXPECT_EQ(ni.wProcessorArchitecture, c.native);
        // The processor count is not set by the test, so only a lower bound and agreement between
        // the two calls can be checked.
        EXPECT_GE(si.dwNumberOfProcessors, 1u);
        EXPECT_EQ(si.dwNumberOfProcessors, ni.dwNumberOfProcessors);
        EXPECT_EQ(si.dwPageSize, 4096u);
        EXPECT_EQ(si.dwAllocationGranularity, 0x10000u);
        // Neither TRUE nor FALSE, so an output that was not written fails in every row.
        BOOL wow = 7;
        SetLastError(kMarker);
        // INVALID_HANDLE_VALUE has the same value, -1, as the pseudo handle for the current
        // process, so it is valid here.
        ASSERT_TRUE(IsWow64Process(INVALID_HANDLE_VALUE, &wow));
        EXPECT_EQ(GetLastError(), kMarker);
        EXPECT_EQ(wow, c.wow64);
        EXPECT_EQ(winlayer::machine_is_64bit(), std::string(c.machine) == "AMD64");
    }
    BOOL wow;
    SetLastError(kMarker);
    EXPECT_FALSE(IsWow64Process(reinterpret_cast<HANDLE>(0x5550), &wow));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // The marker is not planted again: the last error still holds ERROR_INVALID_HANDLE, which
    // differs from the code expected now.
    EXPECT_FALSE(IsWow64Process(INVALID_HANDLE_VALUE, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// The figures depend on the machine running the tests, so mostly relations between them are
// checked. The page file total covers physical memory as well, hence it is at least as large.
TEST_F(SysInfo, MemoryFromTheHost) {
    MEMORYSTATUSEX ex;
    memset(&ex, 0, sizeof ex);
    ex.dwLength = sizeof ex;
    ASSERT_TRUE(GlobalMemoryStatusEx(&ex));
    EXPECT_GT(ex.ullTotalPhys, 0u);
    EXPECT_LE(ex.ullAvailPhys, ex.ullTotalPhys);
    EXPECT_GE(ex.ullTotalPageFile, ex.ullTotalPhys);
    EXPECT_LE(ex.dwMemoryLoad, 100u);
    EXPECT_LE(ex.ullAvailVirtual, ex.ullTotalVirtual);
    // One byte short is enough to be refused; the length has to be set by the caller.
    ex.dwLength = sizeof ex - 1;
    SetLastError(kMarker);
    EXPECT_FALSE(GlobalMemoryStatusEx(&ex));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    // A 32-bit program sees at most 4 GiB per figure and a 2 GiB address space.
    winlayer::set_process_bitness_for_tests(32);
    MEMORYSTATUS ms;
    memset(&ms, 0, sizeof ms);
    GlobalMemoryStatus(&ms);
    // Unlike the Ex call, this one fills in the length itself: the structure was zeroed and
    // dwLength not set.
    EXPECT_EQ(ms.dwLength, sizeof ms);
    EXPECT_GT(ms.dwTotalPhys, 0u);
    // These fields are SIZE_T, so in a 64-bit build the bound is a real check that the figure was
    // capped.
    EXPECT_LE(ms.dwTotalPhys, 0xFFFFFFFFu);
    EXPECT_LE(ms.dwTotalPageFile, 0xFFFFFFFFu);
    // 2 GiB less 128 KiB: 0x80000000 - 0x20000.
    EXPECT_EQ(ms.dwTotalVirtual, 0x7FFE0000u);
}

TEST_F(SysInfo, MetricsFromTheLayerKey) {
    EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 0);
    EXPECT_EQ(GetSystemMetrics(SM_CLEANBOOT), 0);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1024);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 768);
    // Written after the same metrics were already read, so a value cached by the first call would
    // fail below.
    set_dword(HKEY_LOCAL_MACHINE, kLayer, "CleanBoot", 1);
    set_dword(HKEY_LOCAL_MACHINE, kLayer, "ScreenWidth", 1920);
    set_dword(HKEY_LOCAL_MACHINE, kLayer, "MediaCenter", 1);
    EXPECT_EQ(GetSystemMetrics(SM_CLEANBOOT), 1);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
    EXPECT_EQ(GetSystemMetrics(SM_MEDIACENTER), 1);
    // An index with no metric behind it gives 0.
    EXPECT_EQ(GetSystemMetrics(12345), 0);
}

TEST_F(SysInfo, ComputerNameSizeRules) {
    char buf[32];
    memset(buf, 'x', sizeof buf);
    DWORD size = sizeof buf;
    SetLastError(kMarker);
    ASSERT_TRUE(GetComputerNameA(buf, &size));
    EXPECT_EQ(GetLastError(), kMarker);
    EXPECT_STREQ(buf, "WINLAYER-PC");
    // On success the size excludes the terminator; on failure, below, it is the size needed with
    // the terminator, 12.
    EXPECT_EQ(size, 11u);
    // The name has 11 characters, so 11 is the largest size that must still fail and 12 the
    // smallest that works.
    struct Case {
        DWORD given;
        bool ok;
    } cases[] = {{0, false}, {11, false}, {12, true}};
    for (const Case& c : cases) {
        memset(buf, 'x', sizeof buf);
        size = c.given;
        SetLastError(kMarker);
        EXPECT_EQ(GetComputerNameA(buf, &size), c.ok ? TRUE : FALSE) << c.given;
        if (c.ok) {
            EXPECT_EQ(size, 11u);
        } else {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_BUFFER_OVERFLOW);
            EXPECT_EQ(size, 12u);
            // A failed call must not leave part of the name in the buffer.
            EXPECT_EQ(buf[0], 'x');
        }
    }
    WCHAR wbuf[32];
    // Counted in characters: sizeof wbuf would give twice the room there is.
    size = 32;
    ASSERT_TRUE(GetComputerNameW(wbuf, &size));
    EXPECT_EQ(std::u16string(wbuf), u"WINLAYER-PC");

    set_sz("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName",
           "SCANHOST");
    set_sz("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "Domain", "corp.example");
    size = sizeof buf;
    // The host and domain are joined with a dot: 8 + 1 + 12 characters, which fits the 32-byte
    // buffer with its terminator.
    ASSERT_TRUE(GetComputerNameExA(ComputerNameDnsFullyQualified, buf, &size));
    EXPECT_STREQ(buf, "SCANHOST.corp.example");
    size = 3;
    EXPECT_FALSE(GetComputerNameExA(ComputerNameNetBIOS, buf, &size));
    // The Ex call reports a short buffer with ERROR_MORE_DATA where GetComputerNameA uses
    // ERROR_BUFFER_OVERFLOW. The size it returns still counts the terminator: 8 + 1 = 9.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(size, 9u);
}

TEST_F(SysInfo, LanguagesFromTheRegistry) {
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
    EXPECT_EQ(GetUserDefaultLangID(), 0x0409);
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x0409);
    EXPECT_EQ(GetSystemDefaultLCID(), 0x0409u);

    // Language values are hexadecimal text without a prefix. The machine gets 0c0a and the user,
    // below, 040c, so the checks can tell which one each call reads.
    set_sz("SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", "Default", "0c0a");
    set_sz("SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", "InstallLanguage", "0c0a");
    HKEY k;
    // Done by hand because set_sz writes only under HKEY_LOCAL_MACHINE.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Control Panel\\International", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // Eight digits and the terminator make 9 bytes.
    ASSERT_EQ(RegSetValueExA(k, "Locale", 0, REG_SZ, reinterpret_cast<const BYTE*>("0000040c"), 9),
              ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0c0a);
    EXPECT_EQ(GetUserDefaultLCID(), 0x040cu);
    EXPECT_EQ(GetUserDefaultLangID(), 0x040c);
    // The UI language follows the machine's values and not the user's Locale, which by now is
    // 040c.
    EXPECT_EQ(GetUserDefaultUILanguage(), 0x0c0a);

    // The two default constants must resolve through the values written above: the user default to
    // 040c, giving "fr", and the system default to 0c0a, giving "ESN".
    struct Case {
        LCID lcid;
        LCTYPE type;
        const char* text;
    } cases[] = {
        {0x0409, LOCALE_SISO639LANGNAME, "en"},
        {0x0409, LOCALE_SENGLANGUAGE, "English"},
        {0x0c0a, LOCALE_SISO3166CTRYNAME, "ES"},
        {0x0c0a, LOCALE_SENGLANGUAGE, "Spanish"},
        {0x0c0a, LOCALE_ILANGUAGE, "0c0a"},
        {LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, "fr"},
        {LOCALE_SYSTEM_DEFAULT, LOCALE_SABBREVLANGNAME, "ESN"},
        {0x0419, LOCALE_IDEFAULTANSICODEPAGE, "1251"},
    };
    for (const Case& c : cases) {
        char buf[32];
        // A null buffer with size 0 asks for the length needed, terminator included: 8 for
        // "English".
        EXPECT_EQ(GetLocaleInfoA(c.lcid, c.type, nullptr, 0), (int)strlen(c.text) + 1);
        ASSERT_EQ(GetLocaleInfoA(c.lcid, c.type, buf, sizeof buf), (int)strlen(c.text) + 1);
        EXPECT_STREQ(buf, c.text);
    }
    char small[2] = {'x', 'x'};
    SetLastError(kMarker);
    // Too small a buffer returns 0, not the length needed; that has to be asked for with size 0.
    EXPECT_EQ(GetLocaleInfoA(0x0409, LOCALE_SENGLANGUAGE, small, 2), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // The buffer is still only two characters, so an unknown type, and below it an unsupported
    // locale with a valid type, must be reported ahead of any complaint about size.
    EXPECT_EQ(GetLocaleInfoA(0x0409, 0x7777, small, 2), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FLAGS);
    EXPECT_EQ(GetLocaleInfoA(0x0001, LOCALE_SENGLANGUAGE, small, 2), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

} // namespace
