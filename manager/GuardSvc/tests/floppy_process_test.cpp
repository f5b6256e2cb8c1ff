// ctest-label: process
// The floppy check of the running service: with the floppy setting on, the machine's shutdown
// still ends within its wait hint. (The scans and warnings themselves are shown in-process by
// floppy_check_test.)
#include "guard_fixture.h"
#include "test_patterns.h"

#include "common/cfgstore_mod.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace guardtest;

class GsFloppyService : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("GUARDSVC_TEST_TIMES", "retry_first=100,retry_later=100", 1);
        ASSERT_EQ(env.RunProgram("/Service"), 0u);
        std::ofstream(env.root.host(env.folder + "klt.sig"), std::ios::binary)
            << testpatterns::test_sigfile();
        env.Copy(testsupport::tests_bin_dir() + "/testlibs/AlertForms/full/AlertForms.dll",
                 env.folder + "AlertForms.dll");
        std::filesystem::remove(env.root.path() + "/drives/z");
        const std::string drives = env.root.path() + "/drives/";
        std::filesystem::create_directories(drives + "a");
        std::ofstream(drives + "a.drive") << "type=removable\n";
        std::string sector(512, '\0');
        sector.replace(62, std::strlen(testpatterns::kHarmlessOne), testpatterns::kHarmlessOne);
        std::ofstream(drives + "a.boot", std::ios::binary) << sector;
    }
    void TearDown() override { unsetenv("GUARDSVC_TEST_TIMES"); }

    void Setting(DWORD on) {
        ASSERT_EQ(
            CFGSTORE_MOD_Inicializar(nullptr, (env.folder + "CfgStore.dll").c_str(), 0, nullptr),
            0);
        CFGSTORE_MOD_ReadConfigFile(nullptr, nullptr, nullptr);
        ASSERT_EQ(CFGSTORE_MOD_SetDWORD(nullptr, 1, 0x40007, on), 0);
        ASSERT_EQ(CFGSTORE_MOD_SaveConfigFile(nullptr, nullptr), 0);
        CFGSTORE_MOD_Finalizar();
    }
    // Starts the service, waits past its first state pulse, then ends it by a stop or by the
    // machine's shutdown; the milliseconds from the request to STOPPED (-1: never).
    long RunAndEnd(bool shutdown) {
        std::filesystem::remove(env.root.host(env.folder + "AlertForms.journal"));
        std::ofstream(env.root.host(env.folder + "AlertForms.journal")).flush();
        Service svc;
        EXPECT_TRUE(svc.Start());
        if (svc.WaitState(SERVICE_RUNNING, 30000) < 0)
            return -1;
        HANDLE state = nullptr;
        for (int i = 0; i < 500 && !state; ++i) {
            state = OpenEventA(SYNCHRONIZE, FALSE, "Global\\EventoAntivirusComunicacionEstado");
            if (!state)
                Sleep(20);
        }
        EXPECT_NE(state, nullptr);
        if (!state)
            return -1;
        EXPECT_EQ(WaitForSingleObject(state, 20000), WAIT_OBJECT_0);
        CloseHandle(state);
        ULONGLONG start = GetTickCount64();
        std::thread end([&] {
            if (shutdown) {
                std::string winroot =
                    testsupport::tests_bin_dir() + "/../tools/winroot shutdown >/dev/null 2>&1";
                std::system(winroot.c_str());
            } else {
                SERVICE_STATUS st{};
                ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
            }
        });
        long stopped = svc.WaitState(SERVICE_STOPPED, 30000);
        end.join();
        return stopped < 0 ? -1 : static_cast<long>(GetTickCount64() - start);
    }
    GuardRoot env;
};

// With the setting on and an infected removable disk, the shutdown still ends within its
// hint (a hang check: the destruction's wait for the check is bounded).
TEST_F(GsFloppyService, ShutdownWithTheSettingEndsWithinTheHint) {
    Setting(1);
    long ms = RunAndEnd(true);
    ASSERT_GE(ms, 0);
    EXPECT_LT(ms, 15000);
}

} // namespace
