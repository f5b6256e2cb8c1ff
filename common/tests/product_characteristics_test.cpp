// Product characteristics file (manager build): loading good, truncated and altered files,
// the getters, a second load without the writer, path completion and the snapshot record.
#include "common/product_characteristics.h"

#include "chp_fixture.h"
#include "common/registry_helpers.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

using chptest::kFolder;

constexpr char kFill = '\x7f';

class ProductCharacteristicsTest : public ::testing::Test {
protected:
    testsupport::TempRoot root;
    std::string file = chptest::file_in_folder();

    void TearDown() override { ChpGuardarYLiberar(); }

    void Write(const std::vector<uint8_t>& bytes) { chptest::write(root, file, bytes); }
    int Open(const std::vector<uint8_t>& bytes) {
        Write(bytes);
        return ChpAbrir(kFolder);
    }
    // Nothing of a file is loaded: every getter answers "absent".
    static void ExpectNothingLoaded() {
        char buffer[8];
        EXPECT_EQ(ChpGetDword(0), 1u);
        EXPECT_EQ(ChpLastError(), kChpErrAbsent);
        EXPECT_EQ(ChpGetDword(kChpIdSelected), 1u);
        EXPECT_EQ(ChpGetString(1001, 0, buffer, sizeof buffer), nullptr);
        EXPECT_EQ(ChpGetRecord(18, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    }
};

TEST_F(ProductCharacteristicsTest, GoodFileGetters) {
    ASSERT_EQ(Open(chptest::good_file().bytes()), 0);
    EXPECT_EQ(ChpLastError(), 0);

    EXPECT_EQ(ChpGetDword(kChpIdSelected), 1u);
    EXPECT_EQ(ChpGetDword(kChpIdEnabled), 0b011u);
    EXPECT_EQ(ChpGetDword(0), 100u);
    EXPECT_EQ(ChpGetDword(74), 7u);
    EXPECT_EQ(ChpLastError(), 0);
    EXPECT_EQ(ChpGetDword(999), 1u);
    EXPECT_EQ(ChpLastError(), kChpErrAbsent);

    struct StringCase {
        DWORD id, index;
        const char* expected; // null: absent
        int error;
    } cases[] = {
        {1001, 0, "b0", 0},
        {1001, 1, "b1", 0},
        {1001, 2, "b2", 0},
        {1001, 5, "b0", kChpErrIndex},
        {1009, 1, "single", kChpErrIndex},
        {4242, 0, nullptr, kChpErrAbsent},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << "/" << c.index);
        char buffer[32];
        std::memset(buffer, kFill, sizeof buffer);
        char* got = ChpGetString(c.id, c.index, buffer, sizeof buffer - 1);
        EXPECT_EQ(ChpLastError(), c.error);
        if (!c.expected) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_EQ(got, buffer);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[sizeof buffer - 1], kFill);
    }
    // The copy takes at most `size` bytes: a short limit leaves the rest of the buffer alone.
    char buffer[8];
    std::memset(buffer, kFill, sizeof buffer);
    ASSERT_NE(ChpGetString(1016, 1, buffer, 4), nullptr);
    EXPECT_EQ(std::string(buffer, 4), "plus");
    EXPECT_EQ(buffer[4], kFill);

