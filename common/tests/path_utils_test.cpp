// Path, folder, session and WOW64 helpers over the machine root.
#include "common/path_utils.h"
#include "common/registry_helpers.h"

#include "core/root.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using testsupport::reg_dword;
using testsupport::reg_sz;

// Exercises the path, shell folder, WOW64, session, account and allocation helpers against a fresh
// machine root in each test or case. Registry writes and created folders go into that root, so a
// helper's answer follows from what the test has just set up. The simulated process bitness is set
// apart from the roots and has to be put back by the test that changes it.
const std::string kProductKey = std::string("HKLM\\") + kProductKeyPath;

TEST(PathUtils, ProductFilePathFromDirOrProgramFolder) {
    testsupport::TempRoot root;
    char own[MAX_PATH];
    ASSERT_TRUE(GetOwnModuleFolder(own, sizeof own));
    EXPECT_EQ(own[std::strlen(own) - 1], '\\');
    char tiny[4];
    EXPECT_FALSE(GetOwnModuleFolder(tiny, sizeof tiny));

    char path[MAX_PATH];
    // No "Dir" value has been written yet, so the path falls back to the module's own folder.
    ASSERT_TRUE(GetProductFilePath(path, "x.ini", nullptr, sizeof path));
    EXPECT_EQ(std::string(path), std::string(own) + "x.ini");

    // The value is stored with quotes and a trailing backslash; the result must drop the quotes
    // and contain only one separator before the file name.
    reg_sz(kProductKey, "Dir", "\"C:\\Program Files\\Qimra\\\"");
    ASSERT_TRUE(BuildInstallPath(path, "x.ini", nullptr, sizeof path));
    EXPECT_STREQ(path, "C:\\Program Files\\Qimra\\x.ini");
    // The path has 28 characters and needs 29 bytes with its terminator. A buffer that is too
    // small gives false, not a shortened path.
    EXPECT_FALSE(GetProductFilePath(path, "x.ini", nullptr, 28)); // one byte short
    EXPECT_TRUE(GetProductFilePath(path, "x.ini", nullptr, 29));
    EXPECT_FALSE(GetModuleFolderSized(path, "NotLoaded.dll", sizeof path));
}

TEST(PathUtils, FolderNotFoundAndShellFolders) {
    testsupport::TempRoot root;
    // The result is inverted: true means that the folder is missing.
    EXPECT_TRUE(FolderNotFound("C:\\Absent"));
    ASSERT_TRUE(CreateDirectoryA("C:\\Present", nullptr));
    EXPECT_FALSE(FolderNotFound("C:\\Present"));
    char small[100];
    // "C:\Windows" needs only 11 bytes, yet 100 are refused, so the size is not judged by the
    // actual path. Pass MAX_PATH bytes, as below.
    EXPECT_FALSE(GetShellFolderPath(small, sizeof small, CSIDL_WINDOWS, 0));
    char out[MAX_PATH];
    ASSERT_TRUE(GetShellFolderPath(out, sizeof out, CSIDL_WINDOWS, 0));
    EXPECT_STREQ(out, "C:\\Windows");
}

TEST(PathUtils, Wow64FollowsTheMachineIdentity) {
    struct Case {
        const char* version;
        const char* arch;
        bool wow64;
        bool redirection;
    } cases[] = {
        {"5.0", "AMD64", false, false}, // 2000: no IsWow64Process at all
        {"5.1", "x86", false, false},
        {"5.2", "AMD64", true, true},
        {"6.1", "AMD64", true, true},
    };
    winlayer::set_process_bitness_for_tests(32); // a 32-bit program
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        testsupport::TempRoot root;
        reg_sz("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion",
               c.version);
        reg_sz("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
               "PROCESSOR_ARCHITECTURE", c.arch);
        EXPECT_EQ(IsWow64(), c.wow64);
        PVOID old = nullptr;
        bool disabled = DisableWow64FsRedirection(&old);
        if (!c.redirection) {
            EXPECT_FALSE(disabled);
        }
        if (disabled) {
            // Hands back the value that the disabling call stored, so redirection is on again
            // before the next case.
            EXPECT_TRUE(RevertWow64FsRedirection(old));
        }
    }
    // Ends the 32-bit setting made before the loop, which would otherwise carry over into later
    // tests.
    winlayer::set_process_bitness_for_tests(0);
}

TEST(PathUtils, SessionsAndAccount) {
    testsupport::TempRoot root;
    EXPECT_EQ(GetCurrentSessionId(), GetCurrentSessionId());
    DWORD console = WTSGetActiveConsoleSessionId();
    EXPECT_EQ(GetActiveConsoleSessionId(), console);
    HANDLE token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    std::string name = GetTokenAccountName(token);
    char user[256];
    DWORD size = sizeof user;
    ASSERT_TRUE(GetUserNameA(user, &size));
    // Equality with GetUserNameA means the account name comes without a domain in front.
    EXPECT_EQ(name, user);
    CloseHandle(token);
    EXPECT_EQ(GetTokenAccountName(nullptr), "");
    EXPECT_EQ(AllocOrNull(0), nullptr);
    void* block = AllocOrNull(8);
    EXPECT_NE(block, nullptr);
    // A zero size gives null but leaves the block allocated, so the caller still has to free it.
    EXPECT_EQ(ReallocOrNull(block, 0), nullptr);
    FreeBlock(block);
}

} // namespace
