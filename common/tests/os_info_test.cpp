// OS version and edition detection (manager build): one machine identity per row of the
// decision table, set in the registry of a fresh machine root. Only what no machine answers (a
// version call that fails outright, an architecture the layer does not simulate) goes through
// the probe directly.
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

// Checks the manager build's detection from registry values to finished record. The table tests
// write one identity per row into a fresh root, run DetectOSVersion and compare the OSInfo record
// and the accessors with the row. Other tests fix when a detected record is reused, when detection
// runs again, and where the fields of the record lie. Two cases bypass the registry: one installs
// a replacement probe function, the other edits a probe result and hands it to DetectFromProbe. A
// replacement probe applies beyond the root it was set under, so the fixture removes it after each
// test.
const std::string kCurrentVersion = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const std::string kProductOptions = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
const std::string kEnvironment =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const std::string kLayer = "HKLM\\SYSTEM\\WinLayer";
// With this key present, "Service Pack 6" on NT 4.0 is reported as "Service Pack 6a"; without it
// the text stays as it was written.
const std::string kHotfix = kCurrentVersion + "\\Hotfix\\Q246009";
const std::string kWindowsVersion = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

// A machine identity as the registry of the root holds it.
struct Machine {
    const char* version; // CurrentVersion "major.minor"
    const char* build;
    // Copied into the name with its own spelling, so "service pack 6" stays in lower case. On
    // systems without the extended record it is also the source of the service-pack number.
    const char* csd;
    const char* productType; // "WinNT", "LanmanNT", "ServerNT"
    unsigned suite;
    // Serves both as input to the layer and as the number expected back. In rows where detection
    // reads the number from the text instead, the two must agree, as 12 and "Service Pack 12" do.
    unsigned servicePack;
    const char* arch; // "x86", "AMD64", "IA64"
    // The members from here on have defaults, so a row can stop after the architecture and
    // describe a machine without these extras.
    unsigned serverR2 = 0;
    bool hotfix = false;
    unsigned majorNumber = 0;   // CurrentMajorVersionNumber, 0: absent
    int productTypeNumber = -1; // the layer's wProductType, -1: absent (from the text)
};

// Pairs an identity with the record it must produce. The masks show which edition wins when
// several bits are set: 0x82 is named Datacenter, although 0x2 without 0x80 gives Enterprise or
// Advanced Server; 0x300 gives Home Edition where 0x100 gives Professional; 0x410 gives Standard
// where 0x400 alone gives Web. A new row should keep such combinations covered, because they
// depend on the order in which the bits are tested.
struct Row {
    const char* what;
    Machine m;
    // May be 0 for a detection that succeeds: version 5.3 has no product of its own, so its name
    // begins with the space before "Professional". Version 5.2 maps to two codes, XP for the
    // "WinNT" x64 machine and Server 2003 for the server types.
    uint32_t code;
    const char* name;
    // 1 for x86, 2 for AMD64 and 3 for IA64, but 1 again for version 5.0 on 64-bit hardware, where
    // the native architecture cannot be asked for.
    uint32_t processorKind;
    // Needs both a server product type and an extended record: NT 4.0 Server SP5 is expected as
    // false, while the same system with SP6 is true.
    bool isServer;
    // True in the rows whose mask is exactly 0x10 or 0x100, provided there is an extended record.
    // A further bit turns it off, as 0x12, 0x300 and 0x410 show, and NT 3.51 with 0x10 is false as
    // well.
    bool terminal;
};

