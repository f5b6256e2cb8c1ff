// OS version and edition detection (manager build): one machine identity per row of the
// decision table, set in the registry of a fresh machine root; the rows of platforms and
// answers the Windows layer never gives (Windows 9x, Win32s, an unknown product type, a version
// call without extended data, a missing GetNativeSystemInfo) go through the probe directly.
#include "common/os_info.h"

#include "os_info_internal.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

using testsupport::reg_dword;
using testsupport::reg_sz;

namespace {

const std::string kCurrentVersion = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const std::string kProductOptions = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
const std::string kEnvironment =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const std::string kLayer = "HKLM\\SYSTEM\\WinLayer";
const std::string kHotfix = kCurrentVersion + "\\Hotfix\\Q246009";

// A machine identity as the registry of the root holds it.
struct Machine {
    const char* version; // CurrentVersion "major.minor"
    const char* build;
    const char* csd;
    const char* productType; // "WinNT", "LanmanNT", "ServerNT"
    unsigned suite;
    unsigned servicePack;
    const char* arch; // "x86", "AMD64", "IA64"
    unsigned serverR2 = 0;
    bool hotfix = false;
    unsigned majorNumber = 0; // CurrentMajorVersionNumber, 0: absent
};

struct Row {
    const char* what;
    Machine m;
    uint32_t code;
    const char* name;
    uint32_t processorKind;
    bool isServer;
    bool terminal;
};

void install_machine(const Machine& m) {
    reg_sz(kCurrentVersion, "CurrentVersion", m.version);
    if (m.majorNumber)
        reg_dword(kCurrentVersion, "CurrentMajorVersionNumber", m.majorNumber);
    reg_sz(kCurrentVersion, "CurrentBuildNumber", m.build);
    reg_sz(kCurrentVersion, "CSDVersion", m.csd);
    if (m.hotfix)
        reg_dword(kHotfix, "Installed", 1);
    reg_sz(kProductOptions, "ProductType", m.productType);
    reg_dword(kLayer, "SuiteMask", m.suite);
    reg_dword(kLayer, "ServicePackMajor", m.servicePack);
    reg_dword(kLayer, "ServerR2", m.serverR2);
    // Last: a 64-bit machine redirects the 32-bit program's view of SOFTWARE.
    reg_sz(kEnvironment, "PROCESSOR_ARCHITECTURE", m.arch);
}

// clang-format off
const Row kRows[] = {
    {"NT 4.0 Workstation SP6a", {"4.0", "1381", "Service Pack 6", "WinNT", 0, 6, "x86", 0, true},
     kOsWinNT4, "Microsoft Windows NT Workstation 4.0 Service Pack 6a (Build 1381)", 1, false, false},
    {"NT 4.0 Workstation SP6 without the hotfix", {"4.0", "1381", "service pack 6", "WinNT", 0, 6, "x86"},
     kOsWinNT4, "Microsoft Windows NT Workstation 4.0 service pack 6 (Build 1381)", 1, false, false},
    {"NT 4.0 Server Enterprise", {"4.0", "1381", "Service Pack 5", "ServerNT", 0x2, 5, "x86"},
     kOsWinNT4, "Microsoft Windows NT Server 4.0, Enterprise Edition Service Pack 5 (Build 1381)", 1, true, false},
    {"NT 3.51 Server", {"3.51", "1057", "Service Pack 5", "LanmanNT", 0, 5, "x86"},
     kOsWinNT4, "Microsoft Windows NT Server 4.0 Service Pack 5 (Build 1057)", 1, true, false},
    {"2000 Professional", {"5.0", "2195", "Service Pack 4", "WinNT", 0, 4, "x86"},
     kOsWin2000, "Microsoft Windows 2000 Professional Service Pack 4 (Build 2195)", 1, false, false},
    {"2000 Server", {"5.0", "2195", "Service Pack 4", "ServerNT", 0x10, 4, "x86"},
     kOsWin2000, "Microsoft Windows 2000 Server Service Pack 4 (Build 2195)", 1, true, true},
    {"2000 Advanced Server, domain controller", {"5.0", "2195", "", "LanmanNT", 0x12, 0, "x86"},
     kOsWin2000, "Microsoft Windows 2000 Advanced Server  (Build 2195)", 1, true, false},
    {"2000 Datacenter Server", {"5.0", "2195", "Service Pack 1", "ServerNT", 0x82, 1, "x86"},
     kOsWin2000, "Microsoft Windows 2000 Datacenter Server Service Pack 1 (Build 2195)", 1, true, false},
    {"XP Professional SP3", {"5.1", "2600", "Service Pack 3", "WinNT", 0x100, 3, "x86"},
     kOsWinXP, "Microsoft Windows XP Professional Service Pack 3 (Build 2600)", 1, false, true},
    {"XP Home", {"5.1", "2600", "Service Pack 2", "WinNT", 0x300, 2, "x86"},
     kOsWinXP, "Microsoft Windows XP Home Edition Service Pack 2 (Build 2600)", 1, false, false},
    {"Server 2003 R2 Enterprise", {"5.2", "3790", "Service Pack 2", "ServerNT", 0x2, 2, "x86", 1},
     kOsWin2003, "Microsoft Windows Server 2003 \"R2\", Enterprise Edition Service Pack 2 (Build 3790)", 1, true, false},
    {"XP x64", {"5.2", "3790", "Service Pack 2", "WinNT", 0x100, 2, "AMD64"},
     kOsWinXP, "Microsoft Windows XP x64 Edition Professional Service Pack 2 (Build 3790)", 2, false, true},
    {"Server 2003 Datacenter x64", {"5.2", "3790", "Service Pack 2", "ServerNT", 0x82, 2, "AMD64"},
     kOsWin2003, "Microsoft Windows Server 2003, Datacenter x64 Edition Service Pack 2 (Build 3790)", 2, true, false},
    {"Server 2003 Enterprise x64", {"5.2", "3790", "Service Pack 1", "ServerNT", 0x2, 1, "AMD64"},
     kOsWin2003, "Microsoft Windows Server 2003, Enterprise x64 Edition Service Pack 1 (Build 3790)", 2, true, false},
    {"Server 2003 Standard x64", {"5.2", "3790", "Service Pack 1", "ServerNT", 0x0, 1, "AMD64"},
     kOsWin2003, "Microsoft Windows Server 2003, Standard x64 Edition Service Pack 1 (Build 3790)", 2, true, false},
    {"Server 2003 Datacenter Itanium", {"5.2", "3790", "Service Pack 2", "ServerNT", 0x80, 2, "IA64"},
     kOsWin2003, "Microsoft Windows Server 2003, Datacenter Edition for Itanium-based Systems Service Pack 2 (Build 3790)", 3, true, false},
    {"Server 2003 Enterprise Itanium", {"5.2", "3790", "Service Pack 2", "ServerNT", 0x2, 2, "IA64"},
     kOsWin2003, "Microsoft Windows Server 2003, Enterprise Edition for Itanium-based Systems Service Pack 2 (Build 3790)", 3, true, false},
    {"Server 2003 other Itanium", {"5.2", "3790", "Service Pack 2", "ServerNT", 0x0, 2, "IA64"},
     kOsWin2003, "Microsoft Windows Server 2003 Service Pack 2 (Build 3790)", 3, true, false},
    {"Server 2003 Datacenter", {"5.2", "3790", "Service Pack 2", "ServerNT", 0x80, 2, "x86"},
     kOsWin2003, "Microsoft Windows Server 2003, Datacenter Edition Service Pack 2 (Build 3790)", 1, true, false},
    {"Server 2003 Enterprise", {"5.2", "3790", "Service Pack 2", "LanmanNT", 0x2, 2, "x86"},
     kOsWin2003, "Microsoft Windows Server 2003, Enterprise Edition Service Pack 2 (Build 3790)", 1, true, false},
    {"Server 2003 Web", {"5.2", "3790", "Service Pack 2", "ServerNT", 0x400, 2, "x86"},
     kOsWin2003, "Microsoft Windows Server 2003, Web Edition Service Pack 2 (Build 3790)", 1, true, false},
    {"Server 2003 Standard, terminal services", {"5.2", "3790", "Service Pack 2", "ServerNT", 0x410, 2, "x86"},
     kOsWin2003, "Microsoft Windows Server 2003, Standard Edition Service Pack 2 (Build 3790)", 1, true, false},
    {"5.3: no row", {"5.3", "3800", "", "WinNT", 0, 0, "x86"},
     0, " Professional  (Build 3800)", 1, false, false},
    {"Vista with no service pack", {"6.0", "6000", "", "WinNT", 0x100, 0, "x86"},
     kOsVista, "Microsoft Windows Vista Professional  (Build 6000)", 1, false, true},
    {"Vista Home Premium x64", {"6.0", "6002", "Service Pack 2", "WinNT", 0x300, 2, "AMD64"},
     kOsVista, "Microsoft Windows Vista Home Edition Service Pack 2 (Build 6002)", 2, false, false},
    {"Server 2008", {"6.0", "6001", "Service Pack 1", "ServerNT", 0x2, 1, "AMD64"},
     kOsServer2008, "Windows Server 2008 Server 4.0, Enterprise Edition Service Pack 1 (Build 6001)", 2, true, false},
    {"7 Professional", {"6.1", "7601", "Service Pack 1", "WinNT", 0x100, 1, "AMD64"},
     kOsWin7, "Microsoft Windows 7 Professional Service Pack 1 (Build 7601)", 2, false, true},
    {"2008 R2", {"6.1", "7601", "Service Pack 1", "ServerNT", 0x0, 1, "AMD64"},
     kOsServer2008R2, "Microsoft Windows 2008 R2 Server 4.0 Service Pack 1 (Build 7601)", 2, true, false},
    {"8", {"6.2", "9200", "", "WinNT", 0x100, 0, "AMD64"},
     kOsLater, "Windows Server 2008 o Posterior Professional  (Build 9200)", 2, false, true},
    {"10 by its version numbers", {"6.3", "19045", "", "WinNT", 0x100, 0, "AMD64", 0, false, 10},
     kOsLater, "Windows Server 2008 o Posterior Professional  (Build 19045)", 2, false, true},
    {"a build above 16 bits keeps its low half", {"6.3", "70000", "", "WinNT", 0, 0, "x86", 0, false, 10},
     kOsLater, "Windows Server 2008 o Posterior Professional  (Build 4464)", 1, false, false},
};
// clang-format on

class OsInfoTest : public ::testing::Test {
protected:
    void TearDown() override { common_detail::OverrideProbeForTests(nullptr); }
};

TEST_F(OsInfoTest, MachineIdentityTable) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        testsupport::TempRoot root; // detection is kept per machine root
        install_machine(row.m);
        EXPECT_TRUE(DetectOSVersion());
        OSInfo info;
        std::memset(&info, 0x7f, sizeof info);
        ASSERT_TRUE(GetOSInfo(&info));
        EXPECT_EQ(info.osCode, row.code);
        // The Itanium names are longer than the record holds: they are cut to 99 characters.
        EXPECT_EQ(std::string(info.name), std::string(row.name).substr(0, kOsNameSize - 1));
        EXPECT_EQ(info.processorKind, row.processorKind);
        EXPECT_EQ(info.is64Bit, row.processorKind >= 2 ? 1 : 0);
        EXPECT_EQ(info.isServer, row.isServer ? 1 : 0);
        EXPECT_EQ(info.isTerminalSuite, row.terminal ? 1 : 0);
        EXPECT_EQ(info.servicePack, row.m.servicePack);
        EXPECT_EQ(GetOSCode(), row.code);
        EXPECT_EQ(IsServerOS(), row.isServer);
    }
}

