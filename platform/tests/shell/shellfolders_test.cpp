// Shell folders and profiles by Windows version, user and bitness.
#include "platform/win32.h"

#include "advapi/accounts.h"
#include "kernel/paths.h"
#include "core/root.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

using namespace winlayer;

namespace {

// A REG_SZ value is stored with its NUL, hence the + 1. The ASSERT leaves only this helper: the
// test is marked failed but runs on.
void set_hklm_string(const char* key, const char* name, const char* value) {
    ASSERT_EQ(SHSetValueA(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value,
                          static_cast<DWORD>(std::strlen(value) + 1)),
              ERROR_SUCCESS);
}

// The process token and the bitness are state of the whole process and outlive a test, while the
// version and the machine's architecture live in the root's registry. The token is reset before
// and after each test and the bitness after it, so no test sees another's user or a 32 or 64 set
// earlier.
class ShellFoldersTest : public ::testing::Test {
protected:
    void SetUp() override { reset_process_token(); }
    void TearDown() override {
        reset_process_token();
        set_process_bitness_for_tests(0);
    }
    // The tests change the version between calls in one process, so a folder lookup must not hold
    // on to a version it read before.
    void set_version(const char* v) {
        set_hklm_string("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion", v);
    }
    // Sets the machine's architecture only. The bitness of the process is set apart from it, as a
    // 32-bit process may run on a 64-bit machine.
    void set_64bit(bool on) {
        set_hklm_string("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                        "PROCESSOR_ARCHITECTURE", on ? "AMD64" : "x86");
    }
    // Asks with CSIDL_FLAG_CREATE, so a folder that is missing is made and the call gives S_OK,
    // not S_FALSE. Any other result comes back as an empty string.
    std::string folder(int csidl, HANDLE token = nullptr, HRESULT expect = S_OK) {
        char path[MAX_PATH + 1];
        // Filled with 'x' so that a buffer the call never wrote cannot pass for an empty path.
        std::memset(path, 'x', sizeof path);
        HRESULT hr = SHGetFolderPathA(nullptr, csidl | CSIDL_FLAG_CREATE, token, 0, path);
        EXPECT_EQ(hr, expect) << std::hex << csidl;
        return hr == S_OK ? std::string(path) : std::string();
    }
    testsupport::TempRoot root_;
};

} // namespace

TEST_F(ShellFoldersTest, UserFoldersFollowTheVersionsLayout) {
    struct Case {
        const char* version;
        int csidl;
        const char* below_profile;
    };
    const Case cases[] = {
        {"5.1", CSIDL_PROFILE, ""},
        {"5.1", CSIDL_APPDATA, "\\Application Data"},
        {"5.1", CSIDL_LOCAL_APPDATA, "\\Local Settings\\Application Data"},
        {"5.1", CSIDL_DESKTOPDIRECTORY, "\\Desktop"},
        {"5.1", CSIDL_COOKIES, "\\Cookies"},
        {"5.1", CSIDL_PERSONAL, "\\My Documents"},
        {"6.1", CSIDL_PROFILE, ""},
        {"6.1", CSIDL_APPDATA, "\\AppData\\Roaming"},
        {"6.1", CSIDL_LOCAL_APPDATA, "\\AppData\\Local"},
        {"6.1", CSIDL_DESKTOPDIRECTORY, "\\Desktop"},
        {"6.1", CSIDL_COOKIES, "\\AppData\\Roaming\\Microsoft\\Windows\\Cookies"},
        {"6.1", CSIDL_PERSONAL, "\\Documents"},
    };
    for (const Case& c : cases) {
        set_version(c.version);
        // alice is added after the version is set and removed at the end of the pass, so an
        // account made under 5.1 is not carried into the 6.1 rows.
        std::string alice = add_account("alice", false);
        set_process_token(make_logon_token(alice, 1));
        // The first digit picks the base: 5.1 keeps profiles under "C:\Documents and Settings",
        // 6.1 under "C:\Users".
        std::string profile =
            std::string(c.version[0] == '5' ? "C:\\Documents and Settings" : "C:\\Users") +
            "\\alice";
        std::string got = folder(c.csidl);
        EXPECT_EQ(got, profile + c.below_profile) << c.version << " " << c.csidl;
        std::string host;
        ASSERT_TRUE(host_path(got, host));
        EXPECT_TRUE(std::filesystem::is_directory(host)) << got; // CSIDL_FLAG_CREATE made it
        remove_account("alice");
    }
}

TEST_F(ShellFoldersTest, CommonAndSystemFolders) {
    struct Case {
        const char* version;
        bool machine64, process64;
        int csidl;
        const char* path;
    };
    // "Program Files (x86)" needs both halves: a 64-bit machine and a 32-bit process. With both
    // 64-bit, or both 32-bit, the plain name is expected.
    const Case cases[] = {
        {"5.1", false, false, CSIDL_COMMON_APPDATA,
         "C:\\Documents and Settings\\All Users\\Application Data"},
        {"5.1", false, false, CSIDL_COMMON_DOCUMENTS,
         "C:\\Documents and Settings\\All Users\\Documents"},
        {"6.1", false, false, CSIDL_COMMON_APPDATA, "C:\\ProgramData"},
        {"6.1", false, false, CSIDL_COMMON_DOCUMENTS, "C:\\Users\\Public\\Documents"},
        {"6.1", false, false, CSIDL_WINDOWS, "C:\\Windows"},
        {"6.1", false, false, CSIDL_SYSTEM, "C:\\Windows\\system32"},
        {"6.1", false, false, CSIDL_PROGRAM_FILES, "C:\\Program Files"},
        {"6.1", true, false, CSIDL_PROGRAM_FILES, "C:\\Program Files (x86)"},
        {"6.1", true, true, CSIDL_PROGRAM_FILES, "C:\\Program Files"},
        {"6.1", true, false, CSIDL_PROGRAM_FILES_COMMON, "C:\\Program Files (x86)\\Common Files"},
        {"6.1", false, false, CSIDL_PROGRAM_FILES_COMMON, "C:\\Program Files\\Common Files"},
    };
    for (const Case& c : cases) {
        set_version(c.version);
        set_64bit(c.machine64);
        set_process_bitness_for_tests(c.process64 ? 64 : 32);
        EXPECT_EQ(folder(c.csidl), c.path) << c.version << " " << c.csidl;
    }
}

TEST_F(ShellFoldersTest, TokensSelectTheUserAndBadInputFails) {
    set_version("6.1");
    std::string bob = add_account("bob", false);
    // S-1-5-18 is the local system account, whose profile is under system32\config. With the
    // process running as someone other than bob, the calls below show whether the token argument
    // or the process token was used.
    set_process_token(make_logon_token("S-1-5-18", 0));
    HANDLE tok = new_token_handle(make_logon_token(bob, 1), TOKEN_ALL_ACCESS);
    EXPECT_EQ(folder(CSIDL_APPDATA, tok), "C:\\Users\\bob\\AppData\\Roaming");
    EXPECT_EQ(folder(CSIDL_APPDATA),
              "C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming");
    // The value -1 in place of a token stands for the default user, whose profile is the pattern
    // for new ones.
    EXPECT_EQ(folder(CSIDL_APPDATA, (HANDLE)(LONG_PTR)-1), "C:\\Users\\Default\\AppData\\Roaming");

    char path[MAX_PATH];
    // Four characters are too few. The failed call puts the needed count in size, 12 for
    // "C:\Users\bob" and 1 for the NUL, and the second call passes that 13 back in.
    DWORD size = 4;
    EXPECT_FALSE(GetUserProfileDirectoryA(tok, path, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, std::strlen("C:\\Users\\bob") + 1);
    ASSERT_TRUE(GetUserProfileDirectoryA(tok, path, &size));
    EXPECT_STREQ(path, "C:\\Users\\bob");
    CloseHandle(tok);
    // The handle was closed just above, so the value no longer names a token.
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA, tok, 0, path), E_HANDLE);

    EXPECT_EQ(SHGetFolderPathA(nullptr, 0x7E, nullptr, 0, path), E_INVALIDARG);
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);

    // Without CSIDL_FLAG_CREATE a missing folder is S_FALSE, and SHGetSpecialFolderPathA FALSE.
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_COOKIES, nullptr, 0, path), S_FALSE);
    EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_COOKIES, FALSE));
    EXPECT_TRUE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_COOKIES, TRUE));
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_COOKIES, nullptr, 0, path), S_OK);
}
