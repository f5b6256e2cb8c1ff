// The configuration model's readers over the real settings store, bound in this process.
#include "config_model.h"

#include "common/cfgstore_mod.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace guardsvc;

// Checks how the readers turn stored settings into the fields of ConfigModel. SetUp loads the
// model and then takes the store's functions and handle; TearDown frees the lists and the store. A
// test writes values first and then calls Read with a mask of sections, because the model keeps
// its old values until a read covers them. productCode is set directly on the model, as several
// rules depend on it.
class Configuration : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::install_build();
        model = std::make_unique<ConfigModel>();
        ASSERT_TRUE(CargarConfiguracion(*model, 0x40000, false));
        store = CFGSTORE_MOD_Funciones();
        handle = CFGSTORE_MOD_DefaultHandle();
    }
    void TearDown() override {
        LiberarListasConfiguracion(*model, 0xFFFFFFFF);
        LiberarAlmacen();
    }
    void SetArray(DWORD section, DWORD item, std::vector<const char*> values) {
        // SetArray is given no count, so a null pointer has to end the list. values is the
        // function's own copy, and the caller's list stays as it was.
        values.push_back(nullptr);
        ASSERT_EQ(store.SetArray(handle, section, item, const_cast<char**>(values.data())), 0);
    }
    void Set(DWORD section, DWORD item, DWORD value) {
        ASSERT_EQ(store.SetDWORD(handle, section, item, value), 0);
    }
    void Read(DWORD mask) { ASSERT_TRUE(RecargarConfiguracion(*model, mask, false, nullptr)); }

    testsupport::TempRoot root;
    std::unique_ptr<ConfigModel> model;
    CfgStoreFunctions store{};
    CFGSTORE_HANDLE handle = nullptr;
};

TEST_F(Configuration, StarAndVirMarkTheExtensionListInsteadOfJoiningIt) {
    SetArray(0x2001, 0x10001, {"EXE", "*", "VIR", "COM"});
    Set(0x2001, 1, 0);
    struct Case {
        DWORD product;
        DWORD allExtensions;
        uint32_t withoutExtension;
    } cases[] = {{1, 0, 1}, {1, 1, 1}, {10, 0, 0}, {10, 1, 0}};
    for (const Case& c : cases) {
        model->productCode = c.product;
        Set(0x2001, 1, c.allExtensions);
        Read(0x1);
        // Four entries are stored and two stay, in their order. The count must be 2 after each of
        // the four reads, so a read replaces the list and does not add to it.
        ASSERT_EQ(model->files.extensions.record.count, 2u);
        EXPECT_STREQ(model->files.extensions.entries[0].text, "EXE");
        EXPECT_STREQ(model->files.extensions.entries[1].text, "COM");
        EXPECT_TRUE(model->files.extensions.allMark);
        EXPECT_EQ(model->files.filesWithoutExtension, c.withoutExtension) << c.product;
    }
}

TEST_F(Configuration, IgnoreOverridesThePrimaryAction) {
    Set(0x2001, 3, 4);
    Read(0x1);
    // Shows that the stored 4 arrives while Ignore is absent, so the 1 at the end can only come
    // from Ignore.
    EXPECT_EQ(model->files.primaryAction, 4u);
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Qimra Software\\Qimra Shield Basic", 0,
                            KEY_SET_VALUE, &k),
              ERROR_SUCCESS);
    DWORD one = 1;
    RegSetValueExA(k, "Ignore", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
    RegCloseKey(k);
    Read(0x1);
    EXPECT_EQ(model->files.primaryAction, 1u);
}

TEST_F(Configuration, AlertLevelsFollowTheProductAndTheFirewallMode) {
    struct Case {
        DWORD product, mode;
        uint32_t filesLevel, firewallLevel;
    } cases[] = {{1, 0, 2, 2}, {1, 1, 2, 2}, {6, 0, 4, 4}, {6, 1, 4, 2}};
    for (const Case& c : cases) {
        model->productCode = c.product;
        Set(0x2006, 0xA0006, c.mode);
        // Both bits are needed: 0x1 rereads the file section and 0x8000 the alert blocks, where
        // the firewall's level is.
        Read(0x1 | 0x8000);
        EXPECT_EQ(model->files.alerts.local.level, c.filesLevel) << c.product;
        EXPECT_EQ(model->firewallAlerts.local.level, c.firewallLevel) << c.product << c.mode;
    }
}

