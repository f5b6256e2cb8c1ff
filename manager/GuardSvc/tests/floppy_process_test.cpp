// ctest-label: process
// The floppy check of the running service: only a machine shutdown with the floppy setting on
// scans the removable drives (the file resident told first), warns through the alert-forms
// library and still ends within the shutdown's wait hint; a stop never scans.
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
    std::vector<std::string> Alerts() const {
        return Lines(env.root.host(env.folder + "AlertForms.journal"));
    }

    GuardRoot env;
};

// With the setting on, the shutdown scans the infected disk of A: (three passes, a warning
// each, the window hidden around it), tells the file resident first and ends within its hint.
TEST_F(GsFloppyService, ShutdownWithTheSettingScansAndWarnsWithinTheHint) {
    Setting(1);
    long ms = RunAndEnd(true);
    ASSERT_GE(ms, 0);
    // A hang check: the 5 s hint plus room for a loaded machine.
    EXPECT_LT(ms, 15000);
    std::vector<std::string> alerts = Alerts();
    ASSERT_EQ(alerts.size(), 1u + 3u * 3u);
    EXPECT_EQ(alerts[0], "window 1");
    for (size_t i = 1; i < alerts.size(); i += 3) {
        EXPECT_EQ(alerts[i], "window 0");
        EXPECT_EQ(alerts[i + 1].rfind("box There is a boot virus in the  A:\\ drive.", 0), 0u)
            << alerts[i + 1];
        EXPECT_EQ(alerts[i + 1].substr(alerts[i + 1].size() - 3), "|48");
        EXPECT_EQ(alerts[i + 2], "window 1");
    }
    // The file resident was told first: configuration 30 (0x1e), 4 bytes, on its handle
    // ("<pid> KltRes_SendConfiguration <kind> <handle> <id> <block> <length>"). The residents
    // close meanwhile, so whether the call still found its handle open is not checked.
    std::istringstream journal(env.Journal());
    bool told = false;
    for (std::string l; std::getline(journal, l);) {
        std::istringstream words(l);
        std::string pid, call, kind, handle, id, block, length;
        words >> pid >> call >> kind >> handle >> id >> block >> length;
        told = told || (call == "KltRes_SendConfiguration" && id == "1e" && length == "4");
    }
    EXPECT_TRUE(told);
}

// A stop never runs the check, nor a shutdown with the setting off.
TEST_F(GsFloppyService, StopOrSettingOffNeverScans) {
    Setting(1);
    ASSERT_GE(RunAndEnd(false), 0);
    EXPECT_TRUE(Alerts().empty());
    Setting(0);
    ASSERT_GE(RunAndEnd(true), 0);
    EXPECT_TRUE(Alerts().empty());
}

} // namespace
