// OS version and edition detection in the task program's build: every version from 6.1 on is
// "later", the service pack is a 32-bit field, and the build's own accessors.
// common-variant: task
#include "common/os_info.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using testsupport::reg_dword;
using testsupport::reg_sz;

namespace {

// Checks what the task program's detection reports for simulated machines: a test writes an
// identity into the registry of a fresh machine root, then asks GetOSInfo, GetOSName and the
// yes/no accessors about it. The root must exist before the writes, and the writes must come
// before the first query, because a detected record is kept for its root. One table covers the NT
// versions; separate tests cover the seeded XP machine, a 2003 server, Windows 9x and a platform
// that detection rejects.
const std::string kCurrentVersion = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const std::string kProductOptions = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
const std::string kEnvironment =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const std::string kLayer = "HKLM\\SYSTEM\\WinLayer";

struct Row {
    const char* what;
    const char* version;
    const char* build;
    const char* csd;
    const char* productType;
    unsigned suite, servicePack;
    const char* arch;
    uint32_t code;
    const char* name;
};

// From 6.1 on, client and server rows share one code and one name prefix, so the product type only
// chooses between "Professional" and "Server 4.0". An empty service-pack text still leaves its
// separator, which is why those names have two spaces before "(Build".
const Row kRows[] = {
    {"XP Professional SP3", "5.1", "2600", "Service Pack 3", "WinNT", 0x100, 3, "x86", kOsWinXP,
     "Microsoft Windows XP Professional Service Pack 3 (Build 2600)"},
    {"Vista", "6.0", "6000", "", "WinNT", 0, 0, "x86", kOsVista,
     "Microsoft Windows Vista Professional  (Build 6000)"},
    {"Server 2008", "6.0", "6001", "Service Pack 1", "ServerNT", 0, 1, "AMD64", kOsServer2008,
     "Windows Server 2008 Server 4.0 Service Pack 1 (Build 6001)"},
    {"7 Professional", "6.1", "7601", "Service Pack 1", "WinNT", 0x100, 1, "AMD64", 0xFC00,
     "Windows Server 2008 o Posterior Professional Service Pack 1 (Build 7601)"},
    {"2008 R2", "6.1", "7600", "", "ServerNT", 0, 0, "AMD64", 0xFC00,
     "Windows Server 2008 o Posterior Server 4.0  (Build 7600)"},
    {"8", "6.2", "9200", "", "WinNT", 0, 0, "x86", 0xFC00,
     "Windows Server 2008 o Posterior Professional  (Build 9200)"},
};

TEST(OsInfoTaskTest, LaterVersionsStartAtSixOne) {
    EXPECT_EQ(kOsLater, 0xFC00u);
    static_assert(sizeof(OSInfo::servicePack) == 4);
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.what);
        // Built inside the loop so that each row is detected anew; a shared root would keep
        // answering with the first row's record.
        testsupport::TempRoot root;
        reg_sz(kCurrentVersion, "CurrentVersion", r.version);
        reg_sz(kCurrentVersion, "CurrentBuildNumber", r.build);
        reg_sz(kCurrentVersion, "CSDVersion", r.csd);
        reg_sz(kProductOptions, "ProductType", r.productType);
        reg_dword(kLayer, "SuiteMask", r.suite);
        reg_dword(kLayer, "ServicePackMajor", r.servicePack);
        reg_sz(kEnvironment, "PROCESSOR_ARCHITECTURE", r.arch);
        OSInfo info;
        ASSERT_TRUE(GetOSInfo(&info));
        EXPECT_EQ(info.osCode, r.code);
        EXPECT_STREQ(info.name, r.name);
        EXPECT_EQ(info.servicePack, r.servicePack);
        char name[16];
        std::memset(name, 0x7f, sizeof name);
        // A size of 11 leaves room for 10 characters and the terminator at index 10, so a long
        // name is cut and the call still succeeds: "Microsoft Windows XP..." becomes "Microsoft ".
        ASSERT_TRUE(GetOSName(name, 11));
        EXPECT_EQ(std::string(name), std::string(r.name).substr(0, 10));
        // Index 11 is the first byte past the size passed in; the fill value must survive there.
        EXPECT_EQ(name[11], 0x7f);
    }
}

