// ctest-label: process
// An event file rewritten by a parser process that is killed at any moment stays whole.
#include "PolicyParse.h"
#include "data_file_fixture.h"

#include <chrono>
#include <thread>

using namespace pptest;

TEST_F(DataFileTest, PolicyParseKilledMidRewriteLeavesTheFileWhole) {
    // A large element that is kept makes every rewrite take a while.
    std::string events = Events(Evidence(1, "BLOCKED", 50), Group("LOCAL", "KILLED"));
    events.insert(events.find("</MorvikEventsSend>"),
                  "<Padding>" + std::string(2u << 20, 'p') + "</Padding>");
    const std::string path = Write("ev.xml", events);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::string line =
            "\"" + testsupport::tests_bin_dir() + "/policyparse_loop\" \"" + path + "\"";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi));
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 41 * round));
        ASSERT_TRUE(TerminateProcess(pi.hProcess, 7));
        WaitForSingleObject(pi.hProcess, 30000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        const std::string bytes = Read("ev.xml");
        POLICYPARSE_OBJECT o =
            PolicyParse_ParseMappedFile(kPolicyParseEvents, bytes.data(), DWORD(bytes.size()));
        EXPECT_NE(o, nullptr) << bytes.size();
        EXPECT_NE(bytes.find("</Padding>"), std::string::npos);
    }
    PolicyParse_Finalize();
}
