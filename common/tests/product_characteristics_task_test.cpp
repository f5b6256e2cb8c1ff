// Product characteristics file in the task program's build: the setters, the writer, entry
// and flag access, and the snapshot record read from the install folder.
// common-variant: task
#include "common/product_characteristics.h"

#include "chp_fixture.h"
#include "common/registry_helpers.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using chptest::kFolder;

class ChpTaskTest : public ::testing::Test {
protected:
    testsupport::TempRoot root;
    std::string file = chptest::file_in_folder();
    chptest::File good = chptest::good_file();

    void SetUp() override {
        chptest::write(root, file, good.bytes());
        ASSERT_EQ(ChpAbrir(kFolder), 0);
    }
    void TearDown() override { ChpGuardarYLiberar(); }

    std::vector<uint8_t> Stored() { return chptest::read(root, file); }
    // Stores, checks the result and loads the file again.
    void StoreAndReload() {
        ASSERT_EQ(ChpGuardarYLiberar(), 0);
        ASSERT_EQ(ChpAbrir(kFolder), 0);
    }
    std::string String(DWORD id, DWORD index) {
        char buffer[64] = {};
        return ChpGetString(id, index, buffer, sizeof buffer - 1) ? buffer : "<absent>";
    }
};

TEST_F(ChpTaskTest, UnmodifiedFileIsNotWritten) {
    std::filesystem::remove(root.host(file));
    EXPECT_EQ(ChpGuardarYLiberar(), 0);
    EXPECT_FALSE(std::filesystem::exists(root.host(file)));
}

// Selecting another entry changes the selected words and nothing else of the file.
TEST_F(ChpTaskTest, SelectAndStore) {
    EXPECT_EQ(ChpSetDword(kChpIdSelected, 2), 0);
    EXPECT_EQ(ChpGuardarYLiberar(), 0);
    chptest::File expected = good;
    for (size_t i = 0; i < 3; ++i)
        expected.sections[0][i].data[4] = i == 2 ? 1 : 0;
    EXPECT_EQ(Stored(), expected.bytes());
    EXPECT_FALSE(std::filesystem::exists(root.host(file + ".tmp")));

    ASSERT_EQ(ChpAbrir(kFolder), 0);
    EXPECT_EQ(ChpGetDword(kChpIdSelected), 2u);
    EXPECT_EQ(ChpSetDword(kChpIdSelected, 3), 1); // beyond the entries
    EXPECT_EQ(ChpTakeLastError(), kChpErrAbsent);
    EXPECT_EQ(ChpLastError(), 0);
}

TEST_F(ChpTaskTest, IntegerEnabledMaskAndRecords) {
    EXPECT_EQ(ChpSetDword(0, 12345), 0);
    EXPECT_EQ(ChpSetDword(kChpIdEnabled, 0b101), 0);
    EXPECT_EQ(ChpSetDword(4242, 1), 1);
    EXPECT_EQ(ChpLastError(), kChpErrAbsent);
    EXPECT_EQ(ChpSetRecord(18, 1, 12, 2025, 23, 59, 58), 0);
    EXPECT_EQ(ChpSetRecord(99, 1, 1, 1, 0, 0, 0), 1);
    const uint8_t blob[3] = {9, 8, 7};
    EXPECT_EQ(ChpSetBinary(3, blob, sizeof blob), 0);
    EXPECT_EQ(ChpSetBinary(4, blob, sizeof blob), 1);
    StoreAndReload();

    EXPECT_EQ(ChpGetDword(0), 12345u);
    EXPECT_EQ(ChpGetDword(kChpIdEnabled), 0b101u);
    DWORD f2 = 0, f1 = 0, f0 = 0, h = 0, m = 0, s = 0;
    ASSERT_EQ(ChpGetRecord(18, &f2, &f1, &f0, &h, &m, &s), 0);
    EXPECT_EQ(f2, 1u);
    EXPECT_EQ(f1, 12u);
    EXPECT_EQ(f0, 2025u);
    EXPECT_EQ(h, 23u);
    EXPECT_EQ(m, 59u);
    EXPECT_EQ(s, 58u);
    const uint8_t* data = nullptr;
    DWORD length = 0;
    ASSERT_EQ(ChpGetBinary(3, &data, &length), 0);
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(std::memcmp(data, blob, 3), 0);
    EXPECT_EQ(ChpGetBinary(5, &data, &length), 1);
}

