// ctest-label: process
// The shell host: winshell menu and invoke over a context-menu handler registered by its
// DllRegisterServer, for files, several files, folders, drives, shortcuts and a selection
// across folders; handlers that are not approved, commands that are not there and paths that
// are no objects.
#include "platform/win32.h"
#include "platform/win32/shlobj.h"

#include "kernel/paths.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Must match the class id in shellext.cpp: it is expected in winshell's output and names the
// Approved value that the last test deletes.
constexpr const char* kClass = "{7C1B9E42-3D5A-4F60-8B17-2E9A4C6D0F13}";

struct ShellRun {
    // Stays -1 when the tool could not be started or did not exit normally, so it matches no
    // expected exit status.
    int rc = -1;
    std::string out;
};

// Each test gets its own machine root with files, a shortcut and the registered handler. winshell
// runs as a separate process, so a test sees the handler in two ways: through what the tool prints
// and through the lines the DLL appends to log_.
class WinShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = root_.path() + "/shellext.log";
        // Set in this process's environment, from which popen's child, and so the handler loaded
        // in it, inherits it.
        setenv("SHELLEXT_LOG", log_.c_str(), 1);
        for (const char* d : {"C:\\Sel\\Folder\\Inner", "C:\\Other"})
            fs::create_directories(root_.host(d));
        for (const char* f : {"C:\\Sel\\a.txt", "C:\\Sel\\b.txt", "C:\\Other\\c.txt"}) {
            std::string host;
            // Translates the Windows path to the host's, because the file is written with the
            // standard library.
            ASSERT_TRUE(winlayer::host_path(f, host));
            std::ofstream(host) << "x";
        }
        // A shortcut to a.txt.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        IShellLinkA* link = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                   reinterpret_cast<void**>(&link)),
                  S_OK);
        IPersistFile* file = nullptr;
        link->SetPath("C:\\Sel\\a.txt");
        link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
        EXPECT_EQ(file->Save(u"C:\\Sel\\ToA.lnk", TRUE), S_OK);
        file->Release();
        link->Release();
        // Comes after both Release calls, since the COM objects must not outlive the apartment.
        CoUninitialize();

        // The handler registers itself as an extension's installer does.
        const std::string dll =
            winlayer::windows_path(testsupport::tests_bin_dir() + "/testlibs/shellext.dll");
        HMODULE m = LoadLibraryA(dll.c_str());
        ASSERT_NE(m, nullptr);
        auto reg = reinterpret_cast<HRESULT(WINAPI*)()>(GetProcAddress(m, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        // The registration stays in the registry, and winshell loads the DLL by itself from there.
        FreeLibrary(m);
    }
    void TearDown() override { unsetenv("SHELLEXT_LOG"); }

    // The command goes through the shell, so callers put Windows paths in single quotes to keep
    // their backslashes. Only standard output is collected; error text is dropped.
    ShellRun winshell(const std::string& args) {
        const std::string cmd =
            testsupport::build_bin_dir() + "/../tools/winshell " + args + " 2>/dev/null";
        ShellRun r;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p)
            return r;
        char line[1024];
        // A line longer than the buffer arrives in several pieces, which are joined again here.
        while (std::fgets(line, sizeof line, p))
            r.out += line;
        const int status = pclose(p);
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    // A log that was never created reads as no lines, which is how a test sees that the handler
    // was not loaded.
    std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    testsupport::TempRoot root_;
    std::string log_;
};

} // namespace

