// Loader of the file-trust library and its session functions, over the stand-in. Built twice:
// against the manager's and against the task program's build of the common library.
#include "common/kltvt_mod.h"
#include "common/variant.h"

#include "standin_fixture.h"
#include "trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

// The task program's build registers its cases under their own suite name.
#if defined(COMMON_VARIANT_TASK)
#define KltVTLoaderTest KltVTTaskLoaderTest
#endif

namespace {

const char kFolder[] = "C:\\Program Files\\Trust\\";
const char kProgram[] = "C:\\Program Files\\Trust\\Tool.exe";

TrustRequest Request(DWORD kind) {
    TrustRequest r = {};
    r.kind = kind;
    return r;
}

// The request keeps the pointer it is given, so the path must outlive the returned structure. The
// other members stay zero.
TrustVerifyRequest VerifyRequest(const char* path) {
    TrustVerifyRequest r = {};
    r.head.kind = kTrustRequestVerify;
    r.head.subKind = kTrustVerifyFile;
    r.head.path = path;
    return r;
}

// The loader keeps two counts for the process, library uses and open sessions, and a test may end
// with either above zero. A test that needs the library calls Install first, then Inicializar,
// then InitEx.
class KltVTLoaderTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Sessions end before uses: the last Finalizar sets the session count to zero, so in the
        // other order EndEx would never reach the library. Loops are used because tests leave
        // different counts behind.
        while (KLTVT_MOD_Sesiones() != 0)
            KLTVT_MOD_EndEx();
        while (KLTVT_MOD_Usos() != 0)
            KLTVT_MOD_Finalizar();
    }
    // Installs the stand-in with a store that trusts kProgram, and pins it.
    void Install() {
        trust.emplace(root, kFolder, "KltVT.Dll");
        trust->Pin("KltVT_TestControl");
        commontest::write_file(root, kProgram, "program bytes");
        // The store entry is made from the same bytes as the file, which is why Verify answers 1
        // until a test rewrites one of the two.
        commontest::write_store(root, kFolder, {{"Tool.exe", "program bytes"}});
    }
    int Verify(const char* path) {
        TrustVerifyRequest r = VerifyRequest(path);
        return KLTVT_MOD_VerifyFileTrustEx(&r.head);
    }

    testsupport::TempRoot root;
    // Optional because one test runs with no library installed. Declared after root, so it is
    // destroyed before the root it was built on.
    std::optional<commontest::Standin> trust;
};

TEST_F(KltVTLoaderTest, SessionFunctionsAnswerFixedValuesWhileUnbound) {
    TrustRequest open = Request(kTrustRequestOpen);
    TrustRequest reload = Request(kTrustRequestReload);
    EXPECT_EQ(KLTVT_MOD_InitEx(&open), 1);
    // Here 0 is the answer for "nothing was done": with the library bound, the tests below expect
    // a non-zero value from EndEx.
    EXPECT_EQ(KLTVT_MOD_EndEx(), 0);
    EXPECT_EQ(Verify(kProgram), kTrustAnswerNoSession); // never "trusted"
    EXPECT_EQ(KLTVT_MOD_ReloadStoreEx(&reload), 1);
    EXPECT_EQ(KLTVT_MOD_TraceStoreEx("C:\\trace.txt"), 1);
    EXPECT_EQ(KLTVT_MOD_UnInstallEx(0), 1);
#if defined(COMMON_VARIANT_TASK)
    EXPECT_EQ(KLTVT_MOD_Init(nullptr, 0, nullptr), 1);
    EXPECT_EQ(KLTVT_MOD_ReloadStore(nullptr, 0, nullptr), 1);
    EXPECT_EQ(KLTVT_MOD_VerifyFileTrust(kProgram, kTrustVerifyFile), kTrustAnswerNoSession);
    EXPECT_EQ(KLTVT_MOD_End(), 0);
#endif
    EXPECT_EQ(KLTVT_MOD_Sesiones(), 0u);
}