TEST(OsInfoTaskTest, Accessors) {
    testsupport::TempRoot root;
    // The seeded machine: XP Professional SP3, 32-bit, single-user terminal services.
    EXPECT_TRUE(IsWinXP());
    EXPECT_FALSE(IsWin2000());
    EXPECT_FALSE(IsWin2003());
    EXPECT_FALSE(IsVista());
    EXPECT_TRUE(IsNTFamily());
    EXPECT_FALSE(IsWin9xFamily());
    EXPECT_FALSE(Is64BitOS());
    EXPECT_TRUE(IsTerminalSuite());
    EXPECT_FALSE(IsServerOS());

    // The second root is set up while the first still exists. The accessors must follow the newer
    // one and not the XP record already detected for the first.
    testsupport::TempRoot server;
    reg_sz(kCurrentVersion, "CurrentVersion", "5.2");
    reg_sz(kProductOptions, "ProductType", "ServerNT");
    reg_dword(kLayer, "SuiteMask", 0x2);
    reg_sz(kEnvironment, "PROCESSOR_ARCHITECTURE", "AMD64");
    EXPECT_TRUE(IsWin2003());
    EXPECT_TRUE(Is64BitOS());
    EXPECT_TRUE(IsServerOS());
    EXPECT_FALSE(IsTerminalSuite());
}

// Windows 9x machines: PlatformId 1 and the values 9x keeps under
// SOFTWARE\Microsoft\Windows\CurrentVersion.
TEST(OsInfoTaskTest, AccessorsOfWindows9x) {
    const std::string kWindowsVersion = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    struct {
        const char* number;  // VersionNumber
        const char* letters; // SubVersionNumber
        bool is95, is98, isMe;
        const char* name;
    } rows[] = {{"4.0.1111", " B", true, false, false, "Microsoft Windows 95 OSR2"},
                {"4.10.2222", " A ", false, true, false, "Microsoft Windows 98 SE"},
                {"4.90.3000", "", false, false, true, "Microsoft Windows Millennium Edition"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        testsupport::TempRoot root;
        // This alone moves the root away from the NT family, since a fresh root is otherwise an XP
        // machine.
        reg_dword(kLayer, "PlatformId", 1);
        reg_sz(kWindowsVersion, "VersionNumber", r.number);
        reg_sz(kWindowsVersion, "SubVersionNumber", r.letters);
        EXPECT_EQ(IsWin95(), r.is95);
        EXPECT_EQ(IsWin98(), r.is98);
        EXPECT_EQ(IsWinMe(), r.isMe);
        EXPECT_TRUE(IsWin9xFamily());
        EXPECT_FALSE(IsNTFamily());
        // Windows 95 and NT 4.0 both report version 4.0, so the platform has to separate them.
        EXPECT_FALSE(IsWinNT4());
        char name[64];
        ASSERT_TRUE(GetOSName(name, sizeof name));
        EXPECT_STREQ(name, r.name);
    }
}

// A platform with no row (Windows CE): every accessor answers its failure value.
TEST(OsInfoTaskTest, AccessorsAfterAFailedDetection) {
    testsupport::TempRoot root;
    reg_dword(kLayer, "PlatformId", 3);
    // Starts out non-empty so that the check below proves the failed call clears the buffer.
    char name[8] = "x";
    EXPECT_FALSE(GetOSName(name, sizeof name));
    EXPECT_STREQ(name, "");
    EXPECT_FALSE(IsWin9xFamily());
    EXPECT_FALSE(IsNTFamily());
    EXPECT_FALSE(IsServer2008());
    EXPECT_FALSE(Is64BitOS());
    OSInfo info;
    // The fill makes a field that the failed call leaves untouched show up as nonzero.
    std::memset(&info, 0x7f, sizeof info);
    EXPECT_FALSE(GetOSInfo(&info));
    EXPECT_EQ(info.osCode, 0u);
    EXPECT_EQ(info.servicePack, 0u);
}

} // namespace
