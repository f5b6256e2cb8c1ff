// Loader of the plug-in host client over its stand-in: the connect retries at the load, the
// disconnect at the last release, and the boolean forwarders.
#include "common/qmhscl_mod.h"

#include "standin_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const char kFolder[] = "C:\\Program Files\\Host\\";

class QmhsclLoaderTest : public ::testing::Test {
protected:
    // Some tests end with uses outstanding, and a failed ASSERT can leave more. Releasing down to
    // zero keeps the library from staying bound for the next test. The test's own Standin is
    // already destroyed here, while root still exists.
    void TearDown() override {
        while (QMHSCL_MOD_Usos() != 0)
            QMHSCL_MOD_Finalizar();
    }
    testsupport::TempRoot root;
};

TEST_F(QmhsclLoaderTest, ForwardersAnswerFalseWhileUnbound) {
    DWORD size = 0, count = 0;
    char info[8] = {};
    // Eight bytes are enough because an unbound forwarder has no host to fill the record; the
    // bound test passes 5222.
    EXPECT_FALSE(QMHSCL_MOD_Call0006("NXWSRV", info));
    EXPECT_FALSE(QMHSCL_MOD_Call0007(nullptr, &size, &count));
    EXPECT_FALSE(QMHSCL_MOD_Call0008("NXWSRV"));
    EXPECT_FALSE(QMHSCL_MOD_Call0009("NXWSRV"));
    EXPECT_FALSE(QMHSCL_MOD_Call0010("NXWSRV"));
    EXPECT_FALSE(QMHSCL_MOD_Call0011("NXWSRV"));
    EXPECT_FALSE(QMHSCL_MOD_Call0013(info, sizeof info));
}

TEST_F(QmhsclLoaderTest, ConnectIsRetriedUntilTheHostAnswers) {
    commontest::Standin host(root, kFolder, "QMHSCL.DLL");
    host.Pin("QMHSCL_TestControl");
    // Three refusals and one acceptance make four connect calls within a single Inicializar.
    host.FailNext("_0003_", 3);
    ASSERT_TRUE(QMHSCL_MOD_Inicializar(kFolder));
    EXPECT_EQ(host.Calls("_0003_"), 4);
    ASSERT_TRUE(QMHSCL_MOD_Inicializar(kFolder)); // counted only
    EXPECT_EQ(host.Calls("_0003_"), 4);
    EXPECT_EQ(QMHSCL_MOD_Usos(), 2u);

    QMHSCL_MOD_Finalizar();
    EXPECT_EQ(host.Calls("_0001_"), 0);
    QMHSCL_MOD_Finalizar();
    EXPECT_EQ(host.Calls("_0001_"), 1);
    EXPECT_EQ(host.Loads(), 1u);
    QMHSCL_MOD_Finalizar(); // nothing outstanding
    EXPECT_EQ(host.Calls("_0001_"), 1);
}

TEST_F(QmhsclLoaderTest, TenRefusalsUnloadWithoutDisconnecting) {
    commontest::Standin host(root, kFolder, "QMHSCL.DLL");
    host.Pin("QMHSCL_TestControl");
    // Ten refusals use up the attempts of one load. No connection was made, so the library is
    // unloaded without the disconnect call.
    host.FailNext("_0003_", 10);
    EXPECT_FALSE(QMHSCL_MOD_Inicializar(kFolder));
    EXPECT_EQ(host.Calls("_0003_"), 10);
    EXPECT_EQ(host.Calls("_0001_"), 0);
    EXPECT_EQ(host.Loads(), 1u);
    EXPECT_EQ(QMHSCL_MOD_Usos(), 0u);
    EXPECT_FALSE(QMHSCL_MOD_Call0008("NXWSRV"));
}

