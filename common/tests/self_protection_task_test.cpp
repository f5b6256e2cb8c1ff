// common-variant: task
// Self-protection client, task program's build: no initialisation, optional exports, the
// forwarders before and after binding, client registration, install and state.
#include "self_protection_fixture.h"

#include <functional>

namespace {

using commontest::kShieldFolder;
using commontest::Standin;

class SelfProtectionTask : public commontest::SelfProtectionTest {};

// With no library bound, each forwarder has to answer by itself: 0 for the calls, and a special
// value for the state so that it cannot be read as a set of flags.
TEST_F(SelfProtectionTask, ForwardersBeforeBinding) {
    const std::vector<std::function<int()>> calls = {
        [] { return KLTSHLD_MOD_SetExempted(0, 1); },
        [] { return KLTSHLD_MOD_0002(nullptr); },
        [] { return KLTSHLD_MOD_SetNotificationCallback(nullptr, nullptr); },
        [] { return KLTSHLD_MOD_SetNotificationCallback(nullptr, nullptr, 1); },
        [] { return KLTSHLD_MOD_RegisterClient(); },
    };
    for (const auto& call : calls) {
        SetLastError(0);
        EXPECT_EQ(call(), 0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(QMFRP_MOD_AddProtection(1, "C:\\x"), 0);
    EXPECT_EQ(QMFRP_MOD_RemoveProtection(1, "C:\\x", 0), 0);
    EXPECT_EQ(QMFRP_MOD_ReplaceProtection(1, nullptr, 0, 0), 0);
    EXPECT_EQ(KLTSHLD_MOD_GetInfo(), kSelfProtectionNoInfo);
}

TEST_F(SelfProtectionTask, OptionalExportsAndNoInitialisation) {
    Standin shield(root, kShieldFolder, "KLTSHLD.DLL", "KLTSHLD_0002");
    {
        CSelfProtectionExemption e(Path().c_str(), true);
        EXPECT_TRUE(SelfProtectionLoaded());
        EXPECT_EQ(e.count0(), 0u);
        EXPECT_EQ(KLTSHLD_MOD_0002(nullptr), 0); // optional and missing
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(e.SetExempted(1, 1), 1);
        EXPECT_EQ(e.count1(), 1u);
    } // the destructor withdraws it
    EXPECT_FALSE(SelfProtectionLoaded());
    testsupport::TempRoot inner;
    // A second root with its own DLL, this time without the initialisation export. Loading still
    // answers 1.
    Standin noInit(inner, kShieldFolder, "KLTSHLD.DLL", "KLTSHLD_Initialize");
    EXPECT_EQ(LoadSelfProtection(Path().c_str()), 1);
}

TEST_F(SelfProtectionTask, RulesClientsInstallAndState) {
    Standin shield(root, kShieldFolder, "KLTSHLD.DLL");
    shield.Pin("KLTSHLD_TestControl");
    CSelfProtectionExemption e(Path().c_str(), false);
    EXPECT_EQ(QMFRP_MOD_AddProtection(1, "C:\\Guarded", 2, 3), 1);
    // Replacing is a removal followed by an addition, which is why one removal shows up in the
    // records.
    EXPECT_EQ(QMFRP_MOD_ReplaceProtection(1, "C:\\Guarded", 5, 0), 1);
    EXPECT_EQ(Records(shield, "QMFRP_RemoveProtection"),
              (std::vector<std::string>{"1 C:\\Guarded 0"}));
    EXPECT_EQ(QMFRP_MOD_ReplaceProtection(1, "C:\\Absent", 5, 0), 0); // the removal failed
    // Two additions in total: the first rule and the successful replacement. The replacement of
    // the absent path stopped at its failed removal and added nothing.
    EXPECT_EQ(shield.Calls("QMFRP_AddProtection"), 2);
    EXPECT_EQ(QMFRP_MOD_AddProtection(1, nullptr, 0, 0), 0);
    EXPECT_EQ(QMFRP_MOD_ReplaceProtectionStd(1, "C:\\Guarded", 6, 0), 1);

    SetLastError(0);
    EXPECT_EQ(KLTSHLD_MOD_RegisterClient(), 0); // no client code configured
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_UNEXPECTED));
    // The client code is stored in capitals with braces, and the record below shows it arriving in
    // lower case without them.
    testsupport::reg_sz(std::string("HKLM\\") + kSelfProtectionKey, kSelfProtectionClientCodeValue,
                        "{5A1B2C3D-0000-4000-8000-00000000ABCD}");
    EXPECT_EQ(KLTSHLD_MOD_RegisterClient(), 1);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(Records(shield, "KLTSHLD_0001"),
              (std::vector<std::string>{"5a1b2c3d-0000-4000-8000-00000000abcd"}));

    std::ofstream(root.host(std::string(kShieldFolder) + "setup.psi"))
        << "KLTSHLD-PSI 1\nproduct=Qimra Shield Basic\n";
    EXPECT_FALSE(KLTSHLD_MOD_Install("C:\\absent.psi", kShieldFolder));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // 300 characters exceed MAX_PATH (260), so the path is refused as a bad parameter before a
    // file is looked for.
    std::string longText(300, 'x');
    EXPECT_FALSE(KLTSHLD_MOD_Install(longText.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(KLTSHLD_MOD_Install((std::string(kShieldFolder) + "setup.psi").c_str(),
                                    "C:\\Program Files\\KltShld"));
    EXPECT_TRUE(IsSelfProtectionInstalled());
    DWORD state = KLTSHLD_MOD_GetInfo();
    // Only the lowest three bits are compared: 0x5 means that bits 0 and 2 are set and bit 1 is
    // clear.
    EXPECT_EQ(state & 0x7, 0x5u); // installed, rules; never protecting
    // A null argument is refused and leaves the product installed, so the next call still has
    // something to remove.
    EXPECT_FALSE(KLTSHLD_MOD_Uninstall(nullptr));
    EXPECT_TRUE(KLTSHLD_MOD_Uninstall("all"));
    EXPECT_FALSE(IsSelfProtectionInstalled());
}

} // namespace
