// Grants on keys and files (allow, deny and inherited ACEs), descriptors for trees and shared
// objects, window-station ACEs, SID texts and the administrator check.
#include "common/security_helpers.h"

#include "support/machine_root.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Checks the access-control helpers by writing a known DACL in SDDL, calling one helper and
// comparing the DACL read back as text. Sid and Descriptor own the parsed inputs, while KeyDacl,
// FileDacl and DaclText turn a stored descriptor into text again. Expected strings go through Sddl
// first, so both sides have the same spelling. The cases that touch keys, files or shared objects
// first create a TempRoot, which gives them a machine state of their own. The token cases replace
// the process token instead and have to put it back at the end.
const char kUser[] = "S-1-5-21-1-2-3-1000";
const char kKey[] = "SOFTWARE\\GrantTest";

// Owns a SID that ConvertStringSidToSidA allocates, which has to be released with LocalFree. If
// the text does not parse, sid stays null and LocalFree accepts that. A copy would free the same
// block twice, so keep objects of this type local and uncopied.
struct Sid {
    PSID sid = nullptr;
    explicit Sid(const char* text) { ConvertStringSidToSidA(text, &sid); }
    ~Sid() { LocalFree(sid); }
};

// Returns "?" when the conversion fails. That text is no valid SDDL, so a failure shows up as a
// mismatch in the calling test instead of passing as an empty DACL.
std::string DaclText(PSECURITY_DESCRIPTOR sd) {
    LPSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
        return "?";
    std::string out = text;
    LocalFree(text);
    return out;
}

// Owns a self-relative descriptor parsed from SDDL and frees it with LocalFree. A text that does
// not parse fails the test and prints the text, but the constructor still finishes with sd null.
struct Descriptor {
    PSECURITY_DESCRIPTOR sd = nullptr;
    explicit Descriptor(const std::string& sddl) {
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
            sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            << sddl;
    }
    ~Descriptor() { LocalFree(sd); }
};

// Reads in two steps: the first call has no buffer and only fills in the size, the second fetches
// the descriptor. READ_CONTROL is the right needed to read a DACL.
std::string KeyDacl() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, READ_CONTROL, &key) != ERROR_SUCCESS)
        return "?";
    DWORD size = 0;
    RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
    std::vector<BYTE> sd(size);
    RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, sd.data(), &size);
    RegCloseKey(key);
    return DaclText(sd.data());
}

// Creates the key if it is not there yet, so each new root can start from this call. The ASSERT
// leaves only this helper, not the test that called it.
void SetKeyDacl(const std::string& sddl) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    Descriptor d(sddl);
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, d.sd), ERROR_SUCCESS);
    RegCloseKey(key);
}

