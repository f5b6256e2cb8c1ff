// The file-trust stand-in on its own: the store format, installing a store, the older forms.
#include "KltVT.h"

#include "support/machine_root.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Loads the file-trust library from a temporary machine root and checks its answers against small
// files and stores written by the tests. The DLL is copied into kFolder, which makes that folder
// the place of its installed store. Each test writes its files first, then opens or installs a
// store, and verifies only while that session is open. Between them the tests cover name matching,
// refused requests, installing and removing a store, and the older calls working on the same
// session.
const std::string kFolder = "C:\\Program Files\\Test\\";

std::string sha256(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        // Two hex digits and the terminating NUL.
        char b[3];
        snprintf(b, sizeof b, "%02X", d[i]); // the store accepts either case
        hex += b;
    }
    return hex;
}

class KltVTTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root.host(kFolder + "sub"));
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/KltVT.Dll",
                                   root.host(kFolder + "KltVT.Dll"));
        module =
            LoadLibraryExA((kFolder + "KltVT.Dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module, nullptr);
    }
    // Also runs when the assertion in SetUp fails, hence the null check. The DLL is unloaded here,
    // before the root member is destroyed.
    void TearDown() override {
        if (module)
            FreeLibrary(module);
    }
    void Write(const std::string& windows, const std::string& data) {
        std::ofstream(root.host(windows), std::ios::binary) << data;
    }
    template <class Fn> Fn* Get(const char* name) {
        return reinterpret_cast<Fn*>(GetProcAddress(module, name));
    }
    int Verify(const std::string& path) {
        KltVTVerifyRequest r = {};
        r.head.kind = KLTVT_VERIFY;
        r.head.subKind = KLTVT_SUBKIND_FILE;
        // Only the pointer is stored, so path must outlive the call, as it does here.
        r.head.path = path.c_str();
        return Get<decltype(VerifyFileTrustEx)>("VerifyFileTrustEx")(&r.head);
    }

    testsupport::TempRoot root;
    HMODULE module = nullptr;
};

TEST_F(KltVTTest, StoreLinesMatchByFullPathOrByName) {
    Write(kFolder + "a.exe", "A");
    Write(kFolder + "sub\\a.exe", "A");
    Write(kFolder + "b.exe", "B");
    Write(kFolder + "sub\\b.exe", "B");
    // Mixes a comment, a blank line, a malformed line, a bare name in upper case and a full path
    // ending in a bare LF. The malformed line must be skipped without losing the entries after it.
    Write(kFolder + "KltVTS.Dat", "# comment\r\n\r\nnot-a-hash x.exe\r\n" + sha256("A") +
                                      " A.EXE\r\n" + sha256("B") + " " + kFolder + "B.exe\n");
    KltVTRequest open = {KLTVT_OPEN, 0, 0, nullptr, 0};
    ASSERT_EQ(Get<decltype(InitEx)>("InitEx")(&open), 0);
    // The file x.exe is never written, and hashing comes before the lookup, so the answer is
    // KLTVT_UNREADABLE rather than not trusted.
    struct {
        std::string path;
        int answer;
    } cases[] = {
        {kFolder + "a.exe", KLTVT_TRUSTED}, // bare name, any folder, any case
        {kFolder + "sub\\a.exe", KLTVT_TRUSTED},
        {kFolder + "b.exe", KLTVT_TRUSTED},          // full path
        {kFolder + "sub\\b.exe", KLTVT_NOT_TRUSTED}, // same bytes, other folder
        {kFolder + "x.exe", KLTVT_UNREADABLE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Verify(c.path), c.answer) << c.path;
    const std::string listed = kFolder + "a.exe";
    // The file is listed and a session is open, so only the sub-kind 4 can cause the refusal.
    KltVTRequest bad = {KLTVT_VERIFY, 4, 0, listed.c_str(), 0};
    EXPECT_EQ(Get<decltype(VerifyFileTrustEx)>("VerifyFileTrustEx")(&bad), KLTVT_BAD_REQUEST);
    EXPECT_EQ(Get<decltype(VerifyFileTrustEx)>("VerifyFileTrustEx")(nullptr), KLTVT_BAD_REQUEST);
    EXPECT_EQ(Get<decltype(EndEx)>("EndEx")(), 0);
    EXPECT_EQ(Verify(kFolder + "a.exe"), KLTVT_NO_SESSION);
}

TEST_F(KltVTTest, InstallCopiesTheStoreAndOlderFormsShareTheSession) {
    Write(kFolder + "a.exe", "A");
    const std::string staged = kFolder + "sub\\new.dat";
    Write(staged, sha256("A") + " a.exe\r\n");
    KltVTRequest open = {KLTVT_OPEN, 0, 0, nullptr, 0};
    // Nothing is installed yet, so opening must fail; this shows that the later success comes from
    // the install request.
    EXPECT_EQ(Get<decltype(InitEx)>("InitEx")(&open), KLTVT_NO_STORE);
    KltVTRequest install = {KLTVT_INSTALL, 0, 0, staged.c_str(), 0};
    ASSERT_EQ(Get<decltype(InitEx)>("InitEx")(&install), 0);
    EXPECT_TRUE(std::filesystem::exists(root.host(kFolder + "KltVTS.Dat")));
    // No separate open is needed, because the install request also opened the session, and the
    // older call uses it.
    EXPECT_EQ(Get<decltype(VerifyFileTrust)>("VerifyFileTrust")((kFolder + "a.exe").c_str(),
                                                                KLTVT_SUBKIND_FILE),
              KLTVT_TRUSTED);
    EXPECT_EQ(Get<decltype(End)>("End")(), 0);
    // A null path opens the installed store, which outlasts the end of the session.
    EXPECT_EQ(Get<decltype(Init)>("Init")(nullptr, 0, nullptr), 0);
    EXPECT_EQ(Verify(kFolder + "a.exe"), KLTVT_TRUSTED);
    // Ends the open session as well as deleting the file, as the last two checks show.
    EXPECT_EQ(Get<decltype(UnInstallEx)>("UnInstallEx")(0), 0);
    EXPECT_FALSE(std::filesystem::exists(root.host(kFolder + "KltVTS.Dat")));
    EXPECT_EQ(Verify(kFolder + "a.exe"), KLTVT_NO_SESSION);
}

} // namespace
