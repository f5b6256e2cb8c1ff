// ctest-label: process
// SigUpdate.dll shared by two plug-ins of one process: the pending reload and memory scan of
// one survive the other's initialisation and run at the last finalisation.
#include "sigfile.h"
#include "sigupdate_fixture.h"
#include "test_patterns.h"

#include <gtest/gtest.h>
#include "support/tree_path.h"

namespace {

using namespace sigtest;

TEST_F(SigUpdateLib, TwoPluginsSharingTheLibraryKeepTheReloadForTheLastFinalize) {
    env.StartRecordingManager();
    env.Install("DemandScan.dll", env.install, AGENT_TESTLIB_DIR);
    Put(env.install + "klt.sig",
        vrx::build_sigfile(vrx::standard_sigfile(7, 20261216, testpatterns::test_ndb())));
    Put("C:\\Downloads\\klt.sig",
        vrx::build_sigfile(vrx::standard_sigfile(8, 20261216, testpatterns::test_ndb())));
    ASSERT_EQ(init(), 0); // the update plug-in
    SignatureFileInfo r = Record(1, 0);
    ASSERT_EQ(update(&r, "C:\\Downloads\\klt.sig", 0), 0);
    EXPECT_EQ(std::string(r.path), env.install + "klt.sig");
    ASSERT_EQ(init(), 0); // the diagnosis plug-in starts: the pending reload stays
    EXPECT_EQ(fini(), 0); // the diagnosis plug-in ends: not yet
    EXPECT_TRUE(env.ManagerCalls().empty());
    EXPECT_EQ(fini(), 0); // the last: one reload, one memory scan
    EXPECT_EQ(env.ManagerCalls(), (std::vector<std::string>{"reload|4456449"}));
    EXPECT_EQ(Lines(ReadAll(env.host("C:\\Records\\demandscan.log"))).size(), 6u);
    // A failed main update sets nothing.
    ASSERT_EQ(init(), 0);
    SignatureFileInfo bad = Record(1, 0);
    Put("C:\\Downloads\\bad.sig", "no signature file");
    EXPECT_EQ(update(&bad, "C:\\Downloads\\bad.sig", 0), 3002);
    EXPECT_EQ(fini(), 0);
    EXPECT_EQ(env.ManagerCalls().size(), 1u);
}

} // namespace
