// AgentRegister.dll against the AgentLocalUtils stand-in: registration on a workstation and a
// server, removal and its order, the Protections key, missing or failing utility functions.
#include "agent_root.h"
#include "standin_control.h"

#include <gtest/gtest.h>

namespace {

using namespace agenttest;

// Has no hive prefix because the Reg calls take the hive separately; testsupport::reg_sz needs
// "HKLM\\" put in front.
const std::string kProtections = "SOFTWARE\\Qimra Security\\Corvane\\Protections";

class AgentRegisterLib : public ::testing::Test {
protected:
    void SetUp() override {
        env.Install("AgentRegister.dll");
        // SendVersion reads both values and calls VQ_SetVersion only when both are present.
        testsupport::reg_sz(kProductKey, "Version", "7.30.1.12");
        testsupport::reg_sz(kProductKey, "Producto", "Shield Basic");
    }
    // Loads and frees the library around each call, so no module handle is kept between steps. The
    // codes -100 (not loaded) and -101 (no such export) cannot be mistaken for the library's own 0
    // and -1.
    int Call(const char* name) {
        HMODULE m = LoadLibraryExA((kInstall + "AgentRegister.dll").c_str(), nullptr,
                                   LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!m)
            return -100;
        auto fn = reinterpret_cast<int (*)()>(GetProcAddress(m, name));
        int r = fn ? fn() : -101;
        FreeLibrary(m);
        return r;
    }
    // The utility library's calls since the last Clear(), without their arguments' paths.
    std::vector<std::string> Calls() { return Lines(ReadAll(env.host(kAgent + "AgentCalls.log"))); }
    void Clear() { std::remove(env.host(kAgent + "AgentCalls.log").c_str()); }
    static std::vector<std::string> Only(const std::vector<std::string>& calls,
                                         const std::string& name) {
        std::vector<std::string> out;
        // The bar after the name makes the match exact, and the name and bar are cut off.
        // "VQ_AddPlugin|VQC|VQLConf|..." is returned as "VQC|VQLConf|...".
        for (const auto& c : calls)
            if (c.rfind(name + "|", 0) == 0)
                out.push_back(c.substr(name.size() + 1));
        return out;
    }
    // The two marker texts let a test tell a deleted Protections key from a key that is still
    // there without the value.
    std::string Protection() {
        char value[MAX_PATH] = "";
        DWORD size = sizeof value, type = 0;
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProtections.c_str(), 0, KEY_READ, &k))
            return "<no key>";
        LSTATUS rc = RegQueryValueExA(k, "VQC", nullptr, &type, (BYTE*)value, &size);
        RegCloseKey(k);
        return rc ? "<no value>" : value;
    }
    bool KeyExists(const std::string& path) {
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k))
            return false;
        RegCloseKey(k);
        return true;
    }
    AgentRoot env;
};

TEST_F(AgentRegisterLib, RegistersAndRemovesOnAWorkstationAndAServer) {
    struct Case {
        bool server;
        // The exact call order is compared, not just the set of types: a workstation adds 202
        // before 203 but removes 203 before 202.
        std::vector<std::string> added, removed;
    } cases[] = {
        {false,
         {"102", "207", "201", "202", "203", "204", "209", "111"},
         {"102", "207", "201", "203", "202", "204", "209", "111"}},
        {true,
         {"102", "207", "201", "204", "209", "111"},
         {"102", "207", "201", "204", "209", "111"}},
    };
    // The library records its folder without the trailing backslash, so the expected paths are
    // built from the same form.
    const std::string dir = kInstall.substr(0, kInstall.size() - 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server ? "server" : "workstation");
        // Each case sets up its own root inside the loop. The log is therefore read through
        // machine with a local lambda, since Calls() looks in the fixture's env.
        AgentRoot machine;
        machine.Install("AgentRegister.dll");
        testsupport::reg_sz(kProductKey, "Version", "7.30.1.12");
        testsupport::reg_sz(kProductKey, "Producto", "Shield Basic");
        // Has to come before reload(), because the library asks for the kind of system while it
        // builds its list of types.
        if (c.server)
            AgentRoot::MakeServer();
        auto calls = [&] { return Lines(ReadAll(machine.host(kAgent + "AgentCalls.log"))); };
        HMODULE m = LoadLibraryExA((kInstall + "AgentRegister.dll").c_str(), nullptr,
                                   LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(m, nullptr);
        auto reload = reinterpret_cast<int (*)()>(GetProcAddress(m, "VQ_ReloadPlugins"));
        auto unregister = reinterpret_cast<int (*)()>(GetProcAddress(m, "VQ_UnregisterProtection"));
        ASSERT_EQ(reload(), 0);
        auto log = calls();
        EXPECT_EQ(Only(log, "VQ_AddPlugin"),
                  (std::vector<std::string>{"VQC|VQLConf|" + dir + "\\AgentConf.dll",
                                            "VQC|VQLReport|" + dir + "\\AgentReport.dll",
                                            "VQC|VQLScan|" + dir + "\\AgentScan.dll",
                                            "VQC|VQLUpd|" + dir + "\\AgentUpdate.dll",
                                            "VQC|VQLTest|" + dir + "\\AGENTDIAG.dll",
                                            "VQC|VQLQtine|" + dir + "\\AgentVault.dll",
                                            "VQC|VQLUpg|" + dir + "\\AgentSetup.dll"}));
        std::vector<std::string> added;
        for (const auto& a : c.added)
            added.push_back("VQC|" + a);
        EXPECT_EQ(Only(log, "VQ_AddPolicyTypeSuscription"), added);
        // The product name goes first and the version second, the reverse of the order in which
        // they are read from the registry.
        EXPECT_EQ(Only(log, "VQ_SetVersion"), (std::vector<std::string>{"Shield Basic|7.30.1.12"}));
        EXPECT_EQ(Protection(), dir);

        // Starts a new log, so what is read after unregister() holds only the calls made by the
        // removal.
        std::remove(machine.host(kAgent + "AgentCalls.log").c_str());
        ASSERT_EQ(unregister(), 0);
        log = calls();
        EXPECT_EQ(Only(log, "VQ_RemovePlugin").size(), 7u);
        std::vector<std::string> removed;
        for (const auto& r : c.removed)
            removed.push_back("VQC|" + r);
        EXPECT_EQ(Only(log, "VQ_RemovePolicyTypeSuscription"), removed);
        EXPECT_FALSE(KeyExists(kProtections));
        // Corvane still holds the agent's own key, so it stays.
        EXPECT_TRUE(KeyExists(kAgentKey.substr(5)));
        FreeLibrary(m);
    }
}

