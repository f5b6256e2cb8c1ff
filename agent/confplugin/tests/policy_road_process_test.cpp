// ctest-label: process
// The policy road: AgentRegister registers the plug-ins with the agent's utility library, the
// test agent host loads AgentConf through that registration and applies policies into the
// settings store, and the reload reaches the recording manager server, then the real service.
#include "agent_root.h"
#include "guard_fixture.h"
#include "policy_writer.h"

#include "CfgStore.h"

#include <gtest/gtest.h>

namespace {

using namespace agenttest;

// Follows a policy through separate processes: the plug-ins are registered, a host process loads
// AgentConf and converts the policy, and its fini sends the reload to a manager. One test compares
// the calls logged by a recording manager, one runs with no manager, and one waits for the real
// service to act. A host started with --plugin finds the library through the registration, so
// RegisterPlugins must come first; --path names the library and needs none.
const char kGuid[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
const char kGuidLower[] = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// Takes the root as a parameter because the tests here use two different environments. The file is
// written through its host path, then given its owner and access list through its Windows path.
std::string TrustedPolicy(const testsupport::TempRoot& root, const std::string& name,
                          const std::string& text) {
    std::filesystem::create_directories(root.host("C:\\Agent\\Policies"));
    std::string path = "C:\\Agent\\Policies\\" + name;
    std::ofstream(root.host(path), std::ios::binary) << text;
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(pctest::kTrustedSddl, 1, &sd,
                                                                     nullptr));
    EXPECT_TRUE(
        SetFileSecurityA(path.c_str(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd));
    LocalFree(sd);
    return path;
}

// Runs the registration inside the test process and unloads the library again. The answers -100
// for a library that does not load and -101 for a missing export show in the failed assertion
// which step went wrong.
int RegisterPlugins(const std::string& folder) {
    HMODULE reg = LoadLibraryExA((folder + "AgentRegister.dll").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!reg)
        return -100;
    auto reload = reinterpret_cast<int (*)()>(GetProcAddress(reg, "VQ_ReloadPlugins"));
    int r = reload ? reload() : -101;
    FreeLibrary(reg);
    return r;
}

class AgentPolicyRoad : public ::testing::Test {
protected:
    // Only copies files; registration is left to the tests, since the one without a manager loads
    // by path.
    void SetUp() override {
        for (const char* n : {"AgentConf.dll", "AgentRegister.dll", "PolicyConf.dll",
                              "CfgStore.dll", "CipherKit.dll", "QmLogSys.dll"})
            env.Install(n);
    }
    AgentRoot env;
};

TEST_F(AgentPolicyRoad, RegisteredPluginAppliesPoliciesAndTheReloadReachesTheManager) {
    ASSERT_EQ(RegisterPlugins(kInstall), 0);
    // Must be running before the host reaches fini, the step that sends the reload.
    env.StartRecordingManager();
    std::string files = TrustedPolicy(env.root, "files.xml", pctest::FileResident());
    std::string common =
        TrustedPolicy(env.root, "common.xml",
                      pctest::Common("<UninstallPassword/><Proxy><Active>false</"
                                     "Active><ProxyConfig><Name>px</Name><Port>8080"
                                     "</Port></ProxyConfig></Proxy>"));

    // The host prints one line for the load and one for each command, so five commands give six
    // lines. A bar separates a command from its arguments.
    auto out =
        env.Host({"--plugin", "VQLConf", "rev", "init|1",
                  std::string("conf.change|201|") + kGuid + "|" + files, "conf.getid|201", "fini"});
    ASSERT_EQ(env.hostExit, 0);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], "loaded " + kInstall + "AgentConf.dll");
    EXPECT_EQ(out[1], "rev -> 0 1 2");
    EXPECT_EQ(out[2], "init -> 0");
    EXPECT_EQ(out[3], "conf.change -> 0");
    // The id went in as upper case and comes back in lower case, having passed through the index.
    EXPECT_EQ(out[4], std::string("conf.getid -> 0 {") + kGuidLower + "}");
    EXPECT_EQ(out[5], "fini -> 0");

