// ctest-label: process
// Conversions and other processes of the root: a conversion while another process saves the
// store, a converter killed in the middle of its save, and the firewall console's window in
// another process told of a policy-managed firewall.
#include "policyconf_fixture.h"

#include <chrono>
#include <fstream>
#include <thread>

using namespace pctest;

namespace {

class PolicyConfProcesses : public PolicyConfTest {
protected:
    PROCESS_INFORMATION Start(const std::string& program, const std::string& args) {
        std::string line = "\"" + testsupport::tests_bin_dir() + "/" + program + "\" " + args;
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << GetLastError();
        return pi;
    }
    // The install folder as one argument: the backslash before the closing quote is doubled.
    static std::string Folder() { return std::string("\"") + kInstall + "\\\""; }
    DWORD Wait(PROCESS_INFORMATION& pi) {
        WaitForSingleObject(pi.hProcess, 60000);
        DWORD code = 999;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return code;
    }
};

} // namespace

TEST_F(PolicyConfProcesses, ConversionWhileAnotherProcessSaves) {
    const std::string policy = Write("cp.xml", Checkpoint());
    ASSERT_EQ(Parse(1024, policy), 0);
    PROCESS_INFORMATION saver = Start("cfgstore_child", "save " + Folder() + " 1 0");
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(Parse(1024, policy), 0) << i;
    ASSERT_TRUE(TerminateProcess(saver.hProcess, 7));
    Wait(saver);
    // The store reads whole, the other process's items agree with each other, and one more
    // conversion lands.
    PROCESS_INFORMATION reader = Start("cfgstore_child", "read " + Folder() + " 3");
    EXPECT_EQ(Wait(reader), 0u);
    ASSERT_EQ(Parse(1024, policy), 0);
    EXPECT_EQ(ChildRead({"d:0x200A:0xE001C", "d:0x200A:0xE001B"}),
              (std::vector<std::string>{"1", "1"}));
}

TEST_F(PolicyConfProcesses, ConverterKilledMidSaveLeavesTheStoreReadable) {
    const std::string policy = Write("cp.xml", Checkpoint());
    ASSERT_EQ(Parse(1024, policy), 0);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        PROCESS_INFORMATION converter =
            Start("policyconf_convert_loop", "1024 \"" + policy + "\" 0");
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 37 * round));
        ASSERT_TRUE(TerminateProcess(converter.hProcess, 7));
        Wait(converter);
        // The reader child exits 3 when neither the main file nor the backup reads.
        EXPECT_EQ(ChildRead({"d:0x200A:0xE001C"}), (std::vector<std::string>{"1"}));
    }
}

// The console's window ("TFormConfigFW", in a helper process) gets 0x402 (0, 0) after a
// policy-managed firewall policy only: neither a local one nor another kind tells it.
TEST_F(PolicyConfProcesses, PolicyManagedFirewallTellsTheConsoleWindow) {
    const std::string log = root_.path() + "/console.log";
    PROCESS_INFORMATION console = Start("win_child", "\"" + log + "\" TFormConfigFW Consola");
    HWND window = nullptr;
    for (int i = 0; i < 500 && !window; ++i)
        if (!(window = FindWindowA("TFormConfigFW", nullptr)))
            Sleep(20);
    ASSERT_NE(window, nullptr);
    auto logged = [&] {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    };
    ASSERT_EQ(Parse(0x8000, Write("fw.xml", Firewall(true, 1, 1))), 0);
    ASSERT_EQ(Parse(1, Write("ods.xml", OnDemand())), 0);
    EXPECT_EQ(logged(), std::vector<std::string>{});
    ASSERT_EQ(Parse(0x8000, Write("fw.xml", Firewall(false, 2, 1))), 0);
    EXPECT_EQ(logged(), (std::vector<std::string>{"msg 402 0 0 Consola"}));
    TerminateProcess(console.hProcess, 0);
    Wait(console);
}
