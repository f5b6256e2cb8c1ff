// ctest-label: process
// LayerSetup64.exe as a process over the LayerSetup64.dll stand-in: the command table against
// the library's answers, the single instance, and the resident window, which the manager's
// session reaches and a user session can neither find nor message.
#include "setup_fixture.h"

#include "support/install.h"
#include "support/machine_root.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

namespace {

const char kFolder[] = "C:\\LS Dir\\";
const char kDirKey[] = "HKLM\\SOFTWARE\\Wow6432Node\\Qimra Software\\Qimra Shield Basic";
const char kUser[] = "S-1-5-21-7-7-7-1001";

class LayerSetup : public ::testing::Test {
protected:
    void SetUp() override {
        install = testsupport::install_build();
        Library(testsupport::build_bin_dir() + "/LayerSetup64.dll");
        // The folder is stored with quotes inside the value, so the program must drop them before
        // it can find the library there.
        testsupport::reg_sz(kDirKey, "Dir", "\"C:\\LS Dir\"", 64);
    }
    void TearDown() override {
        for (HANDLE p : started) {
            // Termination is asynchronous, so the wait lets the process end before the root's
            // files go away. For a process that has already ended, the call fails and the wait
            // returns at once.
            TerminateProcess(p, 0);
            WaitForSingleObject(p, 10000);
            CloseHandle(p);
        }
    }
    // Ends with empty answers, so a test that wants others calls Answers after this, not before.
    void Library(const std::string& built) {
        setuptest::CopyTo(root, built, std::string(kFolder) + "LayerSetup64.dll");
        Answers("");
    }
    void Answers(const std::string& settings) {
        setuptest::WriteText(root, std::string(kFolder) + "LayerSetup64.dll.settings", settings);
        // The call file is removed with the old settings, so Calls reports just the runs made
        // since the latest Answers.
        std::filesystem::remove(root.host(std::string(kFolder) + "LayerSetup64.dll.calls"));
    }
    // Keeps the function name of a line and drops its arguments: the text is cut at the first
    // space, or kept whole when there is none. A missing file gives an empty list.
    std::vector<std::string> Calls() {
        std::vector<std::string> out;
        std::istringstream in(
            setuptest::ReadText(root, std::string(kFolder) + "LayerSetup64.dll.calls"));
        for (std::string line; std::getline(in, line);)
            out.push_back(line.substr(0, line.find(' ')));
        return out;
    }
    std::string Line(const std::string& command) {
        return "\"" + install + "LayerSetup64.exe\"" + (command.empty() ? "" : " " + command);
    }
    // Starts a program without waiting for it, under the given token or, with none, the test's
    // own. The returned handle belongs to the started list and is closed in TearDown, so callers
    // must not close it. Null means the start failed.
    HANDLE Start(const std::string& line, HANDLE token = nullptr) {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // The command line parameter is a writable buffer, so it gets a copy and not the caller's
        // constant string.
        std::string copy = line;
        bool ok = token ? CreateProcessAsUserA(token, nullptr, copy.data(), nullptr, nullptr, FALSE,
                                               0, nullptr, nullptr, &si, &pi)
                        : CreateProcessA(nullptr, copy.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                         nullptr, &si, &pi);
        if (!ok)
            return nullptr;
        CloseHandle(pi.hThread);
        started.push_back(pi.hProcess);
        return pi.hProcess;
    }
    // Polls for up to 30 seconds (1500 tries, 20 ms apart), because Start returns before the
    // program has made its window.
    HWND WaitForWindow() {
        for (int i = 0; i < 1500; ++i) {
            if (HWND w = FindWindowA("ClaseVentanaLayerSetup", "NombreVentanaLayerSetup"))
                return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nullptr;
    }
    // The caller owns the handle and closes it once the child has been started.
    static HANDLE UserToken() {
        return winlayer::new_token_handle(winlayer::make_logon_token(kUser, 1), TOKEN_ALL_ACCESS);
    }
    static DWORD ExitOf(HANDLE process) {
        // Stays 9999 when the process has not ended within 30 seconds, a value none of the tests
        // expects.
        DWORD code = 9999;
        if (WaitForSingleObject(process, 30000) == WAIT_OBJECT_0)
            GetExitCodeProcess(process, &code);
        return code;
    }

    testsupport::TempRoot root;
    std::string install;
    std::vector<HANDLE> started;
};

TEST_F(LayerSetup, CommandTable) {
    using Names = std::vector<std::string>;
    const std::string lacking = testsupport::tests_bin_dir() + "/standin-lacking/LSPDiag/";
    // The answers hold for a whole run, so a function called twice answers the same twice. In
    // "unsound install reinstalls" the second LSPDiag gives 0x00020000 again, yet the code is 0:
    // the second InstalarLsp, answering 1, decides. In "failed install reinstalls" it answers 5,
    // and the code is 1.
    struct Case {
        const char* what;
        std::string library; // empty: the full stand-in
        std::string answers;
        std::string command;
        DWORD code;
        Names calls;
    } cases[] = {
        {"sound install",
         "",
         "answer.InstalarLsp=1\nanswer.LSPDiag=0x00010000\n",
         "INSTALAR",
         0,
         {"InstalarLsp", "LSPDiag"}},
        {"unsound install reinstalls",
         "",
         "answer.InstalarLsp=1\nanswer.LSPDiag=0x00020000\nanswer.DesInstalarLsp=2\n",
         "INSTALAR",
         0,
         {"InstalarLsp", "LSPDiag", "DesInstalarLsp", "InstalarLsp", "LSPDiag"}},
        {"failed install reinstalls",
         "",
         "answer.InstalarLsp=5\nanswer.DesInstalarLsp=0\n",
         "INSTALAR",
         1,
         {"InstalarLsp", "LSPDiag", "DesInstalarLsp", "InstalarLsp", "LSPDiag"}},
        {"no diagnosis", lacking + "LayerSetup64.dll", "", "INSTALAR", 0, {"InstalarLsp"}},
        {"removal refused",
         "",
         "answer.DesInstalarLsp=-1\nanswer.InstalarLsp=0\n",
         "REINSTALAR",
         1,
         {"DesInstalarLsp", "InstalarLsp", "LSPDiag"}},
        {"remove", "", "answer.DesInstalarLsp=2\n", "DESINSTALAR", 0, {"DesInstalarLsp"}},
        {"removal failed", "", "answer.DesInstalarLsp=-1\n", "DESINSTALAR", 1, {"DesInstalarLsp"}},
        {"lower case", "", "", "instalar", 1, {}},
        {"more text", "", "", "INSTALAR now", 1, {}},
        {"no command", "", "", "", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Library(c.library.empty() ? testsupport::build_bin_dir() + "/LayerSetup64.dll" : c.library);
        Answers(c.answers);
        EXPECT_EQ(setuptest::Run(Line(c.command)), c.code);
        EXPECT_EQ(Calls(), c.calls);
    }
    // Without a readable "Dir" there is no library to call.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\Qimra Software\\Qimra Shield Basic");
    // The answer would make a removal succeed, so the code 1 below comes from the deleted key.
    Answers("answer.DesInstalarLsp=0\n");
    EXPECT_EQ(setuptest::Run(Line("DESINSTALAR")), 1u);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(LayerSetup, ResidentWindowServesTheManagersSessionOnly) {
    Answers("answer.DesInstalarLsp=0\n");
    HANDLE resident = Start(Line("RESIDENTE"));
    ASSERT_NE(resident, nullptr);
    HWND window = WaitForWindow();
    ASSERT_NE(window, nullptr);
    // A window alone does not show that the process stays up, so its exit code is checked before
    // messages are sent.
    DWORD early = STILL_ACTIVE;
    GetExitCodeProcess(resident, &early);
    ASSERT_EQ(early, DWORD(STILL_ACTIVE)) << "the resident ended with " << early;
    EXPECT_EQ(SendMessageA(window, 1026, 0, 0), 1);
    EXPECT_EQ(SendMessageA(window, 1026, 0, 0), 1);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"DesInstalarLsp", "DesInstalarLsp"}));
    // The end of the session removes the provider; a cancelled end does nothing.
    EXPECT_EQ(SendMessageA(window, WM_ENDSESSION, FALSE, 0), 0);
    // Adds the third removal call; the FALSE message before it added none. The window is still
    // there afterwards.
    EXPECT_EQ(SendMessageA(window, WM_ENDSESSION, TRUE, 0), 1);
    EXPECT_EQ(Calls().size(), 3u);
    EXPECT_EQ(FindWindowA("ClaseVentanaLayerSetup", "NombreVentanaLayerSetup"), window);

