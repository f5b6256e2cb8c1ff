// ctest-label: process
// "RZQTINE" makes the initialised plug-in exclusive across processes: a second process's first
// initialisation waits (shortened here) and fails, a killed holder lets it in, and the last
// finalisation may come from any thread.
#include "agentquar_fixture.h"

#include <cstdlib>
#include <thread>

namespace {

using aqtest::AgentQuarFixture;

class AgentQuarExclusive : public AgentQuarFixture {
protected:
    // Starts the child holding the plug-in initialised; false when it did not get there.
    bool StartHolder(PROCESS_INFORMATION* pi) {
        HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "Global\\AQ_TEST_READY");
        std::string line = "\"" + testsupport::tests_bin_dir() + "/agentquar_child\" \"" +
                           install_.substr(0, install_.size() - 1) + "\" Global\\AQ_TEST_READY";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            pi))
            return false;
        HANDLE both[] = {ready, pi->hProcess};
        const DWORD w = WaitForMultipleObjects(2, both, FALSE, 60000);
        CloseHandle(ready);
        return w == WAIT_OBJECT_0;
    }
    static void Kill(PROCESS_INFORMATION& pi) {
        TerminateProcess(pi.hProcess, 9);
        WaitForSingleObject(pi.hProcess, 60000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
};

TEST_F(AgentQuarExclusive, SecondProcessWaitsKilledHolderLetsItIn) {
    PROCESS_INFORMATION holder{};
    ASSERT_TRUE(StartHolder(&holder));
    setenv("AGENTQUAR_TEST_LOCK_WAIT_MS", "300", 1);
    const DWORD start = GetTickCount();
    EXPECT_EQ(Initialize_(), -1) << "the other process holds the plug-in";
    EXPECT_GE(GetTickCount() - start, 250u);
    Kill(holder);
    EXPECT_EQ(Initialize_(), 0) << "an abandoned mutex counts as taken";
    unsetenv("AGENTQUAR_TEST_LOCK_WAIT_MS");
    EXPECT_EQ(Initialize_(), 0) << "a further initialisation only counts";

    // Both finalisations on another thread: they return, and the mutex is free again.
    std::thread([&] {
        EXPECT_EQ(Finalize_(), 0);
        EXPECT_EQ(Finalize_(), 0);
    }).join();
    EXPECT_EQ(Finalize_(), -1);
    PROCESS_INFORMATION next{};
    ASSERT_TRUE(StartHolder(&next)) << "another process may initialise now";
    Kill(next);
}

} // namespace
