// Self-protection client, manager's build: counted exemptions of the first instance, refusals,
// a missing library or export, the initialisation answer and the install-folder fallback.
#include "self_protection_fixture.h"

#include <stdexcept>

namespace {

using commontest::kShieldFolder;
using commontest::Standin;

class SelfProtectionManager : public commontest::SelfProtectionTest {};

TEST_F(SelfProtectionManager, OnlyTheFirstInstanceExemptsAndTheLastUnloads) {
    Standin shield(root, kShieldFolder, "KLTSHLD.DLL");
    shield.Pin("KLTSHLD_TestControl");
    {
        // Created with new so that it can be destroyed before the second instance, which an
        // ordinary local declared earlier could not be.
        auto* first = new CSelfProtectionExemption(true, true, Path().c_str(), false);
        EXPECT_EQ(first->count0(), 1u);
        EXPECT_EQ(first->count1(), 1u);
        EXPECT_EQ(shield.Calls("KLTSHLD_Initialize"), 1);
        CSelfProtectionExemption second(true, true, Path().c_str(), false);
        // The second instance gets no exemption of its own, so the records stay at the two calls
        // made by the first.
        EXPECT_EQ(second.count0(), 0u);
        EXPECT_EQ(SelfProtectionInstances(), 2);
        EXPECT_EQ(Records(shield, "KLTSHLD_SetExempted"), (std::vector<std::string>{"0 1", "1 1"}));
        delete first; // withdraws kind 1, then kind 0; the library stays
        EXPECT_EQ(Records(shield, "KLTSHLD_SetExempted"),
                  (std::vector<std::string>{"0 1", "1 1", "1 0", "0 0"}));
        EXPECT_TRUE(SelfProtectionLoaded());
        EXPECT_EQ(shield.Calls("KLTSHLD_Finalize"), 0);
    }
    EXPECT_FALSE(SelfProtectionLoaded());
    EXPECT_EQ(shield.Calls("KLTSHLD_Finalize"), 1);
    EXPECT_EQ(shield.Loads(), 1u);
    EXPECT_EQ(SelfProtectionInstances(), 0);
}

// An exemption that the library refused must not be counted, or the destructor would withdraw
// something never granted.
TEST_F(SelfProtectionManager, RefusedExemptionIsNotWithdrawn) {
    Standin shield(root, kShieldFolder, "KLTSHLD.DLL");
    shield.Pin("KLTSHLD_TestControl");
    shield.FailNext("KLTSHLD_SetExempted", 1);
    {
        CSelfProtectionExemption e(true, false, Path().c_str(), true);
        EXPECT_EQ(e.count0(), 0u);
    }
    // The single call is the refused request itself; a withdrawal would have made it two.
    EXPECT_EQ(shield.Calls("KLTSHLD_SetExempted"), 1); // nothing withdrawn for kind 0
}

TEST_F(SelfProtectionManager, MissingLibraryExportOrInitialisation) {
    {
        // With the last argument false, a library that cannot be loaded is tolerated and the
        // instance still counts. With true the constructor throws, and it has to take back its
        // count because no destructor runs for an object that was not fully constructed.
        CSelfProtectionExemption e(true, true, "C:\\Nowhere\\KLTSHLD.DLL", false);
        EXPECT_EQ(e.count0(), 0u);
        EXPECT_EQ(SelfProtectionInstances(), 1);
        EXPECT_FALSE(SelfProtectionLoaded());
    }
    EXPECT_EQ(SelfProtectionInstances(), 0);
    EXPECT_THROW(CSelfProtectionExemption(true, true, "C:\\Nowhere\\KLTSHLD.DLL", true),
                 std::runtime_error);
    EXPECT_EQ(SelfProtectionInstances(), 0);

    // This build requires both exports. If one is absent, loading fails with E_UNEXPECTED and the
    // DLL must be released again.
    for (const char* lacking : {"KLTSHLD_0002", "KLTSHLD_Initialize"}) {
        SCOPED_TRACE(lacking);
        testsupport::TempRoot inner;
        Standin shield(inner, kShieldFolder, "KLTSHLD.DLL", lacking);
        SetLastError(0);
        EXPECT_EQ(LoadSelfProtection(Path().c_str()), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_UNEXPECTED));
        EXPECT_FALSE(SelfProtectionLoaded());
        EXPECT_FALSE(shield.Mapped());
    }
    Standin shield(root, kShieldFolder, "KLTSHLD.DLL");
    shield.Pin("KLTSHLD_TestControl");
    // Here the exports are complete but initialisation answers 0, which fails the load too. The
    // one recorded load shows that the DLL was reached.
    shield.Answer("KLTSHLD_Initialize", 0);
    EXPECT_EQ(LoadSelfProtection(Path().c_str()), 0);
    EXPECT_EQ(shield.Loads(), 1u);
}

// When the given path or the bare name does not lead to the library, the install folder from the
// registry is used.
TEST_F(SelfProtectionManager, InstallDirFallbackAndDirectory) {
    Standin shield(root, kShieldFolder, "KLTSHLD.DLL");
    testsupport::reg_sz(std::string("HKLM\\") + kSelfProtectionKey, "InstallDir",
                        "C:\\Program Files\\KltShld");
    // A leftover error is set on purpose, so that the 0 checked below proves that a successful
    // load clears it.
    SetLastError(5);
    EXPECT_EQ(LoadSelfProtection("C:\\Elsewhere\\KLTSHLD.DLL"), 1);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(SelfProtectionLoaded());
    UnloadSelfProtection();
    EXPECT_EQ(LoadSelfProtection(nullptr), 1); // the bare name is not in the program's folder
    UnloadSelfProtection();

    char dir[MAX_PATH];
    DWORD size = sizeof dir;
    ASSERT_TRUE(GetSelfProtectionDir(dir, &size));
    EXPECT_STREQ(dir, "C:\\Program Files\\KltShld");
    EXPECT_FALSE(GetSelfProtectionDir(nullptr, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // A registered folder alone does not count as installed; that takes an entry under the
    // Products key, which is added next.
    EXPECT_FALSE(IsSelfProtectionInstalled());
    testsupport::reg_dword(std::string("HKLM\\") + kSelfProtectionKey + "\\Products", "Qimra", 1);
    EXPECT_TRUE(IsSelfProtectionInstalled());
    EXPECT_NE(LoadSelfProtectionLibrary("KLTSHLD.DLL"), nullptr);
    EXPECT_EQ(LoadSelfProtectionLibrary(nullptr), nullptr);
}

} // namespace