    DWORD day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    EXPECT_EQ(ChpGetRecord(18, &day, &month, &year, &hour, &minute, &second), 0);
    EXPECT_EQ(year, 2024u);
    EXPECT_EQ(month, 5u);
    EXPECT_EQ(day, 17u);
    EXPECT_EQ(hour, 13u);
    EXPECT_EQ(minute, 45u);
    EXPECT_EQ(second, 30u);
    EXPECT_EQ(ChpGetRecord(19, nullptr, nullptr, &year, nullptr, nullptr, &second), 0);
    EXPECT_EQ(year, 1u);
    EXPECT_EQ(second, 0xABu);
    EXPECT_EQ(ChpGetRecord(77, &day, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(ChpLastError(), kChpErrAbsent);

    EXPECT_EQ(ChpGuardarYLiberar(), 0);
    ExpectNothingLoaded();
}

TEST_F(ProductCharacteristicsTest, HeaderOnlyFiles) {
    chptest::File empty;
    empty.header = uint32_t(kChpMagic) << 16;
    empty.sections.clear();
    empty.tags.clear();
    EXPECT_EQ(Open(empty.bytes()), 0);
    EXPECT_EQ(ChpGetDword(kChpIdEnabled), 1u); // no product section at all
    EXPECT_EQ(ChpLastError(), kChpErrAbsent);

    empty.header = kChpMagic; // magic in the low half
    EXPECT_EQ(Open(empty.bytes()), 1);
    EXPECT_EQ(ChpLastError(), kChpErrMagic);
    ExpectNothingLoaded();
}

TEST_F(ProductCharacteristicsTest, MissingFileAndFolder) {
    EXPECT_EQ(ChpAbrir("C:\\Nowhere\\"), 1);
    EXPECT_EQ(ChpLastError(), kChpErrOpen);
    EXPECT_EQ(ChpAbrir(nullptr), 1); // the test program's folder holds no file
    EXPECT_EQ(ChpLastError(), kChpErrOpen);
    // A path longer than the module keeps is not cut to another file's name.
    std::string longFolder = "C:\\" + std::string(kChpPathSize, 'x') + "\\";
    EXPECT_EQ(ChpAbrir(longFolder.c_str()), 1);
    EXPECT_EQ(ChpLastError(), kChpErrOpen);
    ExpectNothingLoaded();
}

// Every prefix of a good file: 5 while the headers are cut, 3 once the data blocks are.
TEST_F(ProductCharacteristicsTest, TruncatedFiles) {
    chptest::File good = chptest::good_file();
    const std::vector<uint8_t> bytes = good.bytes();
    const size_t headers = good.header_size();
    for (size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(Open(std::vector<uint8_t>(bytes.begin(), bytes.begin() + length)), 1);
        EXPECT_EQ(ChpLastError(), length < headers ? kChpErrShort : kChpErrMemory);
        ExpectNothingLoaded();
    }
    EXPECT_EQ(Open(bytes), 0);
}

// Single-bit changes of a good file (every bit of the header word and the counts, the low,
// middle and high bit of every other byte) either load or fail with the format's codes; a load
// then answers every getter from inside the file.
TEST_F(ProductCharacteristicsTest, BitFlippedFiles) {
    chptest::File good = chptest::good_file();
    const std::vector<uint8_t> bytes = good.bytes();
    const size_t counts = 8 + 4 * good.sections.size();
    for (size_t at = 0; at < bytes.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            if (at >= counts && bit != 0 && bit != 4 && bit != 7)
                continue;
            SCOPED_TRACE(testing::Message() << "byte " << at << " bit " << bit);
            std::vector<uint8_t> flipped = bytes;
            flipped[at] ^= uint8_t(1 << bit);
            int rc = Open(flipped);
            if (rc != 0) {
                EXPECT_EQ(rc, 1);
                int e = ChpLastError();
                EXPECT_TRUE(e == kChpErrShort || e == kChpErrMemory || e == kChpErrMagic) << e;
                ExpectNothingLoaded();
                continue;
            }
            char buffer[16];
            for (DWORD id : {0u, 1u, 7u, 17u, 74u, 1001u, 1009u, 1016u, 1017u, 18u, 19u}) {
                ChpGetDword(id);
                ChpGetString(id, 0, buffer, sizeof buffer);
                ChpGetString(id, 2, buffer, sizeof buffer);
                DWORD a, b, c, d, e, f;
                ChpGetRecord(id, &a, &b, &c, &d, &e, &f);
            }
            EXPECT_EQ(ChpGuardarYLiberar(), 0);
        }
    }
    // Flips with a known outcome.
    auto flip = [&](size_t at, uint8_t mask) {
        std::vector<uint8_t> f = bytes;
        f[at] ^= mask;
        return f;
    };
    EXPECT_EQ(Open(flip(3, 0x01)), 1); // magic
    EXPECT_EQ(ChpLastError(), kChpErrMagic);
    EXPECT_EQ(Open(flip(7, 0x80)), 1); // section count
    EXPECT_EQ(ChpLastError(), kChpErrShort);
    EXPECT_EQ(Open(flip(8, 0x01)), 1); // entry-count array against the section header
    EXPECT_EQ(ChpLastError(), kChpErrShort);
    // The first integer's block (value 100) is the first data block after the product names.
    size_t data = good.header_size();
    for (const chptest::Entry& e : good.sections[0])
        data += e.data.size();
    ASSERT_EQ(Open(flip(data, 0x04)), 0);
    EXPECT_EQ(ChpGetDword(0), 100u ^ 0x04u);
}

// A second load without the writer in between releases the first file's tables: the module
// answers from the second file only, and from nothing when the second load fails.
TEST_F(ProductCharacteristicsTest, SecondOpenReplacesTheFirst) {
    ASSERT_EQ(Open(chptest::good_file().bytes()), 0);
    EXPECT_EQ(ChpGetDword(0), 100u);

    chptest::File other;
    other.product("Only", 1, 1);
    other.integer(5, 55);
    const char otherFolder[] = "C:\\Other\\";
    chptest::write(root, chptest::file_in_folder(otherFolder), other.bytes());
    ASSERT_EQ(ChpAbrir(otherFolder), 0);
    EXPECT_EQ(ChpGetDword(5), 55u);
    EXPECT_EQ(ChpGetDword(0), 1u);
    EXPECT_EQ(ChpLastError(), kChpErrAbsent);
    EXPECT_EQ(ChpGetDword(kChpIdSelected), 0u);
    char buffer[8];
    EXPECT_EQ(ChpGetString(1001, 0, buffer, sizeof buffer), nullptr);

    ASSERT_EQ(ChpAbrir("C:\\Nowhere\\"), 1);
    ExpectNothingLoaded();
    EXPECT_EQ(ChpGuardarYLiberar(), 0);
    // Nothing was modified: the files are as they were and no temporary file is left.
    EXPECT_EQ(chptest::read(root, file), chptest::good_file().bytes());
    EXPECT_EQ(chptest::read(root, chptest::file_in_folder(otherFolder)), other.bytes());
    EXPECT_FALSE(std::filesystem::exists(root.host(file + ".tmp")));
}

TEST_F(ProductCharacteristicsTest, BuildPathTable) {
    char exe[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, exe, sizeof exe), 0u);
    std::string exeDir(exe);
    exeDir.resize(exeDir.rfind('\\') + 1);
    const std::string defaultFile = exeDir + kChpFileName;
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"C:\\Folder\\", "C:\\Folder\\Qimra.chp"},
        {"C:\\", "C:\\Qimra.chp"},
        {"c:\\Folder\\Sub", "c:\\Folder\\Sub"}, // the last name is the file's
        {"C:\\Folder\\file.chp", "C:\\Folder\\file.chp"},
        {"C:file.chp", "C:file.chp"},
        {"file.chp", defaultFile},
        {"", defaultFile},
        {"..\\relative\\", defaultFile},
        {"\\\\server\\share\\file.chp", defaultFile},
        {"\\rooted\\", defaultFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char path[kChpPathSize + 1];
        std::memset(path, kFill, sizeof path);
        std::strcpy(path, c.in);
        EXPECT_EQ(ChpBuildPath(path), path);
        EXPECT_EQ(std::string(path), c.out);
        EXPECT_EQ(path[kChpPathSize], kFill);
    }
    EXPECT_EQ(ChpBuildPath(nullptr), nullptr);
    // A folder too long for the file name is cut inside the buffer.
    char path[kChpPathSize + 1];
    std::memset(path, kFill, sizeof path);
    std::string longFolder = "C:\\" + std::string(kChpPathSize - 6, 'x') + "\\";
    std::memcpy(path, longFolder.c_str(), longFolder.size() + 1);
    ChpBuildPath(path);
    EXPECT_LT(std::strlen(path), kChpPathSize);
    EXPECT_EQ(path[kChpPathSize], kFill);
}