// Overwrites the XP identity of a new root with the row's values. It has to run before anything
// queries the OS, or the record kept for the root would still describe XP.
void install_machine(const Machine& m) {
    reg_sz(kCurrentVersion, "CurrentVersion", m.version);
    // Written only when set, so that the other rows are detected from the "major.minor" text
    // alone. With 10 here, a machine whose text says 6.3 is still expected under the code for
    // later versions.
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
    // Zero is a real value here and must be written: it gives an extended record without a product
    // type, which sends detection to the ProductOptions text. Testing for nonzero, as done for the
    // major number, would lose those rows.
    if (m.productTypeNumber >= 0)
        reg_dword(kLayer, "ProductType", static_cast<unsigned>(m.productTypeNumber));
    // Last: a 64-bit machine redirects the 32-bit program's view of SOFTWARE.
    reg_sz(kEnvironment, "PROCESSOR_ARCHITECTURE", m.arch);
}

// clang-format off
const Row kRows[] = {
    {"NT 4.0 Workstation SP6a", {"4.0", "1381", "Service Pack 6", "WinNT", 0, 6, "x86", 0, true},
     kOsWinNT4, "Microsoft Windows NT Workstation 4.0 Service Pack 6a (Build 1381)", 1, false, false},
    {"NT 4.0 Workstation SP6 without the hotfix", {"4.0", "1381", "service pack 6", "WinNT", 0, 6, "x86"},
     kOsWinNT4, "Microsoft Windows NT Workstation 4.0 service pack 6 (Build 1381)", 1, false, false},
    {"NT 4.0 Server Enterprise SP6", {"4.0", "1381", "Service Pack 6", "ServerNT", 0x2, 6, "x86"},
     kOsWinNT4, "Microsoft Windows NT Server 4.0, Enterprise Edition Service Pack 6 (Build 1381)", 1, true, false},
    // Before 4.0 SP6 there is no extended record: no edition, the service pack from its text.
    {"NT 4.0 Server SP5", {"4.0", "1381", "Service Pack 5", "ServerNT", 0x2, 5, "x86"},
     kOsWinNT4, "Microsoft Windows NT", 1, false, false},
    {"NT 3.51 Server SP5", {"3.51", "1057", "Service Pack 5", "LanmanNT", 0x10, 5, "x86"},
     kOsWinNT4, "Microsoft Windows NT", 1, false, false},
    {"NT 4.0 with a service-pack text without number", {"4.0", "1381", "Service Pack", "WinNT", 0, 0, "x86"},
     kOsWinNT4, "Microsoft Windows NT", 1, false, false},
    {"NT 3.51 with a two-digit service pack", {"3.51", "1057", "Service Pack 12", "WinNT", 0, 12, "x86"},
     kOsWinNT4, "Microsoft Windows NT", 1, false, false},
    // An extended record without a product type: the ProductOptions text decides.
    {"product type text WinNT", {"5.0", "2195", "Service Pack 1", "winnt", 0, 1, "x86", 0, false, 0, 0},
     kOsWin2000, "Microsoft Windows 2000 Workstation 5.0 Service Pack 1 (Build 2195)", 1, false, false},
    {"product type text LanmanNT", {"5.0", "2195", "Service Pack 1", "LANMANNT", 0, 1, "x86", 0, false, 0, 0},
     kOsWin2000, "Microsoft Windows 2000 Server 5.0 Service Pack 1 (Build 2195)", 1, true, false},
    {"product type text ServerNT", {"5.0", "2195", "Service Pack 1", "ServerNT", 0, 1, "x86", 0, false, 0, 0},
     kOsWin2000, "Microsoft Windows 2000 Advanced Server 5.0 Service Pack 1 (Build 2195)", 1, true, false},
    {"product type text of another kind", {"5.0", "2195", "Service Pack 1", "Embedded", 0, 1, "x86", 0, false, 0, 0},
     kOsWin2000, "Microsoft Windows 2000 5.0 Service Pack 1 (Build 2195)", 1, false, false},
    {"product type text too long to read", {"5.0", "2195", "Service Pack 1",
      "ServerNT                                                                        x", 0, 1, "x86", 0, false, 0, 0},
     kOsWin2000, "Microsoft Windows 2000 5.0 Service Pack 1 (Build 2195)", 1, false, false},
    // No GetNativeSystemInfo before 5.1: a 32-bit processor even on a 64-bit machine.
    {"2000 on a 64-bit machine", {"5.0", "2195", "Service Pack 4", "WinNT", 0, 4, "AMD64"},
     kOsWin2000, "Microsoft Windows 2000 Professional Service Pack 4 (Build 2195)", 1, false, false},
    {"2000 Server on Itanium", {"5.0", "2195", "Service Pack 4", "ServerNT", 0, 4, "IA64"},
     kOsWin2000, "Microsoft Windows 2000 Server Service Pack 4 (Build 2195)", 1, true, false},
    {"Server 2003 Datacenter Itanium, a service-pack text filling its field",
     {"5.2", "3790", "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS",
      "ServerNT", 0x80, 2, "IA64"},
     kOsWin2003, "Microsoft Windows Server 2003, Datacenter Edition for Itanium-based Systems " "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", 3, true, false},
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
    // Runs even when a test stops at a failed ASSERT, so a replacement probe cannot reach the next
    // test, which would then see no version at all.
    void TearDown() override { common_detail::OverrideProbeForTests(nullptr); }
};

