// The profile listing over the real messaging stand-in in a temporary machine root, and the
// session-mode rules of the MAPI store walk for each profile count.
#include "enumerators/mapi_profiles.h"

#include "support/machine_root.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace scancore;

namespace {

namespace fs = std::filesystem;

// Checks how a mail profile is found and then chosen. ListMapiProfiles is run against registry
// keys below kProfiles and a copied MAPI32.dll, so its test builds a machine root for each case.
// ChooseMapiProfile takes a mode, a profile list and a requested name, and its test passes lists
// built in memory, with no registry or library involved. Both tests are tables of cases, with a
// trace naming the failing one.
constexpr char kProfiles[] =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";

// RegCreateKeyExA also creates missing parent keys, so a profile's key can be written before the
// Profiles key exists. A failed ASSERT leaves only this helper; the calling test runs on.
void SetSz(const std::string& key, const char* name, const std::string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The length of a REG_SZ value includes its terminating null, hence the one added to the size.
    RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD(value.size() + 1));
    RegCloseKey(k);
}

TEST(MapiProfiles, ListedInTableOrderWithTheDefault) {
    struct Case {
        const char* what;
        std::vector<std::string> profiles;
        const char* marked; // the Profiles key's default, or null
        const char* defaultName;
    } cases[] = {
        {"no profile", {}, nullptr, ""},
        {"one profile, the default", {"Main"}, "Main", "Main"},
        {"two profiles, the second the default", {"Main", "Work"}, "Work", "Work"},
        {"two profiles, no default", {"Main", "Work"}, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new root for each case keeps the library and the default of the case before out of
        // this one; the last case needs "Work" to be gone as default.
        testsupport::TempRoot root;
        // Without the library nothing is listed.
        EXPECT_TRUE(ListMapiProfiles().names.empty());
        fs::create_directories(root.host("C:\\Windows\\System32"));
        fs::copy_file(testsupport::build_bin_dir() + "/MAPI32.dll",
                      root.host("C:\\Windows\\System32\\MAPI32.dll"));
        for (const std::string& p : c.profiles) {
            fs::create_directories(root.host("C:\\Mail\\" + p));
            SetSz(std::string(kProfiles) + "\\" + p, "StoreFolder", "C:\\Mail\\" + p);
        }
        // With a null the value is not written at all, and the listing must then give an empty
        // default name.
        if (c.marked)
            SetSz(kProfiles, "DefaultProfile", c.marked);
        MapiProfileList list = ListMapiProfiles();
        EXPECT_EQ(list.names, std::vector<Text>(c.profiles.begin(), c.profiles.end()));
        EXPECT_EQ(list.defaultName, c.defaultName);
        // The library is freed after the listing.
        EXPECT_EQ(GetModuleHandleA("MAPI32.dll"), nullptr);
    }
}

TEST(MapiProfiles, SessionModesByProfileCount) {
    // one and oneNoDefault differ only in the default name, which decides mode 5: the first gives
    // "Main" with open mode 2, the second an empty profile with the same open mode.
    const MapiProfileList none{}, one{{"Main"}, "Main"}, oneNoDefault{{"Main"}, ""},
        two{{"Main", "Work"}, "Work"};
    struct Case {
        int32_t mode;
        const MapiProfileList* profiles;
        const char* named; // option 1033
        // In order: profile, openMode, walk, storesName. Mode 2 with "Work" named gives {"Work",
        // 1, true, false}; with no name, walk turns false while the open mode stays 1.
        MapiProfileChoice want;
    } cases[] = {
        {1, &two, "Work", {"", 3, true, false}},
        {2, &two, "Work", {"Work", 1, true, false}},
        {2, &two, "", {"", 1, false, false}},
        {6, &one, "Main", {"Main", 4, true, false}},
        {6, &one, "", {"", 4, false, false}},
        {3, &one, "", {"Main", 1, true, true}}, // one profile: used by name and stored
        {3, &two, "Work", {"", 2, true, false}},
        {3, &none, "", {"", 2, true, false}},
        {5, &one, "", {"Main", 2, true, false}},
        {5, &oneNoDefault, "", {"", 2, true, false}},
        {5, &two, "", {"", 2, true, false}},
        {0, &two, "Work", {"", 0, false, false}},
        {7, &two, "Work", {"", 0, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", " +
                     std::to_string(c.profiles->names.size()) + " profiles, named '" + c.named +
                     "'");
        MapiProfileChoice got = ChooseMapiProfile(c.mode, *c.profiles, c.named);
        EXPECT_EQ(got.profile, c.want.profile);
        EXPECT_EQ(got.openMode, c.want.openMode);
        EXPECT_EQ(got.walk, c.want.walk);
        EXPECT_EQ(got.storesName, c.want.storesName);
    }
}

} // namespace
