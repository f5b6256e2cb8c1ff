// Removal of layered providers by DLL name with the own provider taken out and put back.
#include "fixture.h"

namespace pctest {
namespace {

class PcDelete : public PcFixture {
protected:
    // Reads how often the layer's installer function `name` was called, as counted on the
    // LayerSetup side.
    long long Calls(const char* name) { return control_(STANDIN_CALL_COUNT, name, 0, nullptr, 0); }
};

TEST_F(PcDelete, ForeignProviderRemovedOwnOneKept) {
    ASSERT_EQ(InstallOwn(), 0);
    InstallForeign(MakeGuid(1), MakeGuid(2), "C:\\Foreign\\Foreign.dll", 2);
    // InstallOwn has itself called InstalarLsp. Resetting here makes the two counts of 1 below
    // cover the deletion alone.
    control_(STANDIN_RESET, nullptr, 0, nullptr, 0);
    const size_t before = Catalog().size();
    Captured io;
    EXPECT_EQ(api_.DeleteLspByName(1, "FOREIGN"), 0); // bare name, any case
    EXPECT_EQ(api_.GetLastError(), 0);
    EXPECT_FALSE(HasGuid(MakeGuid(1)));
    EXPECT_FALSE(HasGuid(MakeGuid(2)));
    EXPECT_TRUE(HasGuid(layersetup::kOwnProviderGuid));
    EXPECT_TRUE(HasGuid(layersetup::kOwnLayeredGuid));
    // The foreign provider had one dummy and two layered entries, which makes 3. The own provider
    // was taken out and put back, so it does not change the size.
    EXPECT_EQ(Catalog().size(), before - 3);
    EXPECT_EQ(Calls("DesInstalarLsp"), 1);
    EXPECT_EQ(Calls("InstalarLsp"), 1);
    EXPECT_NE(io.out().find("\n2 LSPs installed:\n"), std::string::npos) << io.out();
    EXPECT_NE(io.out().find("LSP found\n"), std::string::npos);
    EXPECT_NE(io.out().find("Removing dummy entry for: Foreign dummy\n"), std::string::npos);
    EXPECT_NE(io.err().find("KLTLsp desinstalado correctamente"), std::string::npos);
}

TEST_F(PcDelete, NoMatchLeavesCatalog) {
    InstallForeign(MakeGuid(1), MakeGuid(2), "C:\\Foreign\\foreign.dll", 1);
    const size_t before = Catalog().size();
    Captured io;
    // The installed file is foreign.dll, so a name that merely begins with its stem must not
    // match.
    EXPECT_EQ(api_.DeleteLspByName(1, "foreignx"), 1);
    EXPECT_EQ(api_.GetLastError(), 11);
    EXPECT_EQ(Catalog().size(), before);
    // The search for a match comes before the own provider is touched; without a match it is not
    // uninstalled.
    EXPECT_EQ(Calls("DesInstalarLsp"), 0);
    EXPECT_NE(io.out().find("No LSPs to remove!"), std::string::npos);
}

TEST_F(PcDelete, OrphanedLayeredEntriesRemoved) {
    // Without the dummy, the layered entries name a chain id that is not in the catalog.
    InstallForeign(MakeGuid(1), MakeGuid(2), "C:\\Foreign\\orphan.dll", 2, false);
    ASSERT_TRUE(HasGuid(MakeGuid(2)));
    Captured io;
    // The folder and the letter case both differ from the installed path, so only the file name
    // decides the match.
    EXPECT_EQ(api_.DeleteLspByName(1, "C:\\Elsewhere\\ORPHAN.DLL"), 0);
    EXPECT_FALSE(HasGuid(MakeGuid(2)));
    EXPECT_NE(io.out().find("Corrupt LSP found"), std::string::npos);
}

TEST_F(PcDelete, OtherCatalogsRemoveNothing) {
    InstallForeign(MakeGuid(1), MakeGuid(2), "C:\\Foreign\\foreign.dll", 1);
    {
        Captured io;
        // A 32-bit process cannot list catalog 2, so the search ends with the same code 11 as a
        // name that matches nothing.
        EXPECT_EQ(api_.DeleteLspByName(2, "foreign"), 1);
        EXPECT_EQ(api_.GetLastError(), 11);
        EXPECT_NE(io.err().find("Unable to enumerate 64-bit Winsock catalog from 32-bit process!"),
                  std::string::npos);
    }
    {
        // Catalog 0 lists the map but every removal is refused: nothing removed is a failure.
        Captured io;
        EXPECT_EQ(api_.DeleteLspByName(0, "foreign"), 1);
        EXPECT_EQ(api_.GetLastError(), -1);
        EXPECT_NE(io.err().find("Unable to remove providers in 64-bit catalog from 32-bit "
                                "process!"),
                  std::string::npos);
    }
    // Both entries must still be there after the two refused deletions above.
    EXPECT_TRUE(HasGuid(MakeGuid(1)));
    EXPECT_TRUE(HasGuid(MakeGuid(2)));
    // A catalog number outside 0 to 2 and a null name are both refused as bad arguments, with code
    // 5.
    EXPECT_EQ(api_.DeleteLspByName(3, "foreign"), 1);
    EXPECT_EQ(api_.GetLastError(), 5);
    EXPECT_EQ(api_.DeleteLspByName(1, nullptr), 1);
    EXPECT_EQ(api_.GetLastError(), 5);
}

TEST_F(PcDelete, FailedReinstallAnswersFailure) {
    ASSERT_EQ(InstallOwn(), 0);
    InstallForeign(MakeGuid(1), MakeGuid(2), "C:\\Foreign\\foreign.dll", 1);
    // Armed only after InstallOwn, so that the failure hits the reinstall within the deletion and
    // not the setup of the test.
    control_(STANDIN_FAIL_NEXT, "InstalarLsp", 1, nullptr, 0);
    Captured io;
    EXPECT_EQ(api_.DeleteLspByName(1, "foreign"), 1);
    EXPECT_EQ(api_.GetLastError(), -1);
    EXPECT_FALSE(HasGuid(MakeGuid(1))); // the foreign provider is gone all the same
    // The own provider was already out when its reinstall failed, so it is missing too. A failure
    // answer therefore does not mean that the catalog is unchanged.
    EXPECT_FALSE(HasGuid(layersetup::kOwnProviderGuid));
}

TEST_F(PcDelete, FailedUninstallOfOwnProviderSkipsReinstall) {
    ASSERT_EQ(InstallOwn(), 0);
    InstallForeign(MakeGuid(1), MakeGuid(2), "C:\\Foreign\\foreign.dll", 1);
    // Drops the InstalarLsp call made by InstallOwn, so the count of 0 below speaks for the
    // deletion alone.
    control_(STANDIN_RESET, nullptr, 0, nullptr, 0);
    control_(STANDIN_ANSWER, "DesInstalarLsp", 5, nullptr, 0);
    Captured io;
    // The deletion still succeeds when the own provider refuses to leave. As that provider was
    // never out, it must not be installed a second time.
    EXPECT_EQ(api_.DeleteLspByName(1, "foreign"), 0);
    EXPECT_FALSE(HasGuid(MakeGuid(1)));
    EXPECT_TRUE(HasGuid(layersetup::kOwnProviderGuid));
    EXPECT_EQ(Calls("InstalarLsp"), 0);
    EXPECT_NE(io.err().find("Error al desinstalar KLTLsp !!"), std::string::npos);
}

} // namespace
} // namespace pctest