TEST_F(KltVTLoaderTest, TwoOpensShareOneLibrarySession) {
    Install();
    ASSERT_TRUE(KLTVT_MOD_CrearMutex());
    ASSERT_TRUE(KLTVT_MOD_Inicializar(kFolder));
    TrustRequest open = Request(kTrustRequestOpen);
    ASSERT_EQ(KLTVT_MOD_InitEx(&open), 0);
    // Only the first open reaches the library. This one raises the session count from 1 to 2, so
    // the library's InitEx has still been called once.
    ASSERT_EQ(KLTVT_MOD_InitEx(&open), 0);
    EXPECT_EQ(trust->Calls("InitEx"), 1);
    EXPECT_EQ(KLTVT_MOD_Sesiones(), 2u);
    EXPECT_EQ(Verify(kProgram), 1);

    // The count goes from 2 to 1 and the library is not told. The next EndEx takes it to 0 and is
    // the one that closes the library's session.
    EXPECT_NE(KLTVT_MOD_EndEx(), 0);
    EXPECT_EQ(trust->Calls("EndEx"), 0); // still open
    EXPECT_EQ(Verify(kProgram), 1);
    EXPECT_NE(KLTVT_MOD_EndEx(), 0);
    EXPECT_EQ(trust->Calls("EndEx"), 1);
    // Closed: verify answers without asking the library; an extra end does nothing.
    int verifies = trust->Calls("VerifyFileTrustEx");
    EXPECT_EQ(Verify(kProgram), kTrustAnswerNoSession);
    EXPECT_EQ(trust->Calls("VerifyFileTrustEx"), verifies);
    // The surplus end must leave the count at 0. The count is unsigned, so lowering it once more
    // would wrap to a huge value and make the session look open.
    EXPECT_NE(KLTVT_MOD_EndEx(), 0);
    EXPECT_EQ(trust->Calls("EndEx"), 1);
    EXPECT_EQ(KLTVT_MOD_Sesiones(), 0u);
}

TEST_F(KltVTLoaderTest, FailedOpenCountsNothing) {
    Install();
    ASSERT_TRUE(KLTVT_MOD_Inicializar(kFolder));
    // The store is removed after loading has succeeded, so it is the open that fails. A failed
    // open must not raise the count, or later verifies would be sent to a library without a
    // session.
    std::filesystem::remove(root.host(std::string(kFolder) + "KltVTS.Dat"));
    TrustRequest open = Request(kTrustRequestOpen);
    EXPECT_NE(KLTVT_MOD_InitEx(&open), 0);
    EXPECT_EQ(KLTVT_MOD_Sesiones(), 0u);
    EXPECT_EQ(Verify(kProgram), kTrustAnswerNoSession);
    EXPECT_EQ(trust->Calls("VerifyFileTrustEx"), 0);
}

TEST_F(KltVTLoaderTest, VerifyAnswersWhatTheStoreSays) {
    Install();
    commontest::write_file(root, "C:\\Program Files\\Trust\\Other.exe", "unlisted");
    ASSERT_TRUE(KLTVT_MOD_Inicializar(kFolder));
    TrustRequest open = Request(kTrustRequestOpen);
    ASSERT_EQ(KLTVT_MOD_InitEx(&open), 0);
    EXPECT_EQ(Verify(kProgram), 1);
    EXPECT_EQ(Verify("C:\\Program Files\\Trust\\Other.exe"), 2);   // not listed
    EXPECT_EQ(Verify("C:\\Program Files\\Trust\\Missing.exe"), 3); // unreadable
    // The session stays open while the file changes, and the answer moves from 1 to 2: each verify
    // reads the file as it is now and no earlier answer is kept.
    commontest::write_file(root, kProgram, "patched program bytes");
    EXPECT_EQ(Verify(kProgram), 2); // listed, another hash
}

TEST_F(KltVTLoaderTest, ReloadKeepsTheSessionOnlyWhenItSucceeds) {
    Install();
    ASSERT_TRUE(KLTVT_MOD_Inicializar(kFolder));
    TrustRequest reload = Request(kTrustRequestReload);
    EXPECT_EQ(KLTVT_MOD_ReloadStoreEx(&reload), 1); // no session: the library is not asked
    EXPECT_EQ(trust->Calls("ReloadStoreEx"), 0);

    TrustRequest open = Request(kTrustRequestOpen);
    ASSERT_EQ(KLTVT_MOD_InitEx(&open), 0);
    // The file changes first, so it no longer matches the store (2). Once the store is rewritten
    // to match and reloaded, the same session answers 1 again.
    commontest::write_file(root, kProgram, "new program bytes");
    EXPECT_EQ(Verify(kProgram), 2);
    commontest::write_store(root, kFolder, {{"Tool.exe", "new program bytes"}});
    EXPECT_EQ(KLTVT_MOD_ReloadStoreEx(&reload), 0);
    EXPECT_EQ(Verify(kProgram), 1);

    // Makes the export answer 6 whatever the store holds. The wrapper must hand that number back
    // unchanged and treat the session as lost.
    trust->Answer("ReloadStoreEx", 6);
    EXPECT_EQ(KLTVT_MOD_ReloadStoreEx(&reload), 6);
    EXPECT_EQ(Verify(kProgram), kTrustAnswerNoSession); // session flag dropped
    EXPECT_EQ(KLTVT_MOD_Sesiones(), 1u);                // the use is still the caller's to end
}