// The record is detected once per machine root: later changes of the identity do not show,
// another root detects again.
TEST_F(OsInfoTest, DetectedOncePerMachine) {
    testsupport::TempRoot root;
    EXPECT_EQ(GetOSCode(), kOsWinXP); // a new root is an XP machine
    reg_sz(kCurrentVersion, "CurrentVersion", "6.0");
    EXPECT_EQ(GetOSCode(), kOsWinXP);
    {
        testsupport::TempRoot other;
        reg_sz(kCurrentVersion, "CurrentVersion", "5.0");
        EXPECT_EQ(GetOSCode(), kOsWin2000);
    }
    EXPECT_TRUE(DetectOSVersion()); // an explicit detection reads again
    EXPECT_EQ(GetOSCode(), kOsVista);
}

TEST(OsInfoLayout, RecordOfTheManagerBuild) {
    static_assert(sizeof(OSInfo::servicePack) == 1);
    static_assert(offsetof(OSInfo, processorKind) == 4);
    static_assert(offsetof(OSInfo, is64Bit) == 8);
    static_assert(offsetof(OSInfo, servicePack) == 11);
    static_assert(offsetof(OSInfo, name) == 12);
    EXPECT_EQ(kOsLater, 0xF000u);
}

// ---- Rows the layer cannot produce, through the probe ------------------------------------

