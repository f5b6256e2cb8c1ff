// The self-protection exemption of the setup helpers over the KLTSHLD64.DLL stand-in: found in
// the "InstallDir" folder, missing, incomplete, a refused kind, a second object.
#include "exemption.h"
#include "setup_fixture.h"

#include "standin_control.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

namespace {

const char kFolder[] = "C:\\Program Files\\KltShld\\";
using Control = int (*)(int, const char*, long long, char*, unsigned);

class SelfProtection : public ::testing::Test {
protected:
    // Places the library (or a lacking build of it) in the InstallDir folder and holds it
    // loaded, so the test control outlives the exemption's own load.
    void Place(const std::string& built) {
        setuptest::CopyTo(root, built, std::string(kFolder) + "KLTSHLD64.DLL");
        testsupport::reg_sz("HKLM\\Software\\Qimra Software\\KltShld", "InstallDir",
                            "C:\\Program Files\\KltShld");
        held = LoadLibraryExA((std::string(kFolder) + "KLTSHLD64.DLL").c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(held, nullptr);
        control = reinterpret_cast<Control>(GetProcAddress(held, "KLTSHLD_TestControl"));
        ASSERT_NE(control, nullptr);
        control(STANDIN_RESET, nullptr, 0, nullptr, 0);
    }
    // Asks for the number of recorded calls to the named function, then fetches them one by one by
    // index. The order is kept, so a test can check the sequence of grants and withdrawals as well
    // as their number.
    std::vector<std::string> Records(const char* name) {
        std::vector<std::string> out;
        int n = control(STANDIN_RECORD_COUNT, name, 0, nullptr, 0);
        for (int i = 0; i < n; ++i) {
            char buffer[256] = {};
            control(STANDIN_RECORD, name, i, buffer, sizeof buffer);
            out.push_back(buffer);
        }
        return out;
    }
    int Calls(const char* name) { return control(STANDIN_CALL_COUNT, name, 0, nullptr, 0); }
    void TearDown() override {
        // Null when a test did not call Place. TearDown runs before the members are destroyed, so
        // the library is unloaded while root still exists.
        if (held)
            FreeLibrary(held);
    }
    testsupport::TempRoot root;
    HMODULE held = nullptr;
    Control control = nullptr;
};

TEST_F(SelfProtection, FromTheInstallDirBothKindsForTheProcessLifetime) {
    Place(testsupport::build_bin_dir() + "/KLTSHLD64.DLL");
    {
        setupaid::CSelfProtectionExemption first;
        EXPECT_EQ(first.granted(0), 1u);
        EXPECT_EQ(first.granted(1), 1u);
        {
            setupaid::CSelfProtectionExemption second; // counts, asks for nothing
            EXPECT_EQ(second.granted(0), 0u);
        }
        EXPECT_EQ(Calls("KLTSHLD_Finalize"), 0); // still bound for the first object
        EXPECT_EQ(Records("KLTSHLD_SetExempted"), (std::vector<std::string>{"0 1", "1 1"}));
    }
    // A record reads "kind flag". Leaving the scope withdraws in the reverse order of the grants:
    // kind 1 first, then kind 0.
    EXPECT_EQ(Records("KLTSHLD_SetExempted"),
              (std::vector<std::string>{"0 1", "1 1", "1 0", "0 0"}));
    EXPECT_EQ(Calls("KLTSHLD_Finalize"), 1);
}

TEST_F(SelfProtection, RefusedKindIsNotWithdrawn) {
    Place(testsupport::build_bin_dir() + "/KLTSHLD64.DLL");
    // Only one call is made to fail. Kind 0 is asked for first, so it takes the failure and kind 1
    // is still granted.
    control(STANDIN_FAIL_NEXT, "KLTSHLD_SetExempted", 1, nullptr, 0); // the kind-0 grant
    {
        setupaid::CSelfProtectionExemption exemption;
        EXPECT_EQ(exemption.granted(0), 0u);
        EXPECT_EQ(exemption.granted(1), 1u);
    }
    // The refused request is recorded as "0 1", but no "0 0" follows it.
    EXPECT_EQ(Records("KLTSHLD_SetExempted"), (std::vector<std::string>{"0 1", "1 1", "1 0"}));
}

TEST_F(SelfProtection, IncompleteLibraryIsFreedWithoutAsking) {
    Place(testsupport::tests_bin_dir() +
          "/standin-lacking/KLTSHLD_SetNotificationCallback/KLTSHLD64.DLL");
    {
        setupaid::CSelfProtectionExemption exemption;
        EXPECT_EQ(exemption.granted(0) + exemption.granted(1), 0u);
    }
    EXPECT_EQ(Calls("KLTSHLD_SetExempted"), 0);
}

TEST_F(SelfProtection, MissingLibraryLeavesTheProcessUnexempted) {
    EXPECT_EQ(setupaid::LoadSelfProtection(), 0);
    // Read straight after the call, before another API call can replace the thread's last error.
    EXPECT_EQ(GetLastError(), DWORD(E_UNEXPECTED));
    setupaid::CSelfProtectionExemption exemption; // never raises
    EXPECT_EQ(exemption.granted(0) + exemption.granted(1), 0u);
}

} // namespace