    // A second instance finds the first busy and does nothing.
    EXPECT_EQ(setuptest::Run(Line("DESINSTALAR")), 3u);
    EXPECT_EQ(Calls().size(), 3u);

    // A process of a user session can neither find nor message the window.
    HANDLE token = UserToken();
    HANDLE probe = Start("\"" + testsupport::tests_bin_dir() + "/setup_child\" find", token);
    CloseHandle(token);
    ASSERT_NE(probe, nullptr);
    // The child ends with 1 when it finds no window and with 2 when it finds one but may not post
    // to it, so 1 shows that the window is not even visible from that session.
    EXPECT_EQ(ExitOf(probe), 1u);
    EXPECT_EQ(Calls().size(), 3u);

    // This message ends the resident. It is posted, so the call does not wait for an answer, and
    // ExitOf then waits for the process.
    ASSERT_TRUE(PostMessageA(window, 1025, 0, 0));
    EXPECT_EQ(ExitOf(resident), 1u);
}

TEST_F(LayerSetup, MutexMadeByAnotherAccountRefusesTheRun) {
    Answers("answer.DesInstalarLsp=0\n");
    HANDLE token = UserToken();
    HANDLE holder = Start("\"" + testsupport::tests_bin_dir() + "/setup_child\" hold 20000", token);
    CloseHandle(token);
    ASSERT_NE(holder, nullptr);
    HANDLE seen = nullptr;
    // The program may start only once the holder's mutex exists; started earlier, it would create
    // the mutex itself and run normally.
    for (int i = 0; i < 1500 && !seen; ++i) {
        seen = OpenMutexA(SYNCHRONIZE, FALSE, "Global\\MutexVentanaLayerSetup");
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(seen, nullptr);
    // Closes the test's own handle, so the holder's is what keeps the mutex alive during the run.
    CloseHandle(seen);
    // The code is 1 here, while a mutex held by an instance of the same account gave 3 in the
    // resident test.
    EXPECT_EQ(setuptest::Run(Line("DESINSTALAR")), 1u);
    EXPECT_TRUE(Calls().empty());
}

} // namespace