// Runs each identity through an explicit detection and checks the filled record first, then the
// accessors that answer from the same detection. The row's text is traced on failure, since many
// rows differ in one value only.
TEST_F(OsInfoTest, MachineIdentityTable) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        testsupport::TempRoot root; // detection is kept per machine root
        install_machine(row.m);
        EXPECT_TRUE(DetectOSVersion());
        OSInfo info;
        // Fills the record with a value no row expects, so a field that GetOSInfo does not write
        // fails its comparison.
        std::memset(&info, 0x7f, sizeof info);
        ASSERT_TRUE(GetOSInfo(&info));
        EXPECT_EQ(info.osCode, row.code);
        // The Itanium names are longer than the record holds: they are cut to 99 characters.
        EXPECT_EQ(std::string(info.name), std::string(row.name).substr(0, kOsNameSize - 1));
        EXPECT_EQ(info.processorKind, row.processorKind);
        // Derived from the kind and not stored in the row: AMD64 (2) and IA64 (3) count as 64-bit,
        // x86 (1) does not.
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
    // This first query is what detects and stores the record; the version written next comes too
    // late for it.
    EXPECT_EQ(GetOSCode(), kOsWinXP); // a new root is an XP machine
    reg_sz(kCurrentVersion, "CurrentVersion", "6.0");
    EXPECT_EQ(GetOSCode(), kOsWinXP);
    {
        // The inner root becomes the current machine until the end of the block. It starts without
        // a record, so its first query sees the 5.0 just written.
        testsupport::TempRoot other;
        reg_sz(kCurrentVersion, "CurrentVersion", "5.0");
        EXPECT_EQ(GetOSCode(), kOsWin2000);
    }
    // The outer root is current again and still holds the 6.0 written earlier. With the seeded
    // workstation product type, that version is Vista.
    EXPECT_TRUE(DetectOSVersion()); // an explicit detection reads again
    EXPECT_EQ(GetOSCode(), kOsVista);
}

// Pins the binary layout of the record, with the offsets checked at compile time. The one-byte
// service pack at offset 11 puts the name at 12. In the task build that field takes four bytes and
// the code for later versions is 0xFC00, so records and codes must not be mixed between the two
// builds.
TEST(OsInfoLayout, RecordOfTheManagerBuild) {
    static_assert(sizeof(OSInfo::servicePack) == 1);
    static_assert(offsetof(OSInfo, processorKind) == 4);
    static_assert(offsetof(OSInfo, is64Bit) == 8);
    static_assert(offsetof(OSInfo, servicePack) == 11);
    static_assert(offsetof(OSInfo, name) == 12);
    EXPECT_EQ(kOsLater, 0xF000u);
}

// ---- Platforms before NT ----------------------------------------------------------------