common_detail::OSProbe probe(DWORD platform, DWORD major, DWORD minor, const char* csd,
                             bool extended = true, BYTE productType = VER_NT_WORKSTATION) {
    common_detail::OSProbe p;
    p.haveVersion = true;
    p.extended = extended;
    p.version.dwOSVersionInfoSize = sizeof p.version;
    p.version.dwPlatformId = platform;
    p.version.dwMajorVersion = major;
    p.version.dwMinorVersion = minor;
    p.version.dwBuildNumber = 0x04000000 | 1111;
    std::strcpy(p.version.szCSDVersion, csd);
    p.version.wProductType = productType;
    p.version.wServicePackMajor = 2;
    p.haveNativeInfo = true;
    p.architecture = PROCESSOR_ARCHITECTURE_INTEL;
    p.serverR2 = [] { return 0; };
    p.windowsVersionText = [](std::string*) { return false; };
    p.productTypeText = [](std::string*) { return false; };
    p.hotfixQ246009Present = [] { return false; };
    return p;
}

TEST_F(OsInfoTest, ProbeOnlyRows) {
    struct ProbeRow {
        const char* what;
        common_detail::OSProbe p;
        bool ok;
        uint32_t code;
        const char* name;
        uint8_t isServer;
        uint32_t servicePack;
    };
    auto me = probe(VER_PLATFORM_WIN32_WINDOWS, 4, 10, " A");
    me.windowsVersionText = [](std::string* t) {
        *t = "4.10 Millennium";
        return true;
    };
    auto otherType = [](const char* text) {
        auto p = probe(VER_PLATFORM_WIN32_NT, 5, 0, "Service Pack 1", true, 0);
        p.productTypeText = [text](std::string* t) {
            if (!text)
                return false;
            *t = text;
            return true;
        };
        return p;
    };
    ProbeRow rows[] = {
        {"Win32s", probe(VER_PLATFORM_WIN32s, 1, 30, ""), true, kOsWin32s, "Microsoft Win32s", 0,
         0},
        {"95", probe(VER_PLATFORM_WIN32_WINDOWS, 4, 0, " A"), true, kOsWin95,
         "Microsoft Windows 95", 0, 0},
        {"95 OSR2 (B)", probe(VER_PLATFORM_WIN32_WINDOWS, 4, 0, " B"), true, kOsWin95,
         "Microsoft Windows 95 OSR2", 0, 0},
        {"95 OSR2 (C)", probe(VER_PLATFORM_WIN32_WINDOWS, 4, 0, " C"), true, kOsWin95,
         "Microsoft Windows 95 OSR2", 0, 0},
        {"98", probe(VER_PLATFORM_WIN32_WINDOWS, 4, 10, " B"), true, kOsWin98,
         "Microsoft Windows 98", 0, 0},
        {"98 SE", probe(VER_PLATFORM_WIN32_WINDOWS, 4, 10, " A"), true, kOsWin98,
         "Microsoft Windows 98 SE", 0, 0},
        {"Millennium through the registry", me, true, kOsWinMe,
         "Microsoft Windows Millennium Edition", 0, 0},
        {"Millennium 4.90", probe(VER_PLATFORM_WIN32_WINDOWS, 4, 90, ""), true, kOsWinMe,
         "Microsoft Windows Millennium Edition", 0, 0},
        {"9x other", probe(VER_PLATFORM_WIN32_WINDOWS, 4, 50, ""), true, 0, "", 0, 0},
        {"unknown platform", probe(7, 5, 1, ""), false, 0, "Unknown", 0, 0},
        {"product type text WinNT", otherType("winnt"), true, kOsWin2000,
         "Microsoft Windows 2000 Workstation 5.0 Service Pack 1 (Build 1111)", 0, 2},
        {"product type text LanmanNT", otherType("LANMANNT"), true, kOsWin2000,
         "Microsoft Windows 2000 Server 5.0 Service Pack 1 (Build 1111)", 1, 2},
        {"product type text ServerNT", otherType("ServerNT"), true, kOsWin2000,
         "Microsoft Windows 2000 Advanced Server 5.0 Service Pack 1 (Build 1111)", 1, 2},
        {"product type unreadable", otherType(nullptr), true, kOsWin2000,
         "Microsoft Windows 2000 5.0 Service Pack 1 (Build 1111)", 0, 2},
        {"no extended data", probe(VER_PLATFORM_WIN32_NT, 5, 1, "Service Pack 12", false), true,
         kOsWinXP, "Microsoft Windows XP", 0, 12},
        {"no extended data, other text", probe(VER_PLATFORM_WIN32_NT, 5, 1, "Service Pack", false),
         true, kOsWinXP, "Microsoft Windows XP", 0, 0},
    };
    for (const ProbeRow& r : rows) {
        SCOPED_TRACE(r.what);
        OSInfo info;
        std::memset(&info, 0x7f, sizeof info);
        EXPECT_EQ(common_detail::DetectFromProbe(r.p, &info), r.ok);
        EXPECT_EQ(info.osCode, r.code);
        EXPECT_STREQ(info.name, r.name);
        EXPECT_EQ(info.isServer, r.isServer);
        EXPECT_EQ(info.servicePack, r.servicePack);
    }
}

