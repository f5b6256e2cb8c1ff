// Loaders of the firewall rule parser and the list merger: counted loads, the last release
// frees the library, a library lacking an export is not bound and the forwarders answer their
// failure values.
#include "common/policy_loaders.h"

#include "standin_fixture.h"

#include <gtest/gtest.h>

namespace {

constexpr char kFolder[] = "C:\\Program Files\\Qimra Software\\Qimra Shield Basic\\";

class PolicyLoaders : public ::testing::Test {
protected:
    testsupport::TempRoot root_;
};

} // namespace

TEST_F(PolicyLoaders, FirewallRuleParserIsCountedAndFreedAtTheLastRelease) {
    commontest::Standin parser(root_, kFolder, kFwRuleParserFile);
    int error = 0;
    EXPECT_EQ(FWRP_IniciarDLL(0, &error), nullptr);
    EXPECT_EQ(FWRP_EstablecerModoFuncionamiento(nullptr, 2, 1), -1);
    EXPECT_EQ(FWRP_ObtenerInformacionTicketIDS(nullptr, nullptr, 0, 0, nullptr, nullptr), -1);
    ASSERT_TRUE(CargarFwRuleParser(kFolder));
    ASSERT_TRUE(CargarFwRuleParser(kFolder));
    EXPECT_EQ(FwRuleParserUses(), 2u);
    DescargarFwRuleParser(true);
    void* handle = FWRP_IniciarDLL(0, &error);
    EXPECT_NE(handle, nullptr); // still bound
    FWRP_FinalizarDLL(&handle);
    EXPECT_EQ(handle, nullptr);
    DescargarFwRuleParser(true);
    EXPECT_EQ(FwRuleParserUses(), 0u);
    EXPECT_EQ(FWRP_IniciarDLL(0, &error), nullptr);
    EXPECT_EQ(GetModuleHandleA(parser.path().c_str()), nullptr);
    // A folder without its backslash is taken as the library's own path.
    EXPECT_FALSE(CargarFwRuleParser("C:\\Program Files\\Qimra Software\\Qimra Shield Basic"));
    EXPECT_TRUE(CargarFwRuleParser(parser.path().c_str()));
    DescargarFwRuleParser(true);
    EXPECT_FALSE(CargarFwRuleParser("C:\\Nowhere\\"));
    EXPECT_EQ(FwRuleParserUses(), 0u);
}

TEST_F(PolicyLoaders, ListMergerBindsItsFiveExports) {
    EXPECT_FALSE(CargarScanListMerger(kFolder));
    EXPECT_EQ(SLM_GetScanListMerger(), nullptr);
    EXPECT_EQ(SLM_Merge(nullptr, nullptr), -10);
    EXPECT_EQ(SLM_GetOSShieldInfo(nullptr, nullptr), -10);
    commontest::Standin merger(root_, kFolder, kScanListMergerFile);
    ASSERT_TRUE(CargarScanListMerger(kFolder));
    void* m = SLM_GetScanListMerger();
    ASSERT_NE(m, nullptr);
    MergeRequest request{};
    request.size = sizeof request - 1; // a record of another layout is refused
    EXPECT_NE(SLM_Merge(m, &request), 0);
    SLM_ReleaseScanListMerger(&m);
    EXPECT_EQ(m, nullptr);
    DescargarScanListMerger();
    EXPECT_EQ(ScanListMergerUses(), 0u);
    EXPECT_EQ(SLM_GetScanListMerger(), nullptr);
}
