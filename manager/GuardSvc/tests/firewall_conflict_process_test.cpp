// ctest-label: process
// The web-administered product's firewall conflict in the running service: with both its own
// firewall and the Windows Firewall on, the interface manager is asked which stays; its answer
// switches the Windows Firewall off, or the product's own firewall.
#include "guard_fixture.h"

#include "common/cfgstore_mod.h"
#include "common/registry_helpers.h"

#include <gtest/gtest.h>

namespace {

using namespace guardtest;

const char kStandard[] = "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\"
                         "FirewallPolicy\\StandardProfile";

class GsFirewallConflict : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("GUARDSVC_TEST_TIMES", "retry_first=100,retry_later=100,fw_conflict=100", 1);
        ASSERT_EQ(env.RunProgram("/Service"), 0u);
        testsupport::reg_dword(kProductKey, "PRODUCT_ID", 8);
        ASSERT_TRUE(RegCreateKeyIfMissingHKLM(kStandard));
    }
    void TearDown() override { unsetenv("GUARDSVC_TEST_TIMES"); }
    void Settings(DWORD productFirewall, DWORD ask) {
        ASSERT_EQ(
            CFGSTORE_MOD_Inicializar(nullptr, (env.folder + "CfgStore.dll").c_str(), 0, nullptr),
            0);
        CFGSTORE_MOD_ReadConfigFile(nullptr, nullptr, nullptr);
        ASSERT_EQ(CFGSTORE_MOD_SetDWORD(nullptr, 0x2006, 0xA0001, productFirewall), 0);
        ASSERT_EQ(CFGSTORE_MOD_SetDWORD(nullptr, 0x2006, 0xA0006, ask), 0);
        ASSERT_EQ(CFGSTORE_MOD_SaveConfigFile(nullptr, nullptr), 0);
        CFGSTORE_MOD_Finalizar();
    }
    DWORD ProductFirewall() {
        if (CFGSTORE_MOD_Inicializar(nullptr, (env.folder + "CfgStore.dll").c_str(), 0, nullptr) !=
            0)
            return 99;
        CFGSTORE_MOD_ReadConfigFile(nullptr, nullptr, nullptr);
        DWORD v = CFGSTORE_MOD_GetDWORD(nullptr, 0x2006, 0xA0001);
        CFGSTORE_MOD_Finalizar();
        return v;
    }
    static DWORD WindowsFirewall() {
        DWORD v = 99;
        RegReadDwordHKLM(kStandard, "EnableFirewall", &v);
        return v;
    }
    void Answer(int answer) {
        std::ofstream(env.root.host(env.folder + "IMBRIDGE.answers"))
            << "[Answers]\n7839=" << answer << "\n";
    }
    // Runs the service until `done` holds (bounded), then stops it.
    template <class Done> bool RunUntil(Done done) {
        Service svc;
        EXPECT_TRUE(svc.Start());
        bool ok = false;
        for (int i = 0; i < 1500 && !ok; ++i) {
            ok = done();
            if (!ok)
                Sleep(20);
        }
        SERVICE_STATUS st{};
        ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
        EXPECT_GE(svc.WaitState(SERVICE_STOPPED, 20000), 0);
        return ok;
    }

    GuardRoot env;
};

TEST_F(GsFirewallConflict, TheAnswerSwitchesOneFirewallOff) {
    // The Windows Firewall goes.
    Settings(1, 1);
    ASSERT_TRUE(RegWriteDwordHKLM(kStandard, "EnableFirewall", 1));
    Answer(0x65001);
    EXPECT_TRUE(RunUntil([] { return WindowsFirewall() == 0; }));
    EXPECT_EQ(ProductFirewall(), 1u);
    // The product's own firewall goes.
    ASSERT_TRUE(RegWriteDwordHKLM(kStandard, "EnableFirewall", 1));
    Answer(0x65002);
    EXPECT_TRUE(RunUntil([this] { return ProductFirewall() == 0; }));
    EXPECT_EQ(WindowsFirewall(), 1u);
}

} // namespace