TEST_F(AgentRegisterLib, ProtectionsKeyAndUtilityFailures) {
    // Never registered: removal still removes the plug-ins and answers 0.
    EXPECT_EQ(Call("VQ_UnregisterProtection"), 0);
    EXPECT_EQ(Only(Calls(), "VQ_RemovePlugin").size(), 7u);

    ASSERT_EQ(Call("VQ_ReloadPlugins"), 0);
    // substr(5) drops "HKLM\\", five characters. With this key gone AgentInstallPath returns an
    // empty string, and Protections is the only key left under Corvane.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, kAgentKey.substr(5).c_str()), ERROR_SUCCESS);
    // Unregistering without the agent's key: no utility library (-1), but an emptied
    // Corvane key goes with Protections.
    EXPECT_EQ(Call("VQ_UnregisterProtection"), -1);
    // The registry part does its work although the call answered -1. Protections is deleted as
    // empty, and that in turn leaves Corvane empty.
    EXPECT_FALSE(KeyExists(kProtections));
    EXPECT_FALSE(KeyExists("SOFTWARE\\Qimra Security\\Corvane"));
    // Puts the agent's path back, so the steps below can find the utility library again.
    testsupport::reg_sz(kAgentKey, "InstallPath", kAgent);

    // Another value in Protections keeps both keys.
    ASSERT_EQ(Call("VQ_ReloadPlugins"), 0);
    testsupport::reg_sz("HKLM\\" + kProtections, "Other", "C:\\Other");
    EXPECT_EQ(Call("VQ_UnregisterProtection"), 0);
    // Only the product's own value is deleted; "Other" makes the empty-key delete fail, so neither
    // key goes.
    EXPECT_EQ(Protection(), "<no value>");
    EXPECT_TRUE(KeyExists(kProtections));

    // One refused registration: -1, but every call was made.
    HMODULE utils = LoadLibraryExA((kAgent + "Common\\AgentLocalUtils.dll").c_str(), nullptr,
                                   LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(utils, nullptr);
    auto control = reinterpret_cast<int (*)(int, const char*, long long, char*, unsigned)>(
        GetProcAddress(utils, "AgentLocalUtils_TestControl"));
    ASSERT_NE(control, nullptr);
    // Makes the next VQ_AddPlugin call fail once. The handle in utils stays open across the
    // reload, so the library remains loaded while AgentRegister.dll loads and frees its own
    // references to it.
    control(STANDIN_FAIL_NEXT, "VQ_AddPlugin", 1, nullptr, 0);
    Clear();
    EXPECT_EQ(Call("VQ_ReloadPlugins"), -1);
    // All seven plug-ins are tried despite the refusal, because each call is made before the
    // earlier result is looked at.
    EXPECT_EQ(Only(Calls(), "VQ_AddPlugin").size(), 7u);
    // Eight is the workstation list, 3 + 2 + 3 types; a refused plug-in does not hold back the
    // subscriptions.
    EXPECT_EQ(Only(Calls(), "VQ_AddPolicyTypeSuscription").size(), 8u);
    FreeLibrary(utils);

    // Without VQ_SetVersion registration still succeeds; without VQ_AddPlugin it fails.
    const std::string lacking = testsupport::tests_bin_dir() + "/standin-lacking/";
    env.InstallAgentUtilities(lacking + "VQ_SetVersion");
    // The version step has no part in the result, so its missing export leaves the answer at 0.
    EXPECT_EQ(Call("VQ_ReloadPlugins"), 0);
    env.InstallAgentUtilities(lacking + "VQ_AddPlugin");
    Clear();
    // The plug-in flag starts false and becomes true only once the export is found, so a missing
    // VQ_AddPlugin gives -1 without a single refused call.
    EXPECT_EQ(Call("VQ_ReloadPlugins"), -1);
    EXPECT_EQ(Only(Calls(), "VQ_AddPolicyTypeSuscription").size(), 8u);
    // The folder is recorded before the exports are looked up, so it is present although this
    // registration failed.
    EXPECT_EQ(Protection(), kInstall.substr(0, kInstall.size() - 1));

    // No utility library at all: -1 both ways.
    std::filesystem::remove(env.host(kAgent + "Common\\AgentLocalUtils.dll"));
    // With no module both lookups give null, so neither loop runs and both flags keep their
    // initial false.
    EXPECT_EQ(Call("VQ_ReloadPlugins"), -1);
    // The failed reload above still wrote the registry value, so the -1 here comes from the
    // utility part and not from the registry part.
    EXPECT_EQ(Call("VQ_UnregisterProtection"), -1);
}

} // namespace