    // The converted values in the store, the GUID in the index, one reload of the files module.
    {
        CFGSTORE_HANDLE h = CfgStore_Open();
        CfgStore_ReadConfigFile(h, nullptr, nullptr);
        EXPECT_EQ(CfgStore_GetDWORD(h, 0x2001, 3), 2u);
        EXPECT_EQ(CfgStore_GetDWORD(h, 0x2001, 0x50004), 1u);
        CfgStore_Close(h);
    }
    EXPECT_NE(ReadAll(env.host(kInstall + "Works\\Policies.ini"))
                  .find(std::string("FileProtection=") + kGuidLower),
              std::string::npos);
    // Type 201 has reload mask 0x1, and the recording shows it once.
    EXPECT_EQ(env.ManagerCalls(), (std::vector<std::string>{"reload|1"}));

    // A language change alone sends nothing; with a 201 change after it, RecargarIdioma first.
    std::remove(env.ComLog().c_str());
    // Two init and fini rounds in one process. The first fini has a zero mask and sends nothing,
    // yet the language flag survives it and goes out with the second. The 204 change names a
    // missing file and must add nothing: with its 0x80 the mask would be 0x81 instead of 1.
    out = env.Host(
        {"--plugin", "VQLConf", "init|1", std::string("conf.change|209|") + kGuid + "|" + common,
         "fini", "init|1", std::string("conf.change|201|") + kGuid + "|" + files,
         std::string("conf.change|204|") + kGuid + "|C:\\Agent\\Policies\\none.xml", "fini"});
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[2], "conf.change -> 0");
    EXPECT_EQ(out[5], "conf.change -> 0");
    EXPECT_EQ(out[6].substr(0, 15), "conf.change -> ");
    // Only failure matters here; the exact code is left open.
    EXPECT_NE(out[6], "conf.change -> 0");
    EXPECT_EQ(env.ManagerCalls(), (std::vector<std::string>{"language", "reload|1"}));
}

// No manager is started, yet the change and the first fini must both answer 0, so an undelivered
// reload is no error to the agent. The second fini answers 5 because the plug-in has already
// ended.
TEST_F(AgentPolicyRoad, ManagerAbsentIsIgnored) {
    std::string files = TrustedPolicy(env.root, "files.xml", pctest::FileResident());
    auto out = env.Host({"--path", kInstall + "AgentConf.dll", "init|1",
                         std::string("conf.change|201|") + kGuid + "|" + files, "fini", "fini"});
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[2], "conf.change -> 0");
    EXPECT_EQ(out[3], "fini -> 0");
    EXPECT_EQ(out[4], "fini -> 5");
}

TEST(AgentPolicyRoadService, TheReloadReachesTheRealManagerService) {
    guardtest::GuardRoot env;
    testsupport::reg_sz(kAgentKey, "InstallPath", kAgent);
    std::filesystem::create_directories(env.root.host(kAgent + "Common"));
    std::filesystem::copy_file(testsupport::build_bin_dir() + "/AgentLocalUtils.dll",
                               env.root.host(kAgent + "Common\\AgentLocalUtils.dll"));
    ASSERT_EQ(env.RunProgram("/Service"), 0u);
    guardtest::Service svc;
    ASSERT_TRUE(svc.Start()) << GetLastError();
    ASSERT_GE(svc.WaitState(SERVICE_RUNNING, 30000), 0);
    ASSERT_EQ(RegisterPlugins(env.folder), 0);

    std::string files = TrustedPolicy(env.root, "files.xml", pctest::FileResident());
    // Marks the journal's length before the host runs, so that entries from the service's own
    // start cannot satisfy the search below.
    size_t before = env.Journal().size();
    // The single quotes keep the shell from taking the bars inside the commands as pipes.
    std::string cmd = "'" + testsupport::tests_bin_dir() + "/AgentHost.exe' --plugin VQLConf " +
                      "'init|1' 'conf.change|201|" + kGuid + "|" + files + "' fini";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[512];
    // Reads to the end before pclose, so the host cannot block on a full pipe.
    while (std::fgets(buf, sizeof buf, p))
        text += buf;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_NE(text.find("conf.change -> 0"), std::string::npos) << text;
    // The service applied the file protection's settings again.
    bool applied = false;
    // The service works in its own process, so its entry may come after the host has exited: up to
    // 400 looks, 25 ms apart, about 10 seconds.
    for (int i = 0; i < 400 && !applied; ++i) {
        applied =
            env.Journal().substr(before).find("KltRes_SetExtensionsToScan") != std::string::npos;
        if (!applied)
            Sleep(25);
    }
    EXPECT_TRUE(applied) << env.Journal().substr(before);
    SERVICE_STATUS st{};
    ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
    // Waits for the stop so that the service is not still using the test root when the environment
    // is torn down.
    svc.WaitState(SERVICE_STOPPED, 20000);
}

} // namespace