TEST_F(ChpTaskTest, SetStringCases) {
    // Replace in place: a longer text grows the block, a shorter one keeps it.
    EXPECT_EQ(ChpSetString(1001, "a much longer first string"), 0);
    EXPECT_EQ(String(1001, 0), "a much longer first string");
    EXPECT_EQ(ChpSetString(1001, "s"), 0);
    EXPECT_EQ(String(1001, 0), "s");
    // The selected entry's string (entry 1).
    EXPECT_EQ(ChpSetString(1001 | kChpSelectedString, "sel"), 0);
    EXPECT_EQ(String(1001, 1), "sel");
    // A position beyond the strings of the id: empty strings fill the gap, after the id's last.
    ASSERT_EQ(ChpSetDword(kChpIdSelected, 2), 0);
    EXPECT_EQ(ChpSetString(1009 | kChpSelectedString, "third"), 0);
    EXPECT_EQ(String(1009, 0), "single");
    EXPECT_EQ(String(1009, 1), "");
    EXPECT_EQ(String(1009, 2), "third");
    EXPECT_EQ(String(1016, 0), "basic-1016"); // the following entries shifted intact
    // An empty text for a missing position changes nothing.
    EXPECT_EQ(ChpSetString(1035 | kChpSelectedString, ""), 0);
    EXPECT_EQ(String(1035, 2), "c0");
    EXPECT_EQ(ChpLastError(), kChpErrIndex);
    // A new id gets its strings at the end.
    EXPECT_EQ(ChpSetString(2000, "new"), 0);
    EXPECT_EQ(String(2000, 0), "new");
    StoreAndReload();
    EXPECT_EQ(String(1009, 2), "third");
    EXPECT_EQ(String(1001, 0), "s");
    EXPECT_EQ(String(2000, 0), "new");
}

TEST_F(ChpTaskTest, SetStringWithoutSelection) {
    ASSERT_EQ(ChpSetEntry(1, 1, 0, "Plus"), 0); // no entry selected any more
    EXPECT_EQ(ChpGetDword(kChpIdSelected), 1u);
    EXPECT_EQ(ChpSetString(1016 | kChpSelectedString, "index one"), 0);
    EXPECT_EQ(ChpLastError(), kChpErrAbsent);
    EXPECT_EQ(String(1016, 1), "index one");
}

TEST_F(ChpTaskTest, AddEntry) {
    EXPECT_EQ(ChpAddEntry("x", 1001, kChpStrings, 1, 0), 1);
    EXPECT_EQ(ChpLastError(), kChpErrExists);
    EXPECT_EQ(ChpAddEntry("abc", 3000, kChpStrings, 3, 2), 0); // no terminator given
    const uint32_t value = 77;
    EXPECT_EQ(ChpAddEntry(&value, 300, kChpIntegers, 4, 0), 0);
    EXPECT_EQ(ChpAddEntry(&value, 300, 9, 4, 0), 1); // no such section
    StoreAndReload();
    EXPECT_EQ(String(3000, 0), "");
    EXPECT_EQ(String(3000, 1), "");
    EXPECT_EQ(String(3000, 2), "abc");
    EXPECT_EQ(ChpGetDword(300), 77u);
    ChpState state{};
    ChpGetState(&state);
    ASSERT_EQ(state.sectionCount, 5u);
    ASSERT_NE(state.sections, nullptr);
    const ChpSection& strings = state.sections[kChpStrings];
    EXPECT_EQ(strings.tag, 0x102u);
    const ChpEntry& last = strings.entries[strings.count - 1];
    EXPECT_EQ(last.id, 3000u);
    EXPECT_EQ(last.length, 4u);
    EXPECT_EQ(last.type, 12u);
    EXPECT_EQ(state.sections[kChpIntegers].entries[state.sections[kChpIntegers].count - 1].type,
              11u);
}

TEST_F(ChpTaskTest, EntriesAndEnabledFlags) {
    ChpEntryView view{};
    DWORD nameLength = 0;
    ASSERT_EQ(ChpGetEntry(2, &view, &nameLength), 0);
    EXPECT_EQ(view.enabled, 0u);
    EXPECT_STREQ(view.name, "Server");
    EXPECT_EQ(nameLength, 6u);
    EXPECT_EQ(ChpGetEntry(3, &view, &nameLength), 1);
    EXPECT_EQ(ChpSetEntry(3, 1, 0, "x"), 1);
    EXPECT_EQ(ChpSetEntry(2, 1, 0, "Server Edition"), 0);

    DWORD count = 0;
    uint8_t* flags = nullptr;
    ASSERT_EQ(ChpGetEnabledFlags(&count, &flags), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[2], 1);

    const uint8_t change[] = {255, 0, 1, 0}; // the fourth is beyond the entries
    EXPECT_EQ(ChpSetEnabledFlags(sizeof change, change), 0);
    EXPECT_EQ(ChpGetDword(kChpIdEnabled), 0b101u);
    const uint8_t bad[] = {0, 0, 7};
    EXPECT_EQ(ChpSetEnabledFlags(sizeof bad, bad), 1);
    EXPECT_EQ(ChpLastError(), kChpErrFlags);
    EXPECT_EQ(ChpGetDword(kChpIdEnabled), 0b101u); // restored
    ChpState state{};
    ChpGetState(&state);
    ASSERT_NE(state.enabledFlags, nullptr);
    EXPECT_EQ(state.enabledFlags[1], 0);

    StoreAndReload();
    ASSERT_EQ(ChpGetEntry(2, &view, &nameLength), 0);
    EXPECT_STREQ(view.name, "Server Edition");
    EXPECT_EQ(ChpGetDword(kChpIdEnabled), 0b101u);
}