// A Win32s, Windows 9x or CE machine: PlatformId and the values those systems keep under
// SOFTWARE\Microsoft\Windows\CurrentVersion.
struct OlderMachine {
    const char* what;
    unsigned platform;
    const char* number;      // VersionNumber "major.minor.build"
    // The letter's meaning depends on the version: " B" and " C" turn 95 into OSR2 while " A"
    // leaves its name alone, but " A " turns 98 into SE. The surrounding spaces are part of the
    // input and must not disturb the match.
    const char* letters;     // SubVersionNumber, the release letters of szCSDVersion
    // Tells Millennium from 98 when both report 4.10: a text of "Windows Millennium Beta" gives
    // the Millennium code. Without any text, 4.10 stays Windows 98.
    const char* versionText; // Version, null: absent
    // False only for a platform that detection does not know. A 9x version that matches no
    // product, such as 4.50, still succeeds, with code 0 and an empty name.
    bool ok;
    uint32_t code;
    const char* name;
};

// Leaves the NT values of the seeded root in place. The platform number alone must steer detection
// to the values written here.
void install_older(const OlderMachine& m) {
    reg_dword(kLayer, "PlatformId", m.platform);
    reg_sz(kWindowsVersion, "VersionNumber", m.number);
    reg_sz(kWindowsVersion, "SubVersionNumber", m.letters);
    if (m.versionText)
        reg_sz(kWindowsVersion, "Version", m.versionText);
}

const OlderMachine kOlderRows[] = {
    {"Win32s", 0, "3.10.0", "", nullptr, true, kOsWin32s, "Microsoft Win32s"},
    {"95", 1, "4.0.950", "", "Windows 95", true, kOsWin95, "Microsoft Windows 95"},
    {"95 OSR1 (A)", 1, "4.0.950", " A", "Windows 95", true, kOsWin95, "Microsoft Windows 95"},
    {"95 OSR2 (B)", 1, "4.0.1111", " B", "Windows 95", true, kOsWin95, "Microsoft Windows 95 OSR2"},
    {"95 OSR2.5 (C)", 1, "4.0.1212", " C", "Windows 95", true, kOsWin95,
     "Microsoft Windows 95 OSR2"},
    {"98", 1, "4.10.1998", "", "Windows 98", true, kOsWin98, "Microsoft Windows 98"},
    {"98 SE", 1, "4.10.2222", " A ", "Windows 98", true, kOsWin98, "Microsoft Windows 98 SE"},
    {"98 without its Version text", 1, "4.10.1998", "", nullptr, true, kOsWin98,
     "Microsoft Windows 98"},
    {"Millennium reporting 4.10", 1, "4.10.2499", " A", "Windows Millennium Beta", true, kOsWinMe,
     "Microsoft Windows Millennium Edition"},
    {"Millennium 4.90", 1, "4.90.3000", "", "Windows Millennium Edition", true, kOsWinMe,
     "Microsoft Windows Millennium Edition"},
    {"9x of another version", 1, "4.50.0", "", nullptr, true, 0, ""},
    {"CE: an unknown platform", 3, "5.0.1400", "", nullptr, false, 0, "Unknown"},
};

TEST_F(OsInfoTest, OlderPlatformTable) {
    for (const OlderMachine& row : kOlderRows) {
        SCOPED_TRACE(row.what);
        testsupport::TempRoot root;
        install_older(row);
        // Detection comes first and its result must agree with that of GetOSInfo below, for the
        // failing row too.
        EXPECT_EQ(DetectOSVersion(), row.ok);
        OSInfo info;
        std::memset(&info, 0x7f, sizeof info);
        EXPECT_EQ(GetOSInfo(&info), row.ok);
        // These two checks stand before the failure branch because they hold either way: a failed
        // detection answers code 0 and "not a server".
        EXPECT_EQ(GetOSCode(), row.code);
        EXPECT_FALSE(IsServerOS());
        if (!row.ok) { // a failed detection gives the caller an all-zero record
            const OSInfo zero{};
            // Compares the whole record at once, so a single byte left over from the 0x7f fill is
            // noticed, in the name buffer as well.
            EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
            continue;
        }
        EXPECT_EQ(info.osCode, row.code);
        EXPECT_STREQ(info.name, row.name);
        EXPECT_EQ(info.processorKind, kProcessorX86); // no GetNativeSystemInfo
        EXPECT_EQ(info.is64Bit, 0);
        EXPECT_EQ(info.isServer, 0);
        EXPECT_EQ(info.isTerminalSuite, 0);
        // The release letters affect the name only; 98 SE and 95 OSR2 also report service pack 0.
        EXPECT_EQ(info.servicePack, 0);
    }
}

