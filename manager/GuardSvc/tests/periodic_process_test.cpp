// ctest-label: process
// The periodic analyses of the running service under shortened times: the disk analysis's
// firings reach the on-demand scan library, which starts the task program with the fixed scan
// id; the memory analysis (scan type 6 without a cloud product) never starts.
#include "guard_fixture.h"

#include "common/cfgstore_mod.h"
#include "common/registry_helpers.h"

#include <gtest/gtest.h>

namespace {

using namespace guardtest;

TEST(GsPeriodicService, DiskAnalysisReachesATask) {
    setenv("GUARDSVC_TEST_TIMES",
           "retry_first=100,retry_later=100,periodic_random=0,periodic_gap=0,periodic_cancel=100,"
           "periodic_poll=50",
           1);
    GuardRoot env;
    ASSERT_EQ(env.RunProgram("/Service"), 0u);
    ASSERT_EQ(CFGSTORE_MOD_Inicializar(nullptr, (env.folder + "CfgStore.dll").c_str(), 0, nullptr),
              0);
    CFGSTORE_MOD_ReadConfigFile(nullptr, nullptr, nullptr);
    ASSERT_EQ(CFGSTORE_MOD_SetDWORD(nullptr, 1, 0x40015, 1), 0);
    ASSERT_EQ(CFGSTORE_MOD_SaveConfigFile(nullptr, nullptr), 0);
    CFGSTORE_MOD_Finalizar();
    const char* key = "SOFTWARE\\Qimra Software\\Qimra Shield Basic";
    RegWriteDwordHKLM(key, "AnalysisInitialDelay", 500);
    RegWriteDwordHKLM(key, "MemoryAnalysisFrecuency", 1500);
    RegWriteDwordHKLM(key, "DiskAnalysisFrecuency", 1500);
    // A last memory time in the future does not keep the schedule from starting.
    uint8_t future[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    RegWriteBinary(HKEY_LOCAL_MACHINE, key, "LastMemoryAnalysisTime", future, sizeof future);

    Service svc;
    ASSERT_TRUE(svc.Start());
    ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
    std::string log = env.root.host("C:\\ProgramData\\GuardTest\\recorder.log");
    std::vector<std::string> lines;
    for (int i = 0; i < 1000 && lines.empty(); ++i) {
        Sleep(20);
        lines = Lines(log);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("/IDScan:DiskBackgroundAnalysis"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("user=S-1-5-18"), std::string::npos) << lines[0];
    uint8_t stored[8] = {};
    DWORD size = sizeof stored;
    for (int i = 0; i < 200; ++i) {
        size = sizeof stored;
        if (RegReadBinary(HKEY_LOCAL_MACHINE, key, "LastDiskAnalysisTime", stored, &size))
            break;
        Sleep(20);
    }
    EXPECT_EQ(size, 8u);
    for (const std::string& l : Lines(log))
        EXPECT_EQ(l.find("ProcessMemoryAnalysis"), std::string::npos) << l;
    SERVICE_STATUS st{};
    ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
    EXPECT_GE(svc.WaitState(SERVICE_STOPPED, 20000), 0);
    unsetenv("GUARDSVC_TEST_TIMES");
}

} // namespace
