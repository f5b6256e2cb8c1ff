// ctest-label: process
// The mail applier's layered-provider check in the running service (product codes 1 and 8): with
// mail protection on and not switched off the local proxy is needed, so a failing provider test
// makes the service install the provider through the installer stand-in; switched off, it never
// does. The behavioural and HTTP protections are absent, so the mail applier is the only one to
// check.
#include "guard_fixture.h"

#include "common/cfgstore_mod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace guardtest;

class GsMailProvider : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("GUARDSVC_TEST_TIMES", "retry_first=100,retry_later=100", 1);
        ASSERT_EQ(env.RunProgram("/Service"), 0u);
        env.Copy(testsupport::tests_bin_dir() + "/guard_probe", env.folder + "ProviderProbe.exe");
        std::ofstream store(env.root.host(env.folder + "KltVTS.Dat"), std::ios::app);
        for (const char* n : {"ProviderProbe.exe", "LayerSetup.dll"})
            store << Sha256(env.root.host(env.folder + n)) << " " << n << "\n";
        store.close();
        std::filesystem::create_directories(env.root.host("C:\\ProgramData\\GuardTest"));
        // The provider test always fails; the installer records its calls and answers 0.
        std::ofstream(env.root.host("C:\\ProgramData\\GuardTest\\probe.codes"))
            << "3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3";
        std::ofstream(env.root.host(env.folder + "LayerSetup.dll.settings"))
            << "answer.InstalarLsp=0\nanswer.DesInstalarLsp=0\n";
    }
    void TearDown() override { unsetenv("GUARDSVC_TEST_TIMES"); }

    static std::string ResidentKey(unsigned resident) {
        return "Software\\Qimra Software\\LiveGuard\\Residents\\" + std::to_string(resident);
    }
    void MailSwitchedOff(DWORD off) {
        ASSERT_EQ(
            CFGSTORE_MOD_Inicializar(nullptr, (env.folder + "CfgStore.dll").c_str(), 0, nullptr),
            0);
        CFGSTORE_MOD_ReadConfigFile(nullptr, nullptr, nullptr);
        ASSERT_EQ(CFGSTORE_MOD_SetDWORD(nullptr, 0x2002, 0x60001, 1), 0);
        ASSERT_EQ(CFGSTORE_MOD_SetDWORD(nullptr, 0x2002, 0x60009, off), 0);
        ASSERT_EQ(CFGSTORE_MOD_SaveConfigFile(nullptr, nullptr), 0);
        CFGSTORE_MOD_Finalizar();
    }
    // A resident's work folder, as the service gave it (empty: not yet); the mail client is 1002,
    // the Exchange on-demand scan 1007.
    static std::string WorkFolder(unsigned resident = 1002) {
        HKEY k;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ResidentKey(resident).c_str(), 0, KEY_QUERY_VALUE,
                          &k) != ERROR_SUCCESS)
            return "";
        char text[MAX_PATH] = {};
        DWORD size = sizeof text - 1, type = 0;
        LONG r =
            RegQueryValueExA(k, "FileType2", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
        RegCloseKey(k);
        return r == ERROR_SUCCESS && type == REG_SZ ? text : "";
    }
    std::vector<std::string> InstallerCalls() {
        std::vector<std::string> out;
        for (const std::string& l : Lines(env.root.host(env.folder + "LayerSetup.dll.calls")))
            out.push_back(l.substr(0, l.find(' ')));
        return out;
    }

    GuardRoot env{{63, 73}};
};

TEST_F(GsMailProvider, ThePassOfTheMailClientInstallsTheProviderOnlyWhenTheProxyIsNeeded) {
    struct Case {
        DWORD product, off;
        bool installs;
    } cases[] = {{1, 0, true}, {1, 1, false}, {8, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "product " << c.product << " mail switched off " << c.off);
        std::filesystem::remove(env.root.host(env.folder + "LayerSetup.dll.calls"));
        for (unsigned r : {1002u, 1007u})
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, ResidentKey(r).c_str());
        testsupport::reg_dword(kProductKey, "PRODUCT_ID", c.product);
        MailSwitchedOff(c.off);
        Service svc;
        ASSERT_TRUE(svc.Start()) << GetLastError();
        // The work folder is given after the provider check, in the same pass.
        bool applied = false;
        for (int i = 0; i < 1500 && !applied; ++i) {
            applied = !WorkFolder().empty();
            if (!applied)
                Sleep(20);
        }
        EXPECT_TRUE(applied);
        EXPECT_EQ(WorkFolder(), env.folder + "MSHConf\\");
        // The Exchange on-demand scan has the same work folder.
        bool demand = false;
        for (int i = 0; i < 500 && !demand; ++i) {
            demand = !WorkFolder(1007).empty();
            if (!demand)
                Sleep(20);
        }
        EXPECT_EQ(WorkFolder(1007), env.folder + "MSHConf\\");
        auto calls = InstallerCalls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "InstalarLsp") > 0, c.installs);
        SERVICE_STATUS st{};
        ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
        EXPECT_GE(svc.WaitState(SERVICE_STOPPED, 20000), 0);
    }
}

// A reload of the mail client's bits (0x100) on a workstation reaches the Exchange resident too:
// 0x100 adds 0x800000, which the Exchange resident's mask holds.
TEST_F(GsMailProvider, AMailClientReloadReachesTheExchangeResident) {
    testsupport::reg_dword(kProductKey, "PRODUCT_ID", 1);
    Identity bob;
    bob.sid = winlayer::add_account("bob", false);
    bob.session = 2;
    const std::string out = env.root.host("C:\\ProgramData\\GuardTest\\client.txt");
    Service svc;
    ASSERT_TRUE(svc.Start()) << GetLastError();
    auto applied = [](unsigned resident) {
        for (int i = 0; i < 1500; ++i) {
            if (!WorkFolder(resident).empty())
                return true;
            Sleep(20);
        }
        return false;
    };
    ASSERT_TRUE(applied(1003)) << "the Exchange resident at start";
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ResidentKey(1003).c_str()), ERROR_SUCCESS);
    EXPECT_EQ(Call(bob, out, {"reload", "0x100"}), "0x00000000");
    EXPECT_TRUE(applied(1003)) << "the Exchange resident after the reload";
    SERVICE_STATUS st{};
    ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
    EXPECT_GE(svc.WaitState(SERVICE_STOPPED, 20000), 0);
}

} // namespace