TEST_F(QmhsclLoaderTest, ForwardersReachTheHostWhenBound) {
    commontest::Standin host(root, kFolder, "QMHSCL.DLL");
    HMODULE pin = host.Pin("QMHSCL_TestControl");
    ASSERT_TRUE(QMHSCL_MOD_Inicializar(kFolder));
    // Registration has no forwarder in this test, so the export is taken from the pinned module.
    // It comes first because the host refuses names it does not know.
    auto registerPlugin = reinterpret_cast<int (*)(const char*)>(GetProcAddress(pin, "_0005_"));
    ASSERT_NE(registerPlugin, nullptr);
    ASSERT_NE(registerPlugin("NXWSRV"), 0);

    EXPECT_TRUE(QMHSCL_MOD_Call0008("NXWSRV"));   // load
    EXPECT_TRUE(QMHSCL_MOD_Call0009("NXWSRV"));   // start
    EXPECT_FALSE(QMHSCL_MOD_Call0009("CPNTSRV")); // not registered
    // The record starts with its own size in four bytes. Loaded is read at 4 + 260 = 264, running
    // at 268 and the enable state at 272.
    std::vector<char> info(5222, 0);
    uint32_t infoSize = 5222;
    std::memcpy(info.data(), &infoSize, 4);
    ASSERT_TRUE(QMHSCL_MOD_Call0006("NXWSRV", info.data()));
    uint32_t loaded = 0, running = 0;
    std::memcpy(&loaded, info.data() + 4 + 260, 4);
    std::memcpy(&running, info.data() + 4 + 260 + 4, 4);
    EXPECT_EQ(loaded, 1u);
    EXPECT_EQ(running, 1u);

    DWORD size = 0, count = 0;
    EXPECT_FALSE(QMHSCL_MOD_Call0007(nullptr, &size, &count)); // too small: size told
    ASSERT_EQ(size, 790u);
    std::vector<char> entries(size);
    ASSERT_TRUE(QMHSCL_MOD_Call0007(entries.data(), &size, &count));
    EXPECT_EQ(count, 1u);
    // Within an entry the state sits at offset 8 and the name at 12.
    EXPECT_STREQ(entries.data() + 12, "NXWSRV");
    uint32_t state = 0;
    std::memcpy(&state, entries.data() + 8, 4);
    EXPECT_EQ(state, 3u); // enabled: the entry's state is not its run state
    state = 2;            // disabled through an entry update; it keeps running
    std::memcpy(entries.data() + 8, &state, 4);
    EXPECT_TRUE(QMHSCL_MOD_Call0013(entries.data(), 790));
    ASSERT_TRUE(QMHSCL_MOD_Call0006("NXWSRV", info.data()));
    std::memcpy(&state, info.data() + 4 + 260 + 8, 4);
    std::memcpy(&running, info.data() + 4 + 260 + 4, 4);
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(running, 1u);
    state = 0; // no such enable state
    std::memcpy(entries.data() + 8, &state, 4);
    EXPECT_FALSE(QMHSCL_MOD_Call0013(entries.data(), 790));
    EXPECT_TRUE(QMHSCL_MOD_Call0010("NXWSRV"));  // stop
    EXPECT_FALSE(QMHSCL_MOD_Call0010("NXWSRV")); // not running any more
    host.Answer("_0011_", 0);
    EXPECT_FALSE(QMHSCL_MOD_Call0011("NXWSRV")); // the export's 0 is false
    host.Answer("_0011_", 7);
    EXPECT_TRUE(QMHSCL_MOD_Call0011("NXWSRV")); // any non-zero is true
}

TEST_F(QmhsclLoaderTest, MissingExportLoadsNothing) {
    // One absent export is enough to refuse the whole library.
    commontest::Standin host(root, kFolder, "QMHSCL.DLL", "_0013_");
    EXPECT_FALSE(QMHSCL_MOD_Inicializar(kFolder));
    EXPECT_FALSE(host.Mapped());
    EXPECT_FALSE(QMHSCL_MOD_Inicializar("C:\\Program Files\\Host")); // ...HostQMHSCL.DLL
    EXPECT_EQ(QMHSCL_MOD_Usos(), 0u);
}

} // namespace
