// The manager's counted binding of the resident-protection library.
#include "liveguard_binding.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace guardsvc;

// Tests how the binding counts its references, treats absent exports and fails to bind. SetUp
// installs the build and writes the registry identification that Inicializar needs; the tests then
// bind, call and release through lg. The binding is shared by the whole process, so TearDown
// releases whatever references a test left, or the next one would not start unbound.
class LiveGuardBinding : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testsupport::install_build();
        HKEY k;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software\\LiveGuard", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // Inicializar accepts a block of this length; the last test replaces it with 10 bytes to
        // make binding fail.
        BYTE block[77];
        for (BYTE& b : block)
            b = 0x5A;
        DWORD check = 0x1234;
        RegSetValueExA(k, "ClientBlock", 0, REG_BINARY, block, sizeof block);
        RegSetValueExA(k, "ClientCheck", 0, REG_DWORD, reinterpret_cast<BYTE*>(&check), 4);
        RegCloseKey(k);
    }
    void TearDown() override {
        while (lg::ReferenceCount() > 0)
            lg::Finalizar(true);
    }
    // A folder holding the stand-in built without `export`.
    std::string Lacking(const std::string& exportName) {
        std::string target = "C:\\Lacking\\" + exportName + "\\";
        std::filesystem::create_directories(root.host(target));
        // root.host gives the place on disk for the copy, while the returned folder keeps the
        // Windows form that Inicializar takes.
        std::filesystem::copy_file(testsupport::tests_bin_dir() + "/standin-lacking/" + exportName +
                                       "/LiveGuardApi.dll",
                                   root.host(target + "LiveGuardApi.dll"));
        return target;
    }

    testsupport::TempRoot root;
    std::string folder;
};

TEST_F(LiveGuardBinding, CountsReferencesAndRebindsWithANewMutex) {
    EXPECT_EQ(lg::Call(lg::OpenEx, 0, 0, 2), lg::kNotBound); // unbound: arguments untouched
    ASSERT_TRUE(lg::Inicializar(folder.c_str()));
    ASSERT_TRUE(lg::Inicializar(folder.c_str()));
    EXPECT_EQ(lg::ReferenceCount(), 2u);
    // The first release only lowers the count from 2 to 1, so OpenEx and Close below must still
    // reach the library.
    lg::Finalizar(true);
    EXPECT_EQ(lg::ReferenceCount(), 1u);
    DWORD handle = 0;
    EXPECT_EQ(lg::Call(lg::OpenEx, 14, reinterpret_cast<lg::W>(&handle), 2), 0);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(lg::Call(lg::Close, handle), 0);
    lg::Finalizar(true);
    EXPECT_EQ(lg::ReferenceCount(), 0u);
    EXPECT_FALSE(lg::HasLoaderMutex());
    EXPECT_EQ(lg::Call(lg::SendConfiguration, 1, 2, 0, 0), lg::kNotBound);
    // The mutex went with the last reference, so this bind has to create it anew.
    ASSERT_TRUE(lg::Inicializar(folder.c_str()));
    EXPECT_TRUE(lg::HasLoaderMutex());
}

TEST_F(LiveGuardBinding, OptionalNamesMayLackRequiredOnesMayNot) {
    ASSERT_TRUE(lg::Inicializar(Lacking("KltRes_ActivateHeuristicAnalisis").c_str()));
    // kMissing, unlike kNotBound, says that the library is bound but lacks this one export.
    EXPECT_EQ(lg::Call(lg::ActivateHeuristicAnalisis, 1, 1, 2), lg::kMissing);
    lg::Finalizar(true);
    // Starts from zero references again, so the checks below show that a failed bind leaves
    // neither a count nor a mutex behind.
    EXPECT_FALSE(lg::Inicializar(Lacking("KltRes_SetAdminInfo").c_str()));
    EXPECT_EQ(lg::ReferenceCount(), 0u);
    EXPECT_FALSE(lg::HasLoaderMutex());
}

TEST_F(LiveGuardBinding, RefusedIdentificationAndMissingLibraryLeaveItUnbound) {
    // An identification of the wrong size is not sent; the library refuses what it gets.
    BYTE shortBlock[10] = {};
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software\\LiveGuard", 0,
                            KEY_SET_VALUE, &k),
              ERROR_SUCCESS);
    RegSetValueExA(k, "ClientBlock", 0, REG_BINARY, shortBlock, sizeof shortBlock);
    RegCloseKey(k);
    EXPECT_FALSE(lg::Inicializar(folder.c_str()));
    EXPECT_EQ(lg::ReferenceCount(), 0u);
    EXPECT_FALSE(lg::Inicializar("C:\\Nowhere\\"));
    EXPECT_EQ(lg::Call(lg::GetStatus, 1, 0), lg::kNotBound);
    // The table of names can be read while nothing is bound.
    EXPECT_EQ(lg::NameAt(82), std::string("KltRes_SetAdminInfo"));
}

} // namespace
