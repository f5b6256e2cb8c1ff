// ctest-label: process
// The working-set timer over programs of the installation: only trusted processes of the image
// table are tracked, an ended one is dropped at the next tick, and the setting 0 starts nothing.
#include "guard_fixture.h"
#include "service_mgmt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace guardtest;
using namespace guardsvc;

class GsWorkingSets : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("GUARDSVC_TEST_TIMES", "ws_first=50,ws_period=50", 1);
        // Two trusted programs under names of the table, one untrusted.
        const std::string idle = testsupport::tests_bin_dir() + "/guard_idle";
        for (const char* name : {"KltSched.exe", "QmHost.exe", "AgentCore.exe"})
            env.Copy(idle, env.folder + name);
        std::ofstream store(env.root.host(env.folder + "KltVTS.Dat"), std::ios::app);
        for (const char* name : {"KltSched.exe", "QmHost.exe"})
            store << Sha256(env.root.host(env.folder + name)) << " " << name << "\n";
        end = CreateEventA(nullptr, TRUE, FALSE, "GuardTestIdleEnd");
    }
    void TearDown() override {
        FinalizarGestionWorkingSet();
        SetEvent(end);
        for (PROCESS_INFORMATION& pi : started) {
            if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0)
                TerminateProcess(pi.hProcess, 9);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        CloseHandle(end);
        unsetenv("GUARDSVC_TEST_TIMES");
    }
    HANDLE Run(const std::string& name) {
        std::string line = "\"" + env.folder + name + "\"";
        std::vector<char> cmd(line.begin(), line.end());
        cmd.push_back('\0');
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi))
            return nullptr;
        started.push_back(pi);
        return pi.hProcess;
    }
    // Waits (bounded) until the timer tracks `count` processes.
    static bool Tracks(unsigned count) {
        for (int i = 0; i < 500; ++i) {
            if (WorkingSetTracked() == count)
                return true;
            Sleep(20);
        }
        return WorkingSetTracked() == count;
    }

    GuardRoot env;
    HANDLE end = nullptr;
    std::vector<PROCESS_INFORMATION> started;
};

TEST_F(GsWorkingSets, TrustedProgramsOfTheTableAreTrackedWhileTheyRun) {
    HANDLE sched = Run("KltSched.exe");
    ASSERT_NE(sched, nullptr);
    ASSERT_NE(Run("QmHost.exe"), nullptr);
    ASSERT_NE(Run("AgentCore.exe"), nullptr); // not trusted
    ASSERT_TRUE(IniciarGestionWorkingSet());
    EXPECT_TRUE(Tracks(2));
    // An ended program leaves the table at the next tick.
    TerminateProcess(sched, 0);
    ASSERT_EQ(WaitForSingleObject(sched, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(Tracks(1));
    FinalizarGestionWorkingSet();
    EXPECT_EQ(WorkingSetTracked(), 0u);
    // Switched off: no timer, no thread.
    testsupport::reg_dword(kProductKey, "WorkingSetReduction", 0);
    EXPECT_FALSE(IniciarGestionWorkingSet());
    Sleep(200);
    EXPECT_EQ(WorkingSetTracked(), 0u);
}

} // namespace
