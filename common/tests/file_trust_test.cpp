// Process-level trust checks over the file-trust loader and its stand-in.
#include "common/file_trust.h"
#include "common/kltvt_mod.h"

#include "standin_fixture.h"
#include "trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// The folder ends with a backslash, and the one-shot check needs it: the same folder without it is
// refused in OneShotCheckWithoutALibrary.
const char kFolder[] = "C:\\Program Files\\Trust\\";
const char kProgram[] = "C:\\Program Files\\Trust\\Tool.exe";

// The store gets an entry for kProgram made from the same bytes as the file on disk, so a check of
// it can succeed. The ready flag, sessions and uses belong to the process and outlive a test, so
// TearDown clears them even after a failed ASSERT, ending sessions while the library is still
// held.
class FileTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.host(kFolder));
        commontest::write_file(root, kProgram, "program bytes");
        commontest::write_store(root, kFolder, {{kProgram, "program bytes"}});
    }
    void TearDown() override {
        SetFileTrustReady(false);
        while (KLTVT_MOD_Sesiones() != 0)
            KLTVT_MOD_EndEx();
        while (KLTVT_MOD_Usos() != 0)
            KLTVT_MOD_Finalizar();
    }
    testsupport::TempRoot root;
};

TEST_F(FileTrustTest, VerifyNeedsTheProcessTrustStore) {
    commontest::Standin trust(root, kFolder, "KltVT.Dll");
    trust.Pin("KltVT_TestControl");
    ASSERT_TRUE(KLTVT_MOD_Inicializar(kFolder));
    TrustRequest open = {};
    open.kind = kTrustRequestOpen;
    // 0 means the session opened. With library and session in place, the refusals just below can
    // only come from the ready flag.
    ASSERT_EQ(KLTVT_MOD_InitEx(&open), 0);

    EXPECT_FALSE(IsFileTrustReady());
    EXPECT_FALSE(VerifyFileTrust(kProgram)); // not ready: the library is not asked
    EXPECT_EQ(trust.Calls("VerifyFileTrustEx"), 0);

    SetFileTrustReady(true);
    EXPECT_TRUE(IsFileTrustReady());
    EXPECT_TRUE(VerifyFileTrust(kProgram));
    // 2 is non-zero but still a refusal, so reading the library's answer as a plain boolean would
    // fail here.
    trust.Answer("VerifyFileTrustEx", 2);
    EXPECT_FALSE(VerifyFileTrust(kProgram));
    trust.Answer("VerifyFileTrustEx", 0);
    EXPECT_FALSE(VerifyFileTrust(kProgram)); // only exactly 1 is trusted
    EXPECT_FALSE(VerifyFileTrust(nullptr));
}

TEST_F(FileTrustTest, ReadyFlagWithoutASessionIsNotTrust) {
    SetFileTrustReady(true);
    EXPECT_FALSE(VerifyFileTrust(kProgram)); // nothing loaded
}

TEST_F(FileTrustTest, OneShotCheckFromTheFolder) {
    commontest::Standin trust(root, kFolder, "KltVT.Dll");
    trust.Pin("KltVT_TestControl");
    // This file exists on disk but SetUp gave it no store entry, so the refusal comes from the
    // store and not from a missing file.
    commontest::write_file(root, "C:\\Program Files\\Trust\\Other.exe", "other");
    EXPECT_TRUE(VerifyFileTrustFromDir(kFolder, kProgram));
    EXPECT_FALSE(VerifyFileTrustFromDir(kFolder, "C:\\Program Files\\Trust\\Other.exe"));
    EXPECT_EQ(trust.Calls("InitEx"), 2);
    EXPECT_EQ(trust.Calls("EndEx"), 2);
    // The one load left is the test's own pin.
    EXPECT_EQ(trust.Loads(), 1u); // released each time
    EXPECT_EQ(KLTVT_MOD_Usos(), 0u);

    // A store that cannot open: false, and the library is released without an end.
    trust.FailNext("InitEx", 1);
    EXPECT_FALSE(VerifyFileTrustFromDir(kFolder, kProgram));
    EXPECT_EQ(trust.Calls("EndEx"), 2);
    EXPECT_EQ(trust.Loads(), 1u);
    // The count stays at 2 because a failed InitEx ends the check before the library is asked
    // about the file.
    EXPECT_EQ(trust.Calls("VerifyFileTrustEx"), 2);
}

TEST_F(FileTrustTest, OneShotCheckWithoutALibrary) {
    EXPECT_FALSE(VerifyFileTrustFromDir(kFolder, kProgram)); // nothing installed
    commontest::Standin trust(root, kFolder, "KltVT.Dll");
    EXPECT_FALSE(VerifyFileTrustFromDir("C:\\Program Files\\Trust", kProgram)); // no backslash
    EXPECT_FALSE(VerifyFileTrustFromDir(kFolder, nullptr));
    EXPECT_FALSE(trust.Mapped());
}

} // namespace
