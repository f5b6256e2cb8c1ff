// ctest-label: process
// The test agent host reads the protection status through AGENTDIAG.dll over the real
// SigUpdate.dll: the signature dates are those of the installed files, the newest wins.
#include "agent_root.h"
#include "chp_fixture.h"
#include "sigfile.h"
#include "test_patterns.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace agenttest;

TEST(AgentDiagOverSigUpdate, StatusCarriesTheDatesOfTheInstalledSignatureFiles) {
    AgentRoot env(true);
    chptest::File f;
    f.product("Basic", 1, 0);
    f.integer(53, 1);
    f.integer(56, 1);
    chptest::write(env.root, env.install + "Qimra.chp", f.bytes());
    auto put = [&](const std::string& name, const std::string& bytes) {
        // The stream is a temporary, so each file is flushed and closed before the host process
        // starts.
        std::ofstream(env.host(env.install + name), std::ios::binary | std::ios::trunc) << bytes;
    };
    put("klt.sig",
        vrx::build_sigfile(vrx::standard_sigfile(7, 20261201, testpatterns::test_ndb())));
    put("kltexp.sig",
        vrx::build_sigfile(vrx::standard_sigfile(3, 20261205, testpatterns::test_ndb())));
    // This file is plain text, and its date line supplies both date and time of the 2048/7 entry
    // expected below.
    put("KltVTS.Dat", "# date: 2026-11-30 06:30:00\r\n");

    const std::vector<std::string> out =
        env.Host({"--path", env.install + "AGENTDIAG.dll", "init|1", "diag.status", "fini"});
    // Stops the test here if the host gave too little output, before the fixed positions are
    // indexed.
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out[1], "init -> 0");
    EXPECT_EQ(out[2], "diag.status -> 0 2026-12-05 00:00:00") << "the extended file is newer";
    // Kinds 32/0, 2048/5 and 2048/6 have no file here and must be absent; the rest follow the
    // plug-in's query order, so the lists can be compared directly.
    const std::vector<std::string> expected = {"sig 1 0 2026-12-01 00:00:00",
                                               "sig 1024 1 2026-12-05 00:00:00",
                                               "sig 2048 7 2026-11-30 06:30:00"};
    std::vector<std::string> sigs;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    std::copy_if(out.begin(), out.end(), std::back_inserter(sigs),
                 [](const std::string& l) { return l.rfind("sig ", 0) == 0; });
    EXPECT_EQ(sigs, expected);
    EXPECT_EQ(out.back(), "fini -> 0");
}

} // namespace
