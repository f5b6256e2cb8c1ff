// ctest-label: process
// ShellExecute over the root's associations: a program that runs, an address and a document
// that reach the root's opener (a line in shell/opened.log), and the failures; the path
// helpers and file information.
#include "platform/win32.h"

#include "kernel/paths.h"
#include "shell/shell_internal.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gives each test its own root with the default associations, a document whose type has an opener
// (note.txt), one whose type has none (data.zzz) and a program that can run. Tests name these by
// Windows paths, while the fixture makes them through root_.host.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        opener_ = winlayer::windows_path(testsupport::build_bin_dir() + "/../tools/wlopen.exe");
        winlayer::register_default_associations(opener_);
        fs::create_directories(root_.host("C:\\Docs"));
        // The stream is a temporary, so the file is written and closed by the end of the
        // statement.
        std::ofstream(root_.host("C:\\Docs") + "/note.txt") << "note";
        std::ofstream(root_.host("C:\\Docs") + "/data.zzz") << "?";
        fs::create_directories(root_.host("C:\\Prog"));
        // The test child is a host program. The copy gives it an .exe name inside the root so that
        // ShellExecute can reach it by a Windows path.
        fs::copy_file(testsupport::tests_bin_dir() + "/proc_child",
                      root_.host("C:\\Prog") + "/child.exe");
    }

    // The opener's log lines, waiting until `count` are there.
    std::vector<std::string> opened(size_t count) {
        std::vector<std::string> lines;
        for (int i = 0; i < 400; ++i) {
            // Each round reads the whole log again; without this, earlier lines would be counted
            // twice.
            lines.clear();
            std::ifstream in(root_.path() + "/shell/opened.log");
            for (std::string l; std::getline(in, l);)
                lines.push_back(l);
            if (lines.size() >= count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return lines;
    }

    // ShellExecute returns a number dressed as a handle: above 32 is success, anything else an
    // error code such as SE_ERR_FNF.
    static INT_PTR code(HINSTANCE h) { return reinterpret_cast<INT_PTR>(h); }

    testsupport::TempRoot root_;
    std::string opener_;
};

TEST_F(ShellTest, AddressesAndDocumentsReachTheOpener) {
    EXPECT_GT(code(ShellExecuteA(nullptr, "open", "http://example.test/page?q=1", nullptr, nullptr,
                                 SW_SHOW)),
              32);
    auto lines = opened(1);
    ASSERT_EQ(lines.size(), 1u);
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    char user[257];
    DWORD size = sizeof user;
    ASSERT_TRUE(GetUserNameA(user, &size));
    // The fields are verb, target, parameters, session and user, parted by tabs. The two tabs
    // together are the empty parameters. Session and user must be the caller's own.
    EXPECT_EQ(lines[0],
              "open\thttp://example.test/page?q=1\t\t" + std::to_string(session) + "\t" + user);
    // With a null verb the log still says "open", and the relative name is resolved against the
    // directory argument.
    EXPECT_GT(code(ShellExecuteA(nullptr, nullptr, "note.txt", "-x", "C:\\Docs", SW_SHOW)), 32);
    lines = opened(2);
    ASSERT_EQ(lines.size(), 2u);
    // rfind from position 0 tests for a prefix, so the session and user that follow are not
    // compared again.
    EXPECT_EQ(lines[1].rfind("open\tC:\\Docs\\note.txt\t-x\t", 0), 0u) << lines[1];

    char program[MAX_PATH];
    EXPECT_GT(code(FindExecutableA("C:\\Docs\\note.txt", nullptr, program)), 32);
    EXPECT_STREQ(program, opener_.c_str());
}

TEST_F(ShellTest, ProgramsRunAndFailuresHaveCodes) {
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    // Without this flag hProcess is not handed back. With it the handle belongs to the caller,
    // hence the CloseHandle below.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = "C:\\Prog\\child.exe";
    info.lpParameters = "exit 7";
    info.nShow = SW_SHOW;
    ASSERT_TRUE(ShellExecuteExA(&info)) << GetLastError();
    ASSERT_NE(info.hProcess, nullptr);
    // The wait is bounded at 20 seconds so that a child that hangs fails the test and does not
    // stall it.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
    DWORD exit_code = 0;
    GetExitCodeProcess(info.hProcess, &exit_code);
    EXPECT_EQ(exit_code, 7u);
    CloseHandle(info.hProcess);

    // A missing file in a folder that exists is SE_ERR_FNF, a missing folder SE_ERR_PNF. An
    // unregistered scheme, an unknown extension and no extension at all are SE_ERR_NOASSOC.
    struct Case {
        const char* file;
        INT_PTR code;
    } cases[] = {
        {"C:\\Docs\\data.zzz", SE_ERR_NOASSOC}, {"C:\\Docs\\absent.txt", SE_ERR_FNF},
        {"C:\\Nowhere\\x.txt", SE_ERR_PNF},     {"foo:bar", SE_ERR_NOASSOC},
        {"C:\\Docs\\noext", SE_ERR_NOASSOC},    {"", SE_ERR_FNF},
    };
    // The file has to exist before the loop runs, or its row would report a missing file and not a
    // missing association.
    std::ofstream(root_.host("C:\\Docs") + "/noext") << "";
    for (const Case& c : cases)
        EXPECT_EQ(code(ShellExecuteA(nullptr, "open", c.file, nullptr, nullptr, SW_SHOW)), c.code)
            << c.file;
    // Starts afresh, which drops the flag and the process handle closed above.
    info = SHELLEXECUTEINFOA{};
    info.cbSize = sizeof info;
    info.lpFile = "C:\\Docs\\data.zzz";
    EXPECT_FALSE(ShellExecuteExA(&info));
    // ShellExecuteExA reports a failure twice, as the last error and as an SE_ERR code in
    // hInstApp.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_ASSOCIATION);
    EXPECT_EQ(code(info.hInstApp), SE_ERR_NOASSOC);
    // Nothing was opened.
    EXPECT_FALSE(fs::exists(root_.path() + "/shell/opened.log"));
}

TEST_F(ShellTest, PathsAndFileInformation) {
    // The join has exactly one backslash whether neither side, or both, bring one, and "." and
    // ".." are resolved: "C:\a\b" with "..\c" gives "C:\a\c".
    struct Case {
        const char* base;
        const char* more;
        const char* out;
    } cases[] = {
        {"C:\\Program Files", "Test\\a.dll", "C:\\Program Files\\Test\\a.dll"},
        {"C:\\Program Files\\", "\\Test", "C:\\Program Files\\Test"},
        {"C:\\a\\b", "..\\c", "C:\\a\\c"},
        {"C:\\a", ".\\b\\.\\c", "C:\\a\\b\\c"},
        {"C:\\", "x", "C:\\x"},
        {"dir", "file", "dir\\file"},
    };
    for (const Case& c : cases) {
        char path[MAX_PATH];
        // PathAppendA works in place and takes the buffer to be MAX_PATH long, so the literal is
        // copied into one of that size.
        strcpy(path, c.base);
        ASSERT_TRUE(PathAppendA(path, c.more)) << c.base;
        EXPECT_STREQ(path, c.out) << c.base << " + " << c.more;
    }
    char longer[MAX_PATH];
    std::string almost(250, 'a');
    strcpy(longer, almost.c_str());
    // 250 + 1 + 13 = 264 characters do not fit in MAX_PATH, which is 260 with the NUL.
    EXPECT_FALSE(PathAppendA(longer, "0123456789abc"));
    char p[MAX_PATH] = "C:\\x";
    // The result points at the closing NUL: four characters and the new backslash make 5. The
    // second call finds the backslash there and adds none.
    EXPECT_EQ(PathAddBackslashA(p), p + 5);
    EXPECT_STREQ(p, "C:\\x\\");
    EXPECT_EQ(PathAddBackslashA(p), p + 5);

    SHFILEINFOA info;
    ASSERT_NE(SHGetFileInfoA("C:\\Docs\\note.txt", 0, &info, sizeof info,
                             SHGFI_DISPLAYNAME | SHGFI_TYPENAME | SHGFI_ATTRIBUTES),
              0u);
    EXPECT_STREQ(info.szDisplayName, "note.txt");
    EXPECT_STREQ(info.szTypeName, "Text Document");
    EXPECT_EQ(info.dwAttributes & SFGAO_FOLDER, 0u);
    ASSERT_NE(SHGetFileInfoA("C:\\Docs", 0, &info, sizeof info,
                             SHGFI_TYPENAME | SHGFI_ATTRIBUTES | SHGFI_ICON),
              0u);
    EXPECT_STREQ(info.szTypeName, "File folder");
    EXPECT_NE(info.dwAttributes & SFGAO_FOLDER, 0u);
    // The icon belongs to the caller, who must destroy it.
    ASSERT_NE(info.hIcon, nullptr);
    EXPECT_TRUE(DestroyIcon(info.hIcon));
    // With SHGFI_USEFILEATTRIBUTES the name is not looked up on disk, so x.zzz need not exist. The
    // type name comes from the extension in capitals. The last call below lacks the flag, and
    // there a missing file gives 0.
    ASSERT_NE(SHGetFileInfoA("x.zzz", FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                             SHGFI_TYPENAME | SHGFI_USEFILEATTRIBUTES),
              0u);
    EXPECT_STREQ(info.szTypeName, "ZZZ File");
    EXPECT_EQ(SHGetFileInfoA("C:\\Docs\\absent.txt", 0, &info, sizeof info, SHGFI_TYPENAME), 0u);
}

} // namespace

TEST_F(ShellTest, NetworkPaths) {
    fs::create_directories(root_.host("M:\\"));
    // Declares M: a remote drive. It has to be written before the loop, whose "M:\x" and "m:" rows
    // depend on it, the second also on case being ignored.
    std::ofstream(root_.path() + "/drives/m.drive") << "type=remote\n";
    // "\\.\" and "\\?\" begin like a share but are prefixes of the local device namespace, so two
    // leading backslashes alone do not make a network path.
    struct Case {
        const char* path;
        BOOL network;
    } cases[] = {{"\\\\server\\share\\f", TRUE},
                 {"\\\\server", TRUE},
                 {"M:\\x", TRUE},
                 {"m:", TRUE},
                 {"C:\\x", FALSE},
                 {"\\\\.\\C:", FALSE},
                 {"\\\\?\\C:\\x", FALSE},
                 {"relative\\x", FALSE},
                 {"", FALSE}};
    for (const Case& c : cases)
        EXPECT_EQ(PathIsNetworkPathA(c.path), c.network) << c.path;
    EXPECT_FALSE(PathIsNetworkPathA(nullptr));
}