TEST_F(WinShellTest, MenuShowsTheHandlersItemsForEachKindOfSelection) {
    const std::string help0 = " help \"Scans the selection\"\n";
    const struct {
        const char* args;
        const char* type; // the class the handler came from
        const char* scan; // the first item's text
        const char* init; // what the handler saw
    } cases[] = {
        {"'C:\\Sel\\a.txt'", "*", "Test scan (1)", "init sta 3 C:\\Sel\\a.txt"},
        {"'C:\\Sel\\a.txt' 'C:\\Sel\\b.txt'", "*", "Test scan (2)",
         "init sta 3 C:\\Sel\\a.txt|C:\\Sel\\b.txt"},
        {"'C:\\Sel\\ToA.lnk'", "*", "Test scan (1)", "init sta 3 C:\\Sel\\ToA.lnk"},
        {"'C:\\Sel\\Folder'", "Folder", "Test scan (1)", "init sta 3 C:\\Sel\\Folder"},
        {"'C:\\'", "Drive", "Test scan (1)", "init sta 1 C:\\"},
        {"'C:\\Sel\\a.txt' 'C:\\Other\\c.txt'", "*", "Test scan (2)",
         "init sta 0 C:\\Sel\\a.txt|C:\\Other\\c.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The handler appends, so the last case's line must go before the next run.
        fs::remove(log_);
        // In the expected output 0x00000002 is QueryContextMenu's result, the handler's two items,
        // and the offsets are counted from the first id it was given.
        ShellRun r = winshell(std::string("menu ") + c.args);
        EXPECT_EQ(r.rc, 0);
        // One handler, even where it is registered under several classes (*, lnkfile).
        EXPECT_EQ(r.out, std::string("handler ") + c.type + " " + kClass + " 0x00000002\n" +
                             "item 0 offset 0 checked \"" + c.scan + "\"" + help0 +
                             "item 1 offset 1 - \"Test other\" help \"Another\"\n");
        // Exactly one line: the handler was initialised once and ran no command.
        EXPECT_EQ(log_lines(), std::vector<std::string>{c.init});
    }
}

TEST_F(WinShellTest, DesktopSelectionsComeAsTheDesktopsItems) {
    // Files of the user's and the common desktop folder: the desktop is the folder of the
    // selection and each item says which desktop folder holds it.
    std::string paths[2];
    const int csidls[2] = {CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY};
    for (int i = 0; i < 2; ++i) {
        char folder[MAX_PATH] = {};
        // CSIDL_FLAG_CREATE makes the folder in the fresh root, where it may not exist yet.
        ASSERT_TRUE(SUCCEEDED(
            SHGetFolderPathA(nullptr, csidls[i] | CSIDL_FLAG_CREATE, nullptr, 0, folder)));
        std::string host;
        ASSERT_TRUE(winlayer::host_path(folder, host));
        std::ofstream(host + "/desk" + std::to_string(i) + ".txt") << "d";
        // Converted back from the host path, so the expected text has the spelling that
        // windows_path gives.
        paths[i] = winlayer::windows_path(host) + "\\desk" + std::to_string(i) + ".txt";
    }
    ShellRun r = winshell("menu '" + paths[0] + "' '" + paths[1] + "'");
    EXPECT_EQ(r.rc, 0) << r.out;
    // The list length 0 stands for the desktop itself, although the two files lie in different
    // directories.
    EXPECT_EQ(log_lines(), std::vector<std::string>{"init sta 0 " + paths[0] + "|" + paths[1]});
}

TEST_F(WinShellTest, InvokeRunsTheCommandOfAnOffset) {
    ShellRun r = winshell("invoke 0 'C:\\Sel\\a.txt' 'C:\\Sel\\b.txt'");
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find(std::string("invoked ") + kClass + " offset 0 0x00000000\n"),
              std::string::npos)
        << r.out;
    r = winshell("invoke 1 'C:\\Sel\\Folder'");
    EXPECT_EQ(r.rc, 0);
    // Both runs share one log, and each adds an init and then an invoke line: the invokes are at 1
    // and 3.
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "invoke 0 C:\\Sel\\a.txt|C:\\Sel\\b.txt");
    EXPECT_EQ(lines[3], "invoke 1 C:\\Sel\\Folder");
    // No handler has a command at offset 2.
    r = winshell("invoke 2 'C:\\Sel\\a.txt'");
    // An offset that no handler offers gives 1, unlike the 2 for arguments that cannot be used.
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(log_lines().size(), 5u); // only the init
}

TEST_F(WinShellTest, UnapprovedHandlersAndBadSelectionsLoadNothing) {
    // The first three runs fail on their arguments: a file that does not exist, an offset that is
    // no number and an unknown command. Each gives 2.
    ShellRun r = winshell("menu 'C:\\Sel\\missing.txt'");
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(winshell("invoke x 'C:\\Sel\\a.txt'").rc, 2);
    EXPECT_EQ(winshell("list 'C:\\Sel\\a.txt'").rc, 2);

    HKEY k;
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                      "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved", 0,
                      KEY_WRITE, &k),
        ERROR_SUCCESS);
    // Removes only the approval. The class and its handler keys stay registered, so the empty menu
    // below can only come from the missing approval.
    ASSERT_EQ(RegDeleteValueA(k, kClass), ERROR_SUCCESS);
    RegCloseKey(k);
    r = winshell("menu 'C:\\Sel\\a.txt'");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    // The log was never cleared, so this also covers the three runs with bad arguments.
    EXPECT_TRUE(log_lines().empty()); // never loaded
}