TEST_F(ProductCharacteristicsTest, XorRoundTrip) {
    uint8_t block[5] = {0, 1, 2, 0xFF, kChpMask};
    EXPECT_EQ(ChpXorBuffer(block, 5, kChpMask), 5u);
    EXPECT_EQ(block[0], kChpMask);
    EXPECT_EQ(block[4], 0);
    EXPECT_EQ(ChpXorBlock(block, 5, kChpMask), 5u);
    EXPECT_EQ(block[3], 0xFF);
    EXPECT_EQ(ChpXorBuffer(nullptr, 5, 1), 0u);
}

// ---- Snapshot record ---------------------------------------------------------------------

class ProductRecordTest : public ProductCharacteristicsTest {
protected:
    void SetUp() override {
        testsupport::reg_sz(std::string("HKLM\\") + kSetupKeyPath, "Path",
                            std::string("\"") + kFolder + "\"");
        record = std::make_unique<ProductCharacteristicsRecord>();
        std::memset(record.get(), 'M', sizeof *record);
        record->tag = kProductCharacteristicsTag;
    }
    std::unique_ptr<ProductCharacteristicsRecord> record;
};

TEST_F(ProductRecordTest, FillsFromTheSetupFolder) {
    Write(chptest::good_file().bytes());
    ASSERT_TRUE(LeerDatosQimraCHP(record.get()));
    ProductCharacteristicsRecord& r = *record;
    EXPECT_EQ(+r.tag, kProductCharacteristicsTag);
    EXPECT_EQ(+r.id0, 100);
    EXPECT_EQ(+r.id74, 7);
    EXPECT_EQ(+r.id46, 1); // absent integers read 1
    EXPECT_EQ(+r.id17, 3);
    EXPECT_EQ(+r.selectedEntry, 1);
    EXPECT_EQ(+r.residentModules1[0], 0); // id 53
    EXPECT_EQ(+r.residentModules1[1], 1); // id 54 absent
    EXPECT_EQ(+r.ids35to33[1], 230);      // id 23, twice
    EXPECT_EQ(+r.ids35to33[8], 230);
    EXPECT_EQ(+r.id76, 76);
    EXPECT_STREQ(r.str1016, "plus-1016"); // the selected entry's
    EXPECT_STREQ(r.strings1009[5], "b1"); // 1001, selected entry's
    EXPECT_STREQ(r.strings1009[0], "single");
    EXPECT_STREQ(r.str1017First, "f0");
    EXPECT_STREQ(r.str1017Second, "f1");
    EXPECT_STREQ(r.str1034Second, ""); // absent, through the scratch buffer: cleared
    EXPECT_STREQ(r.str1035, "c0");
    // Absent strings copied directly keep what the caller had (and end inside the field).
    EXPECT_EQ(+r.str1014[0], 'M');
    EXPECT_EQ(+r.str1014[260], '\0');
    EXPECT_EQ(+r.callerOwned[0], 0x4D4D4D4D);
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 4;
    t.tm_mday = 17;
    t.tm_hour = 13;
    t.tm_min = 45;
    t.tm_sec = 30;
    EXPECT_EQ(+r.date18, static_cast<int32_t>(std::mktime(&t)));
    // The filler freed the file.
    EXPECT_EQ(ChpGetDword(0), 1u);
}