TEST_F(KltVTLoaderTest, LastReleaseForgetsTheSession) {
    Install();
    ASSERT_TRUE(KLTVT_MOD_Inicializar(kFolder));
    TrustRequest open = Request(kTrustRequestOpen);
    ASSERT_EQ(KLTVT_MOD_InitEx(&open), 0);
    // This is the only use, so it is the last release: the library's loads drop to the pin and the
    // session count is cleared without a call to EndEx.
    KLTVT_MOD_Finalizar();
    EXPECT_EQ(trust->Loads(), 1u);
    EXPECT_EQ(KLTVT_MOD_Sesiones(), 0u);
    EXPECT_EQ(trust->Calls("EndEx"), 0); // the caller's to end
    ASSERT_TRUE(KLTVT_MOD_Inicializar(kFolder));
    // Had the old count survived the release, this open would have been counted as a repeat and
    // the library's InitEx calls would have stayed at 1.
    ASSERT_EQ(KLTVT_MOD_InitEx(&open), 0);
    EXPECT_EQ(trust->Calls("InitEx"), 2); // a fresh open, not a counted repeat
}

TEST_F(KltVTLoaderTest, TraceAndUnInstallGoThroughUnderTheLock) {
    Install();
    ASSERT_TRUE(KLTVT_MOD_Inicializar(kFolder));
    TrustRequest open = Request(kTrustRequestOpen);
    ASSERT_EQ(KLTVT_MOD_InitEx(&open), 0);
    EXPECT_EQ(KLTVT_MOD_TraceStoreEx("C:\\Program Files\\Trust\\trace.txt"), 0);
    EXPECT_TRUE(std::filesystem::exists(root.host("C:\\Program Files\\Trust\\trace.txt")));
    // Comes last because it deletes the store file, which the open above depends on.
    EXPECT_EQ(KLTVT_MOD_UnInstallEx(0), 0);
    EXPECT_FALSE(std::filesystem::exists(root.host(std::string(kFolder) + "KltVTS.Dat")));
}

// Each build requires its own export list: the manager's needs InstallEx, the task program's
// needs the older Init.
TEST_F(KltVTLoaderTest, EachBuildRequiresItsOwnExports) {
    struct Case {
        const char* lacking;
        bool loads;
    };
    // The expected result is the build constant itself, so one table serves both builds: without
    // InstallEx only the task program's build loads, without Init only the manager's.
    const Case cases[] = {
        {"InstallEx", common::kTaskBuild},
        {"Init", common::kManagerBuild},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string folder = "C:\\Program Files\\Lacking" + std::to_string(n++) + "\\";
        commontest::Standin lib(root, folder, "KltVT.Dll", c.lacking);
        EXPECT_EQ(KLTVT_MOD_Inicializar(folder.c_str()), c.loads) << c.lacking;
        EXPECT_EQ(lib.Mapped(), c.loads) << c.lacking;
        KLTVT_MOD_Finalizar();
        EXPECT_FALSE(lib.Mapped());
    }
}

#if defined(COMMON_VARIANT_TASK)
TEST_F(KltVTLoaderTest, OlderExportsShareTheSessionCount) {
    Install();
    ASSERT_TRUE(KLTVT_MOD_Inicializar(kFolder));
    // The older Init opens the library's session. The InitEx that follows finds it open and only
    // raises the count to 2, so the library's InitEx is never called.
    ASSERT_EQ(KLTVT_MOD_Init(nullptr, 0, nullptr), 0);
    TrustRequest open = Request(kTrustRequestOpen);
    ASSERT_EQ(KLTVT_MOD_InitEx(&open), 0); // counted on the open session
    EXPECT_EQ(trust->Calls("InitEx"), 0);
    EXPECT_EQ(KLTVT_MOD_Sesiones(), 2u);
    EXPECT_EQ(KLTVT_MOD_VerifyFileTrust(kProgram, kTrustVerifyFile), 1);
    EXPECT_EQ(KLTVT_MOD_ReloadStore(nullptr, 0, nullptr), 0);
    EXPECT_NE(KLTVT_MOD_End(), 0);
    EXPECT_EQ(trust->Calls("End"), 0);
    // Whichever call takes the count to 0 does the closing, through its own export: the library
    // sees EndEx here although the session was opened with Init.
    EXPECT_NE(KLTVT_MOD_EndEx(), 0);
    EXPECT_EQ(trust->Calls("EndEx"), 1);
    EXPECT_EQ(KLTVT_MOD_VerifyFileTrust(kProgram, kTrustVerifyFile), kTrustAnswerNoSession);
}
#endif

} // namespace
