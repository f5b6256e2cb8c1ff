// ctest-label: process
// The kinds installed by copying or unpacking, through the test agent host in a process of its
// own: AgentUpdate offers them, SigUpdate installs a shield policy, web exclusions, a goodware
// store and a kernel rules package over the real stand-ins of their libraries; a rules package
// whose ticket is not newer replaces nothing, and a damaged download answers 3002. Each kind's
// version is its own library's word: the policy package's version byte, the web exclusions'
// version text, 0 for the goodware store.
#include "agent_root.h"
#include "kind_packages.h"
#include "update_product.h"

#include <gtest/gtest.h>

namespace {

using namespace agenttest;
using namespace kindtest;
namespace fs = std::filesystem;

class AgentCopyKinds : public ::testing::Test {
protected:
    void SetUp() override {
        InstallUpdateProduct(env, true);
        PrepareFolders(env);
    }
    void TearDown() override { unsetenv("ENGINEACCESS_TEST_TIMES"); }

    void Put(const std::string& windows, const std::string& content) {
        std::ofstream(env.host(windows), std::ios::binary | std::ios::trunc) << content;
    }
    std::string Installed(const std::string& name) { return ReadAll(env.host(env.install + name)); }
    std::string Policy(int version, const std::string& date) {
        return PolicyPackage(env.host("C:\\Downloads\\scratch.zip"), version, date);
    }
    // The host's answer line to the call `call` (the first one that starts so).
    static std::string Answer(const std::vector<std::string>& out, const std::string& call) {
        for (const std::string& l : out)
            if (l.rfind(call + " -> ", 0) == 0)
                return l.substr(call.size() + 4);
        return "<missing>";
    }

    AgentRoot env{true};
};

TEST_F(AgentCopyKinds, TheHostInstallsEachKindAndANotNewerTicketReplacesNothing) {
    const std::string policy = Policy(3, "2026-12-10 08:00:00");
    const std::string web = SigFileOf(41, 20261211, {{kWebExclusionsPart, "*.example"}});
    const std::string store = "# date: 2026-12-01 06:30:00\r\n" + Sha256Hex("A") + " a.exe\r\n";
    const std::string ticket = Ticket(5, 20261212);
    const std::string rules =
        RulesPackage(1, Policy(4, "2026-12-12 09:00:00"), "rules one", &ticket);
    Put("C:\\Downloads\\policy.sig", policy);
    Put("C:\\Downloads\\web.dat", web);
    Put("C:\\Downloads\\store.dat", store);
    Put("C:\\Downloads\\rules.sig", rules);
    Put("C:\\Downloads\\damaged.dat", web.substr(0, web.size() - 5));
    std::vector<std::string> out = env.Host(
        {"--path", env.install + "AgentUpdate.dll", "init|1", "upd.types",
         "upd.update|2048|5|C:\\Downloads\\policy.sig|0",
         "upd.update|32|0|C:\\Downloads\\web.dat|0", "upd.update|2048|7|C:\\Downloads\\store.dat|0",
         "upd.update|2048|6|C:\\Downloads\\rules.sig|0", "upd.info|32|0", "fini"});
    EXPECT_EQ(Answer(out, "upd.types"), "0 1:0 32:0 2048:7,5,6") << ::testing::PrintToString(out);
    std::vector<std::string> updates;
    for (const std::string& l : out)
        if (l.rfind("upd.update -> ", 0) == 0)
            updates.push_back(l.substr(14));
    ASSERT_EQ(updates.size(), 4u) << ::testing::PrintToString(out);
    EXPECT_EQ(updates[0], "0 2026-12-10 08:00:00 v3 " + env.install + "Policies.Sig");
    EXPECT_EQ(updates[1], "0 2026-12-11 00:00:00 v41 " + env.install + "WebExCl.Dat");
    EXPECT_EQ(updates[2], "0 2026-12-01 06:30:00 v0 " + env.install + "KltVTS.Dat");
    // The rules package's version is the definition library's item 1, whatever that library
    // makes of it; its date and path are ours.
    EXPECT_EQ(updates[3].substr(0, 23), "0 2026-12-12 00:00:00 v");
    EXPECT_EQ(updates[3].substr(updates[3].size() - 13), "CoreRules.Sig");
    EXPECT_EQ(Answer(out, "upd.info"), updates[1]);
    EXPECT_EQ(Answer(out, "fini"), "0");
    EXPECT_EQ(Installed("WebExCl.Dat"), web);
    EXPECT_EQ(Installed("KltVTS.Dat"), store);
    EXPECT_EQ(Installed("CoreRules.Sig"), rules);
    EXPECT_EQ(Installed("CoreRules.Mld"), "rules one");
    EXPECT_EQ(Installed("FWTicket.Sig"), ticket);
    const std::string rulesPolicy = Installed("Policies.Sig");
    EXPECT_NE(rulesPolicy, policy) << "the package's newer shield policy";
    EXPECT_TRUE(fs::exists(env.host(env.install + "Works\\KLTProt.XML")));

    // A second host: a newer package whose ticket is not newer, and a damaged download.
    const std::string older = Ticket(6, 20261211);
    Put("C:\\Downloads\\rules.sig",
        RulesPackage(2, Policy(5, "2026-12-13 09:00:00"), "rules two", &older));
    out = env.Host({"--path", env.install + "AgentUpdate.dll", "init|1",
                    "upd.update|2048|6|C:\\Downloads\\rules.sig|0",
                    "upd.update|32|0|C:\\Downloads\\damaged.dat|0", "fini"});
    updates.clear();
    for (const std::string& l : out)
        if (l.rfind("upd.update -> ", 0) == 0)
            updates.push_back(l.substr(14, l.find(' ', 14) - 14));
    EXPECT_EQ(updates, (std::vector<std::string>{"-1", "3002"})) << ::testing::PrintToString(out);
    EXPECT_EQ(Installed("CoreRules.Sig"), rules);
    EXPECT_EQ(Installed("CoreRules.Mld"), "rules one");
    EXPECT_EQ(Installed("FWTicket.Sig"), ticket);
    EXPECT_EQ(Installed("Policies.Sig"), rulesPolicy);
    EXPECT_EQ(Installed("WebExCl.Dat"), web);
}

} // namespace