TEST_F(OsInfoTest, ProcessorKinds) {
    struct {
        bool native;
        WORD arch;
        uint32_t kind;
        uint8_t is64;
    } rows[] = {{false, PROCESSOR_ARCHITECTURE_AMD64, 1, 0}, // no GetNativeSystemInfo
                {true, PROCESSOR_ARCHITECTURE_INTEL, 1, 0},
                {true, PROCESSOR_ARCHITECTURE_AMD64, 2, 1},
                {true, PROCESSOR_ARCHITECTURE_IA64, 3, 1},
                {true, 5 /* ARM */, 0, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.arch);
        auto p = probe(VER_PLATFORM_WIN32_NT, 5, 1, "");
        p.haveNativeInfo = r.native;
        p.architecture = r.arch;
        OSInfo info;
        ASSERT_TRUE(common_detail::DetectFromProbe(p, &info));
        EXPECT_EQ(info.processorKind, r.kind);
        EXPECT_EQ(info.is64Bit, r.is64);
    }
}

// A name longer than the record holds is cut inside it.
TEST_F(OsInfoTest, LongNamesStayInTheRecord) {
    std::string csd(127, 'S');
    auto p = probe(VER_PLATFORM_WIN32_NT, 5, 2, csd.c_str(), true, VER_NT_SERVER);
    p.architecture = PROCESSOR_ARCHITECTURE_IA64;
    p.version.wSuiteMask = VER_SUITE_DATACENTER;
    OSInfo info;
    std::memset(&info, 0x7f, sizeof info);
    ASSERT_TRUE(common_detail::DetectFromProbe(p, &info));
    EXPECT_EQ(std::strlen(info.name), kOsNameSize - 1);
    EXPECT_EQ(std::string(info.name).rfind("Microsoft Windows Server 2003, Datacenter", 0), 0u);
}

common_detail::OSProbe failing_probe() {
    return common_detail::OSProbe{};
}

TEST_F(OsInfoTest, FailedDetectionAnswersFailureValues) {
    testsupport::TempRoot root;
    common_detail::OverrideProbeForTests(failing_probe);
    EXPECT_FALSE(DetectOSVersion());
    EXPECT_EQ(GetOSCode(), 0u);
    EXPECT_FALSE(IsServerOS());
    OSInfo info;
    std::memset(&info, 0x7f, sizeof info);
    EXPECT_FALSE(GetOSInfo(&info));
    const OSInfo zero{};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    EXPECT_FALSE(GetOSInfo(nullptr));
    // The flag stays clear: the next accessor detects again.
    common_detail::OverrideProbeForTests(nullptr);
    EXPECT_EQ(GetOSCode(), kOsWinXP);
}

} // namespace