// Works like KeyDacl, asking for the size first. The result of the size call is ignored because it
// is expected to fail for want of a buffer; only the second call decides whether "?" comes back.
std::string FileDacl(const char* path) {
    DWORD size = 0;
    GetFileSecurityA(path, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
    std::vector<BYTE> sd(size);
    if (!GetFileSecurityA(path, DACL_SECURITY_INFORMATION, sd.data(), size, &size))
        return "?";
    return DaclText(sd.data());
}

// The layer's SDDL output for the DACLs the cases write.
std::string Sddl(const std::string& dacl) {
    // The round trip through a descriptor settles how rights are written. A mask given in hex and
    // the same mask given as a two-letter code come out as one text, so comparisons depend on the
    // rights and not on the notation.
    Descriptor d(dacl);
    return DaclText(d.sd);
}

// A std::string, so that the SDDL pieces below can be joined with +, which does not work between a
// literal and a char pointer.
const std::string U = kUser;

// One grant: the DACL the key starts with and the DACL expected after the user has been given
// KEY_ALL_ACCESS.
struct GrantCase {
    const char* what;
    std::string before;
    std::string after;
};

// Explicit allow ACEs of the user are replaced, while deny ACEs, inherited ACEs and those of other
// accounts must survive.
TEST(SecurityGrant, KeyGrantReplacesOnlyExplicitAllows) {
    // In the first case the user's explicit KR entry disappears and one KA entry is placed after
    // the last explicit ACE but before the inherited one, which keeps explicit entries ahead of
    // inherited ones. In the last case there is no DACL, which means unrestricted access; a new
    // DACL naming only the user would shut out LocalSystem and Administrators, so both are added
    // first.
    const GrantCase cases[] = {
        {"allow replaced, deny and inherited kept",
         "D:(D;;KW;;;" + U + ")(A;;KR;;;" + U + ")(A;;KA;;;SY)(A;ID;KR;;;" + U + ")",
         "D:(D;;KW;;;" + U + ")(A;;KA;;;SY)(A;OICI;KA;;;" + U + ")(A;ID;KR;;;" + U + ")"},
        {"new SID after the explicit ACEs", "D:(A;;KA;;;SY)(A;ID;KA;;;BA)",
         "D:(A;;KA;;;SY)(A;OICI;KA;;;" + U + ")(A;ID;KA;;;BA)"},
        {"no DACL: LocalSystem and Administrators first", "D:NO_ACCESS_CONTROL",
         "D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;KA;;;" + U + ")"},
    };
    Sid user(kUser);
    for (const GrantCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new root for each case, so the key of the previous case cannot affect this one.
        testsupport::TempRoot root;
        SetKeyDacl(c.before);
        ASSERT_TRUE(AddAccessRightsToKey(HKEY_LOCAL_MACHINE, kKey, user.sid, KEY_ALL_ACCESS));
        EXPECT_EQ(KeyDacl(), Sddl(c.after));
    }
}

// Files follow the same replacement rules as keys. The test then goes through the variant that
// takes an account name, and through the failures, which are reported on standard output.
TEST(SecurityGrant, FileGrantAndAccountNames) {
    testsupport::TempRoot root;
    const char* path = "C:\\granted.txt";
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    Descriptor d("D:(D;;FW;;;" + U + ")(A;;FR;;;" + U + ")(A;;FA;;;SY)(A;ID;FR;;;BU)");
    ASSERT_TRUE(SetFileSecurityA(path, DACL_SECURITY_INFORMATION, d.sd));
    Sid user(kUser);
    ASSERT_TRUE(AddAccessRightsToFile(path, user.sid, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE));
    // The mask is FILE_GENERIC_READ (0x120089) combined with FILE_GENERIC_EXECUTE (0x1200a0),
    // which gives 0x1200a9. SDDL has no single code for the combination, so it stays in hex.
    EXPECT_EQ(FileDacl(path),
              Sddl("D:(D;;FW;;;" + U + ")(A;;FA;;;SY)(A;OICI;0x1200a9;;;" + U + ")(A;ID;FR;;;BU)"));

    // The name Everyone has to resolve to S-1-1-0, which SDDL writes as WD.
    ASSERT_TRUE(GrantAccountAccessToFile(path, "Everyone", FILE_GENERIC_READ));
    EXPECT_NE(FileDacl(path).find("(A;OICI;FR;;;WD)"), std::string::npos) << FileDacl(path);
    // Capturing starts after the successful grants, so the text checked below comes from the two
    // failing calls alone. Error 2 is ERROR_FILE_NOT_FOUND, here for the absent key.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(GrantAccountAccessToFile(path, "NoSuchAccount", FILE_GENERIC_READ));
    EXPECT_FALSE(AddAccessRightsToKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Absent", user.sid, 1));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("LookupAccountName() failed. Error "), std::string::npos) << out;
    EXPECT_NE(out.find("RegOpenKeyEx() failed. Error 2\n"), std::string::npos) << out;

    // An invalid SID stores nothing.
    std::string before = FileDacl(path);
    // Revision 9 makes the SID invalid, since the only defined revision is 1. The count of one
    // sub-authority matches the 12 bytes: 8 for the header and 4 for the sub-authority.
    BYTE bad[12] = {9, 1};
    EXPECT_FALSE(AddAccessRightsToFile(path, bad, 1));
    EXPECT_EQ(FileDacl(path), before);
}

// Two protection presets are applied to a small tree, and the DACLs are read back at the top, in a
// subfolder and on files, so a walk that stops early is noticed.
TEST(SecurityTree, RecursiveAndEveryoneWithoutDeleteOrDacl) {
    testsupport::TempRoot root;
    ASSERT_TRUE(CreateDirectoryA("C:\\Tree", nullptr));
    ASSERT_TRUE(CreateDirectoryA("C:\\Tree\\Sub", nullptr));
    for (const char* p : {"C:\\Tree\\a.txt", "C:\\Tree\\Sub\\b.txt"}) {
        HANDLE f = CreateFileA(p, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        CloseHandle(f);
    }
    EXPECT_EQ(ProtectTreeEveryone("C:\\Tree"), 0);
    for (const char* p : {"C:\\Tree\\", "C:\\Tree\\Sub\\", "C:\\Tree\\Sub\\b.txt"}) {
        std::string dacl = FileDacl(p);
        // 0x1201bf is full file access, 0x1f01ff, without DELETE (0x10000), WRITE_DAC (0x40000),
        // WRITE_OWNER (0x80000) and FILE_DELETE_CHILD (0x40). Everyone can therefore read and
        // write but neither delete nor change permissions.
        EXPECT_EQ(dacl, Sddl("D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;0x1201bf;;;WD)")) << p;
    }
    EXPECT_EQ(ProtectTreeAdmins("C:\\Tree"), 0);
    // The second preset replaces the first one completely: the entry with 0x1201bf is gone and
    // Everyone keeps only generic read and execute.
    EXPECT_EQ(FileDacl("C:\\Tree\\a.txt"), Sddl("D:(A;OICI;GA;;;SY)(A;;GA;;;BA)(A;;GXGR;;;WD)"));

    // The prefix has 8 characters, the folder name 250 and the appended "\\x" 2, which makes 260.
    // That is MAX_PATH with no room left for the terminator, so the call has to refuse.
    std::string deep = "C:\\Tree\\" + std::string(250, 'd');
    Descriptor d("D:(A;;FA;;;SY)");
    EXPECT_FALSE(SetSecurityRecursive((deep + "\\x").c_str(), d.sd));
    EXPECT_FALSE(SetSecurityRecursive(nullptr, d.sd));
}

// FAT has no security descriptors, so the helper must report success, 0, without changing
// anything.
TEST(SecurityTree, FatVolumeIsLeftAlone) {
    testsupport::TempRoot root;
    std::filesystem::create_directories(root.path() + "/drives/d/Data");
    // The .drive file declares the file system of drive D in the temporary root.
    std::ofstream(root.path() + "/drives/d.drive") << "fs=FAT32\n";
    EXPECT_TRUE(IsNtfsVolume("C:\\Windows"));
    EXPECT_FALSE(IsNtfsVolume("D:\\Data"));
    std::string before = FileDacl("D:\\Data");
    EXPECT_EQ(ProtectTreeEveryone("D:\\Data"), 0);
    EXPECT_EQ(FileDacl("D:\\Data"), before);
}

// Builds the security attributes for shared objects in both forms: Everyone may only wait on the
// object, or may use it as well.
TEST(SecurityObjects, SystemEveryoneDescriptor) {
    testsupport::TempRoot root;
    for (bool use : {false, true}) {
        SystemEveryoneSecurity s{};
        ASSERT_TRUE(CreateSystemEveryoneSecurity(&s, use));
        ASSERT_NE(s.descriptor, nullptr);
        EXPECT_EQ(s.attributes.lpSecurityDescriptor, s.descriptor);
        EXPECT_FALSE(s.attributes.bInheritHandle);
        std::string dacl = DaclText(s.descriptor);
        // 0x101fffff is GENERIC_ALL plus all standard and specific rights. 0xe0100000 is generic
        // read, write and execute plus SYNCHRONIZE (0x100000); without use, Everyone gets
        // SYNCHRONIZE alone.
        EXPECT_EQ(dacl, use ? Sddl("D:(A;;0x101fffff;;;SY)(A;;0x101fffff;;;BA)(A;;0xe0100000;;;WD)")
                            : Sddl("D:(A;;0x101fffff;;;SY)(A;;0x100000;;;WD)"));
        HANDLE mutex = CreateMutexA(&s.attributes, FALSE, use ? "Global\\SeUse" : "Global\\SeSync");
        EXPECT_NE(mutex, nullptr);
        CloseHandle(mutex);
        // Freed only after the mutex exists, because the attributes point to the descriptor while
        // it is being created. Both pointers must come back null.
        FreeSystemEveryoneSecurity(&s);
        EXPECT_EQ(s.descriptor, nullptr);
        EXPECT_EQ(s.acl, nullptr);
    }
}

TEST(SecurityObjects, WindowStationAndDesktopAces) {
    testsupport::TempRoot root;
    Sid user(kUser);
    // READ_CONTROL and WRITE_DAC are both needed, because adding an ACE means reading the present
    // DACL and writing back a longer one.
    HWINSTA station = OpenWindowStationA("WinSta0", FALSE, READ_CONTROL | WRITE_DAC);
    ASSERT_NE(station, nullptr);
    ASSERT_TRUE(AddAceToWindowStation(station, user.sid));
    HDESK desktop = OpenDesktopA("Default", 0, FALSE, READ_CONTROL | WRITE_DAC);
    ASSERT_NE(desktop, nullptr);
    ASSERT_TRUE(AddAceToDesktop(desktop, user.sid));
    for (HANDLE h : {static_cast<HANDLE>(station), static_cast<HANDLE>(desktop)}) {
        SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION;
        DWORD needed = 0;
        // With no buffer the call only reports the size needed.
        GetUserObjectSecurity(h, &info, nullptr, 0, &needed);
        std::vector<BYTE> sd(needed);
        ASSERT_TRUE(GetUserObjectSecurity(h, &info, sd.data(), needed, &needed));
        std::string dacl = DaclText(sd.data());
        if (h == station) {
            // The station gets two ACEs. The inherit-only one carries the four generic rights for
            // objects created inside it; the NP one applies to the station itself, with 0xf0000
            // for the standard rights and 0x37f for all window-station rights.
            EXPECT_NE(dacl.find("(A;OICIIO;0xf0000000;;;" + U + ")(A;NP;0xf037f;;;" + U + ")"),
                      std::string::npos)
                << dacl;
        } else {
            // One ACE is enough for the desktop: 0xf0000 for the standard rights and 0x1ff for its
            // nine specific rights.
            EXPECT_NE(dacl.find("(A;;0xf01ff;;;" + U + ")"), std::string::npos) << dacl;
        }
        EXPECT_NE(dacl.find(";;;SY)"), std::string::npos) << dacl; // the old ACEs stay
    }
    CloseWindowStation(station);
    CloseDesktop(desktop);
    EXPECT_FALSE(AddAceToDesktop(nullptr, user.sid));
}

// Covers SID texts in a caller's buffer and in an allocated one, the group of a descriptor, and
// the copy of a token's user SID. The two unusual cases sit on either side of a limit: an
// authority up to 4294967295 is written in decimal, a larger one as 0x and twelve hex digits.
TEST(SecuritySid, TextsAndSizes) {
    struct Case {
        const char* sid;
        const char* text;
    } cases[] = {
        {"S-1-5-18", "S-1-5-18"},
        {"S-1-5-21-1004336348-1177238915-682003330-500",
         "S-1-5-21-1004336348-1177238915-682003330-500"},
        {"S-1-1-0", "S-1-1-0"},
        {"S-1-0x010203040506-7", "S-1-0x010203040506-7"},
        {"S-1-4294967295-1", "S-1-4294967295-1"},
    };
    for (const Case& c : cases) {
        Sid sid(c.sid);
        ASSERT_NE(sid.sid, nullptr) << c.sid;
        char buffer[200];
        DWORD size = sizeof buffer;
        ASSERT_TRUE(SidToTextBuffer(sid.sid, buffer, &size));
        EXPECT_STREQ(buffer, c.text);
        char* text = nullptr;
        ASSERT_TRUE(SidToString(sid.sid, &text));
        EXPECT_STREQ(text, c.text);
        LocalFree(text);
    }
    Sid system("S-1-5-18");
    // "S-1-5-18" takes 9 bytes with its terminator and would fit here, yet the call is refused and
    // asks for 40. The size check uses an upper estimate, not the real length.
    char small[10];
    DWORD size = sizeof small;
    SetLastError(0);
    EXPECT_FALSE(SidToTextBuffer(system.sid, small, &size));
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    BYTE bad[12] = {9, 1};
    // The previous call left 40 in size, so it has to be set to the real buffer size again before
    // reuse.
    size = sizeof small;
    EXPECT_FALSE(SidToTextBuffer(bad, small, &size));
    char* text = nullptr;
    EXPECT_FALSE(SidToString(bad, &text));

    // The result is a Windows error code, not a BOOL: 87 is ERROR_INVALID_PARAMETER for the null
    // descriptor, 13 is ERROR_INVALID_DATA when the owner is asked for, and 0 is success.
    EXPECT_EQ(GetSdGroupSidText(nullptr, GROUP_SECURITY_INFORMATION, small, &size), 87u);
    Descriptor d("O:SYG:BAD:");
    char group[64];
    size = sizeof group;
    EXPECT_EQ(GetSdGroupSidText(d.sd, OWNER_SECURITY_INFORMATION, group, &size), 13u);
    EXPECT_EQ(GetSdGroupSidText(d.sd, GROUP_SECURITY_INFORMATION, group, &size), 0u);
    EXPECT_STREQ(group, "S-1-5-32-544");

    HANDLE token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // The caller owns the copy and releases it from the process heap, not with LocalFree as for
    // the texts above.
    PSID copy = nullptr;
    ASSERT_TRUE(GetTokenUserSidCopy(token, &copy));
    EXPECT_TRUE(IsValidSid(copy));
    HeapFree(GetProcessHeap(), 0, copy);
    CloseHandle(token);
}

// Mere presence of the Administrators group is not enough. In a deny-only entry the SID counts for
// deny ACEs but grants nothing, so such a user is no administrator.
TEST(SecurityToken, AdminCountsOnlyAnEnabledGroup) {
    struct Case {
        const char* what;
        bool present;
        DWORD attributes;
        bool admin;
    } cases[] = {
        {"enabled", true, SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_MANDATORY,
         true},
        {"deny-only", true, SE_GROUP_USE_FOR_DENY_ONLY, false},
        {"absent", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        winlayer::TokenData t;
        t.user_sid = kUser;
        t.owner_sid = kUser;
        t.primary_group_sid = kUser;
        t.groups.push_back({"S-1-1-0", SE_GROUP_ENABLED});
        if (c.present)
            t.groups.push_back({"S-1-5-32-544", c.attributes});
        // Replaces the token for the whole process, so the reset at the end of the test is needed
        // to keep later tests from running as one of these users.
        winlayer::set_process_token(t);
        EXPECT_EQ(IsUserAdmin(), c.admin);
        EXPECT_FALSE(IsLocalSystemProcess());
    }
    winlayer::TokenData system;
    system.user_sid = "S-1-5-18";
    system.owner_sid = "S-1-5-18";
    system.primary_group_sid = "S-1-5-18";
    winlayer::set_process_token(system);
    EXPECT_TRUE(IsLocalSystemProcess());
    winlayer::reset_process_token();
}

} // namespace