TEST_F(Configuration, TheAlertBitAloneRereadsOnlyTheFiveAlertBlocks) {
    Set(0x2001, 0x50001, 1);
    Read(0x1);
    ASSERT_EQ(model->files.enabled, 1);
    Set(0x2001, 0x50001, 0);
    Set(0x2003, 0x30002, 7);
    // The store now holds 0 for enabled and 7 for the mail alert. With this mask only the 7 may
    // reach the model.
    Read(0x8000);
    EXPECT_EQ(model->files.enabled, 1); // the file section was not read again
    EXPECT_EQ(model->behavioural.alerts.mail.active, 7u);
    // The 0 arrives now, which proves that it was in the store all along and only the mask had
    // kept it out.
    Read(0x1);
    EXPECT_EQ(model->files.enabled, 0);
}

TEST_F(Configuration, MalwareNameExclusionsAreTheUnionOfTheirSources) {
    SetArray(1, 0x4B001, {"Eicar", "Joke"});
    SetArray(1, 0x4B003, {"Joke", "Dialer"});
    SetArray(1, 0x4B002, {"Heur.A"});
    // The general records: kind 2 names a malware exclusion, kind 1 a heuristic one.
    std::vector<unsigned char> records(3 * 272, 0);
    const std::pair<uint32_t, const char*> kinds[] = {{2, "Worm.B"}, {1, "Heur.B"}, {2, "Eicar"}};
    for (int i = 0; i < 3; ++i) {
        // A record has its kind at offset 8 and its text from offset 12, so the text of the second
        // starts at 272 + 12 = 284. The buffer is zeroed beforehand, which ends each text although
        // no terminator is copied.
        std::memcpy(records.data() + i * 272 + 8, &kinds[i].first, 4);
        std::memcpy(records.data() + i * 272 + 12, kinds[i].second, std::strlen(kinds[i].second));
    }
    // Success is 1 here, while SetArray, SetDWORD and SetString are checked against 0.
    ASSERT_EQ(store.SetStructArray(handle, 1, 0x4E001, records.data(), 3, 272), 1);
    model->productCode = 1;
    Read(0x1);
    auto texts = [](const PathList& l) {
        std::vector<std::string> out;
        for (const PathEntry& e : l.entries)
            out.push_back(e.text);
        return out;
    };
    using V = std::vector<std::string>;
    // First appearance sets the order and repeats are dropped: Eicar and Joke come from 0x4B001,
    // Dialer from 0x4B003 without its Joke, and Worm.B from the records without their Eicar.
    EXPECT_EQ(texts(model->files.excludedNames), (V{"Eicar", "Joke", "Dialer", "Worm.B"}));
    EXPECT_EQ(texts(model->files.heuristicExclusions), (V{"Heur.A", "Heur.B"}));
    model->productCode = 10;
    Read(0x1);
    // Product 10 takes only the names of 0x4B001.
    EXPECT_EQ(texts(model->files.excludedNames), (V{"Eicar", "Joke"}));
}

TEST_F(Configuration, AServerKeepsTheMailServersFoldersOutOfTheFileProtection) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software\\nKLtLns", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const char server[] = "C:\\Mail\\Server", ini[] = "C:\\Mail\\notes.ini";
    RegSetValueExA(k, "PathnServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server),
                   sizeof server);
    RegSetValueExA(k, "Pathnotesini", 0, REG_SZ, reinterpret_cast<const BYTE*>(ini), sizeof ini);
    RegCloseKey(k);
    // The folder must exist before the next call, which creates a missing ini file but not its
    // directory.
    CreateDirectoryA("C:\\Mail", nullptr);
    WritePrivateProfileStringA("Notes", "Directory", "C:\\Mail\\Data", ini);
    // The data folder named in the ini file is already listed here, in lower case. Product 6 must
    // not add it again in other case, only the KltNotes folder below the server path; product 1
    // adds neither.
    SetArray(0x2001, 0x10004, {"c:\\mail\\data", "C:\\Temp"});
    using V = std::vector<std::string>;
    struct Case {
        DWORD product;
        V folders;
    } cases[] = {
        {1, {"c:\\mail\\data", "C:\\Temp"}},
        {6, {"c:\\mail\\data", "C:\\Temp", "C:\\Mail\\Server\\KltNotes"}},
    };
    for (const Case& c : cases) {
        model->productCode = c.product;
        Read(0x1);
        V folders;
        for (const PathEntry& e : model->files.excludedFolders.entries)
            folders.push_back(e.text);
        EXPECT_EQ(folders, c.folders) << c.product;
    }
}

TEST_F(Configuration, QuarantineTextsAreGivenInUtf8) {
    // E9 is é as a single byte in the Western Windows code page; UTF-8 needs the two bytes C3 A9.
    // The hex escape ends at the s, which is no hex digit.
    ASSERT_EQ(store.SetString(handle, 0x200D, 0x118001, "C:\\R\xE9stor\\"), 0);
    Read(0x2000000);
    EXPECT_STREQ(model->quarantine.text1, "C:\\R\xC3\xA9stor\\");
}

} // namespace