TEST_F(ChpTaskTest, HeaderWord) {
    EXPECT_FALSE(ChpIsBadMagic(uint32_t(kChpMagic) << 16 | 0xFFFF));
    EXPECT_TRUE(ChpIsBadMagic(kChpMagic));
    EXPECT_EQ(ChpGetFormatWord(), 3u);
    ChpSetFormatWord(9);
    StoreAndReload();
    EXPECT_EQ(ChpGetFormatWord(), 9u);
    ChpState state{};
    ChpGetState(&state);
    EXPECT_EQ(state.header, uint32_t(kChpMagic) << 16 | 9);
}

// A second load drops what the first had changed: the first file stays as it was.
TEST_F(ChpTaskTest, SecondOpenDropsUnsavedChanges) {
    ASSERT_EQ(ChpSetDword(0, 1), 0);
    ASSERT_EQ(ChpAbrir(kFolder), 0);
    EXPECT_EQ(ChpGetDword(0), 100u);
    EXPECT_EQ(ChpGuardarYLiberar(), 0);
    EXPECT_EQ(Stored(), good.bytes());
}

// The writer cannot store: it fails with 2 and keeps the tables for another try.
TEST_F(ChpTaskTest, WriterFailureKeepsTheTables) {
    ASSERT_EQ(ChpSetDword(0, 5), 0);
    std::filesystem::remove_all(root.host(kFolder));
    EXPECT_EQ(ChpGuardarYLiberar(), 1);
    EXPECT_EQ(ChpLastError(), kChpErrOpen);
    EXPECT_EQ(ChpGetDword(0), 5u);
    std::filesystem::create_directories(root.host(kFolder));
    EXPECT_EQ(ChpGuardarYLiberar(), 0);
    ASSERT_EQ(ChpAbrir(kFolder), 0);
    EXPECT_EQ(ChpGetDword(0), 5u);
}

TEST(ChpTaskPaths, ReplaceFileName) {
    const struct {
        const char* path;
        const char* name;
        const char* out;
    } cases[] = {{"C:\\Folder\\Qimra.chp", "Other", "C:\\Folder\\Other"},
                 {"C:\\Folder\\", "Other", "C:\\Folder\\Other"},
                 {"C:file", "Other", "C:Other"},
                 {"file", "Other", "Other"}};
    for (const auto& c : cases) {
        char path[kChpPathSize];
        std::strcpy(path, c.path);
        EXPECT_STREQ(ChpReplaceFileName(path, c.name), c.out);
    }
}

// The task program's record comes from the install folder and leaves the manager's fields.
TEST(ChpTaskRecord, FillsFromTheInstallFolder) {
    testsupport::TempRoot root;
    chptest::write(root, chptest::file_in_folder(), chptest::good_file().bytes());
    testsupport::reg_sz(std::string("HKLM\\") + kProductKeyPath, "Dir", kFolder);
    // "Dir" comes through the product-values table, which needs a product code of 1, 6 or 8.
    testsupport::reg_dword(std::string("HKLM\\") + kProductKeyPath, "PRODUCT_ID", 6);
    auto record = std::make_unique<ProductCharacteristicsRecord>();
    std::memset(record.get(), 'M', sizeof *record);
    record->tag = kProductCharacteristicsTag;
    ASSERT_TRUE(LeerDatosQimraCHP(record.get()));
    EXPECT_EQ(+record->id0, 100);
    EXPECT_STREQ(record->str1016, "plus-1016");
    EXPECT_EQ(+record->id76, 0x4D4D4D4D);
    EXPECT_EQ(+record->str1035[0], 'M');
    // "Path" of the setup key does not matter here.
    testsupport::reg_sz(std::string("HKLM\\") + kSetupKeyPath, "Path", "C:\\Nowhere\\");
    EXPECT_TRUE(LeerDatosQimraCHP(record.get()));
    RegDeleteValueHKLM(kProductKeyPath, "Dir");
    EXPECT_FALSE(LeerDatosQimraCHP(record.get()));
}

} // namespace