// The failure values of the accessors, and the detection retried afterwards: the flag stays
// clear, so the next accessor detects again.
TEST_F(OsInfoTest, FailedDetectionAnswersFailureValues) {
    testsupport::TempRoot root;
    reg_dword(kLayer, "PlatformId", 3); // Windows CE: no row
    EXPECT_FALSE(DetectOSVersion());
    EXPECT_EQ(GetOSCode(), 0u);
    EXPECT_FALSE(IsServerOS());
    OSInfo info;
    std::memset(&info, 0x7f, sizeof info);
    EXPECT_FALSE(GetOSInfo(&info));
    const OSInfo zero{};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    // A null record must give false and not be written through.
    EXPECT_FALSE(GetOSInfo(nullptr));
    // Makes the root an NT machine again, so the seeded XP identity counts. No explicit detection
    // is needed: a failure is not stored, whereas a successful record would have hidden this
    // change.
    reg_dword(kLayer, "PlatformId", 2);
    EXPECT_EQ(GetOSCode(), kOsWinXP);
}

// ---- What no machine identity gives, through the probe -----------------------------------

common_detail::OSProbe failing_probe() {
    return common_detail::OSProbe{}; // neither version call answered
}

// Every Windows answers GetVersionExA with the plain record; only a broken system fails both.
TEST_F(OsInfoTest, NoVersionAtAllFailsDetection) {
    testsupport::TempRoot root;
    // Replaces the function that gathers the version data, so the valid XP identity in the root is
    // never consulted while it is set.
    common_detail::OverrideProbeForTests(failing_probe);
    EXPECT_FALSE(DetectOSVersion());
    EXPECT_EQ(GetOSCode(), 0u);
    EXPECT_FALSE(IsServerOS());
    OSInfo info;
    std::memset(&info, 0x7f, sizeof info);
    EXPECT_FALSE(GetOSInfo(&info));
    const OSInfo zero{};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    // Null brings the normal probe back. The query after it must find XP in the same root, which
    // shows that the failure was not kept.
    common_detail::OverrideProbeForTests(nullptr);
    EXPECT_EQ(GetOSCode(), kOsWinXP);
}

// The layer simulates x86, x64 and Itanium machines only; another architecture (ARM) has no
// processor kind.
TEST_F(OsInfoTest, AnotherArchitectureHasNoProcessorKind) {
    testsupport::TempRoot root;
    // Starts from the real probe of the seeded XP root, so the architecture is the only value that
    // differs from a normal machine.
    common_detail::OSProbe p = common_detail::ProbeSystem();
    // Without native information the processor would count as x86, as on Windows 2000, and the
    // changed architecture below would prove nothing.
    ASSERT_TRUE(p.haveNativeInfo);
    p.architecture = 5; // PROCESSOR_ARCHITECTURE_ARM
    OSInfo info;
    ASSERT_TRUE(common_detail::DetectFromProbe(p, &info));
    EXPECT_EQ(info.osCode, kOsWinXP);
    // An unknown architecture gives 0, not the x86 fallback of 1, and detection as a whole still
    // succeeds with the XP code.
    EXPECT_EQ(info.processorKind, 0u);
    EXPECT_EQ(info.is64Bit, 0);
}

} // namespace