TEST_F(ProductRecordTest, NoSelectedEntryAndBadDates) {
    chptest::File f;
    f.product("Basic", 1, 0);
    f.product("Plus", 1, 0);
    f.string(1016, "only"); // single string: index 1 answers the first
    f.string(1032, "first");
    f.string(1032, "second");     // two strings: index 1
    f.record(18, 2024, 13, 1, 0); // month 13
    Write(f.bytes());
    ASSERT_TRUE(LeerDatosQimraCHP(record.get()));
    EXPECT_EQ(+record->selectedEntry, 1);
    EXPECT_STREQ(record->str1016, "only");
    EXPECT_STREQ(record->str1032, "second");
    EXPECT_EQ(+record->date18, -1);

    f.sections[3].clear(); // no date at all
    Write(f.bytes());
    ASSERT_TRUE(LeerDatosQimraCHP(record.get()));
    EXPECT_EQ(+record->date18, -1);
}

TEST_F(ProductRecordTest, RefusesAndLeavesTheRecord) {
    std::vector<uint8_t> before(sizeof *record);
    std::memcpy(before.data(), record.get(), before.size());
    auto unchanged = [&] { return std::memcmp(before.data(), record.get(), before.size()) == 0; };

    EXPECT_FALSE(LeerDatosQimraCHP(nullptr));
    EXPECT_FALSE(LeerDatosQimraCHP(record.get())); // no file in the setup folder
    EXPECT_TRUE(unchanged());

    std::vector<uint8_t> bytes = chptest::good_file().bytes();
    bytes.pop_back();
    Write(bytes);
    EXPECT_FALSE(LeerDatosQimraCHP(record.get())); // truncated
    EXPECT_TRUE(unchanged());

    Write(chptest::good_file().bytes());
    record->tag = 47402;
    EXPECT_FALSE(LeerDatosQimraCHP(record.get()));
    record->tag = kProductCharacteristicsTag;
    EXPECT_TRUE(LeerDatosQimraCHP(record.get()));

    // The folder named without its closing backslash still names the folder.
    testsupport::reg_sz(std::string("HKLM\\") + kSetupKeyPath, "Path", "C:\\Program Files\\Qimra");
    EXPECT_TRUE(LeerDatosQimraCHP(record.get()));
    RegDeleteValueHKLM(kSetupKeyPath, "Path");
    EXPECT_FALSE(LeerDatosQimraCHP(record.get()));
}

} // namespace
