// ctest-label: process
// Administrator policy files left in the install folder's Works folder are applied at the
// service's start through the real PolicyConf.dll, only when SYSTEM and Administrators alone
// may write them.
#include "guard_fixture.h"
#include "policy_writer.h"

#include "common/cfgstore_mod.h"

#include <gtest/gtest.h>

namespace {

using namespace guardtest;

void WriteWithDescriptor(const GuardRoot& env, const std::string& path, const std::string& text,
                         const char* sddl) {
    if (!text.empty())
        std::ofstream(env.root.host(path), std::ios::binary) << text;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, 1, &sd, nullptr));
    EXPECT_TRUE(
        SetFileSecurityA(path.c_str(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd))
        << path << " " << GetLastError();
    LocalFree(sd);
}

TEST(GuardPolicies, TrustedJobsAreAppliedAndRemovedTheFirewallJobStays) {
    GuardRoot env;
    if (!std::filesystem::exists(env.root.host(env.folder + "PolicyConf.dll")))
        GTEST_SKIP() << "PolicyConf.dll is not built";
    ASSERT_EQ(env.RunProgram("/Service"), 0u);
    std::string works = env.folder + "Works";
    std::filesystem::create_directories(env.root.host(works));
    WriteWithDescriptor(env, works, "", pctest::kTrustedSddl);
    WriteWithDescriptor(env, works + "\\JOB_ODS", pctest::OnDemand(), pctest::kTrustedSddl);
    WriteWithDescriptor(env, works + "\\JOB_FIREWALL", pctest::Firewall(true, 1, 0),
                        pctest::kTrustedSddl);
    // A job a plain user could have written is left alone.
    WriteWithDescriptor(env, works + "\\JOB_HTTP", pctest::WebResident(true),
                        pctest::kUserWritableSddl);

    Service svc;
    ASSERT_TRUE(svc.Start());
    ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
    bool applied = false;
    for (int i = 0; i < 500 && !applied; ++i) {
        applied = !std::filesystem::exists(env.root.host(works + "\\JOB_ODS"));
        if (!applied)
            Sleep(20);
    }
    EXPECT_TRUE(applied);
    EXPECT_TRUE(std::filesystem::exists(env.root.host(works + "\\JOB_FIREWALL")));
    EXPECT_TRUE(std::filesystem::exists(env.root.host(works + "\\JOB_HTTP")));
    SERVICE_STATUS st{};
    ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
    ASSERT_GE(svc.WaitState(SERVICE_STOPPED, 20000), 0);

    // The on-demand job reached the settings store.
    ASSERT_EQ(CFGSTORE_MOD_Inicializar(nullptr, (env.folder + "CfgStore.dll").c_str(), 0, nullptr),
              0);
    CFGSTORE_MOD_ReadConfigFile(nullptr, nullptr, nullptr);
    EXPECT_EQ(CFGSTORE_MOD_GetDWORD(nullptr, 0x1001, 3), 2u);
    CFGSTORE_MOD_Finalizar();
}

} // namespace
