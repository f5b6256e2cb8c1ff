// ctest-label: process
// Console.exe in a temporary root: once per session, a second copy ends with -1 and leaves the
// first one's window; without the firewall module nothing is shown.
#include "guard_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace guardtest;

// Owns the process and thread handles of one started copy. A copy still running at the end is
// terminated, so a failed check does not leave its window or mutex to disturb the next test.
class ConsoleProgram {
public:
    explicit ConsoleProgram(const std::string& folder) {
        // Quoted because the folder may contain spaces, and kept in a string since CreateProcessA
        // needs a command line it may write to.
        std::string line = "\"" + folder + "Console.exe\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        ok_ = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi_) != FALSE;
    }
    ~ConsoleProgram() {
        if (ok_) {
            if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(pi_.hProcess, 9);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
    }
    // -2 stands for no exit code: not started, or still running after ms. It differs from the -1
    // the program itself returns.
    long Exit(DWORD ms) {
        DWORD code = 0;
        if (!ok_ || WaitForSingleObject(pi_.hProcess, ms) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(pi_.hProcess, &code))
            return -2;
        // Going through int turns 0xFFFFFFFF into -1 even where long has 64 bits.
        return static_cast<long>(static_cast<int>(code));
    }

private:
    bool ok_ = false;
    PROCESS_INFORMATION pi_{};
};

std::string Read(const std::string& f) {
    std::ifstream in(f);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(GsConsole, SecondCopyBringsTheFirstForwardAndEnds) {
    GuardRoot env;
    env.Copy(testsupport::tests_bin_dir() + "/testlibs/FwConsole/FwConsole.dll",
             env.folder + "FwConsole.dll");
    const std::string journal = env.root.host(env.folder + "FwConsole.journal");
    // The library writes only to a journal that already exists, so an empty one is made before the
    // program starts.
    std::ofstream(journal).flush();
    ConsoleProgram first(env.folder);
    HWND w = nullptr;
    // Waits up to 500 times 20 ms, about 10 seconds. Once the window exists the first copy holds
    // the mutex, so the second is sure to find it.
    for (int i = 0; i < 500 && !w; ++i) {
        w = FindWindowA("TFormConfigFW", nullptr);
        if (!w)
            Sleep(20);
    }
    ASSERT_NE(w, nullptr) << Read(journal);
    ConsoleProgram second(env.folder);
    EXPECT_EQ(second.Exit(10000), -1);
    EXPECT_EQ(first.Exit(0), -2); // still running
    EXPECT_EQ(GetForegroundWindow(), w);
    PostMessageA(w, WM_CLOSE, 0, 0);
    EXPECT_EQ(first.Exit(10000), 0);
    const std::string calls = Read(journal);
    // Only the two ends are compared, because lines about activation may fall between them.
    EXPECT_EQ(calls.substr(0, 10), "init\nshow\n") << calls;
    EXPECT_EQ(calls.substr(calls.size() - 4), "fin\n") << calls;
    // Without the console library: nothing to show, exit 0 (the mutex's last error).
    std::filesystem::remove(env.root.host(env.folder + "FwConsole.dll"));
    ConsoleProgram bare(env.folder);
    EXPECT_EQ(bare.Exit(10000), 0);
}

TEST(GsConsole, WithoutTheFirewallModuleNothingRuns) {
    GuardRoot env({56});
    env.Copy(testsupport::tests_bin_dir() + "/testlibs/FwConsole/FwConsole.dll",
             env.folder + "FwConsole.dll");
    const std::string journal = env.root.host(env.folder + "FwConsole.journal");
    std::ofstream(journal).flush();
    ConsoleProgram c(env.folder);
    EXPECT_EQ(c.Exit(10000), -1);
    // An empty journal shows that the program ended before it called the library at all.
    EXPECT_EQ(Read(journal), "");
}

} // namespace
