// Product characteristics file against crafted files: empty string blocks, date records whose
// fields lie outside any calendar, and a file at the size limit whose section count promises
// more than its bytes hold.
#include "common/product_characteristics.h"

#include "chp_fixture.h"
#include "common/byte_reader.h"
#include "common/registry_helpers.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

namespace {

using chptest::kFolder;

class CharacteristicsHardening : public ::testing::Test {
protected:
    testsupport::TempRoot root;
    std::string file = chptest::file_in_folder();

    void SetUp() override {
        testsupport::reg_sz(std::string("HKLM\\") + kSetupKeyPath, "Path", kFolder);
    }
    void TearDown() override { ChpGuardarYLiberar(); }
    void Write(const std::vector<uint8_t>& bytes) { chptest::write(root, file, bytes); }
};

// A string entry whose block is empty reads as an empty text, directly and in the record.
TEST_F(CharacteristicsHardening, EmptyStringBlockReadsAsEmptyText) {
    chptest::File f = chptest::good_file();
    f.sections[2].insert(f.sections[2].begin(), chptest::Entry{1014, 12, {}});
    f.sections[2].push_back(chptest::Entry{1006, 12, {}});
    Write(f.bytes());
    ASSERT_EQ(ChpAbrir(kFolder), 0);
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(ChpGetString(1014, 0, buffer, sizeof buffer), buffer);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(ChpGetString(1006, 0, buffer, 0), buffer); // a limit of 0 copies nothing
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(ChpGuardarYLiberar(), 0);

    auto record = std::make_unique<ProductCharacteristicsRecord>();
    std::memset(record.get(), 'M', sizeof *record);
    record->tag = kProductCharacteristicsTag;
    ASSERT_TRUE(LeerDatosQimraCHP(record.get()));
    EXPECT_STREQ(record->str1014, "");
    EXPECT_STREQ(record->str1006, "");
    EXPECT_STREQ(record->str1016, "plus-1016");
}

// Date fields are range-checked before any arithmetic; a date the signed 32-bit field cannot
// hold is refused like a bad one.
TEST_F(CharacteristicsHardening, DateRecordFieldsOutsideTheCalendar) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 17;
    t.tm_hour = 13;
    const int32_t good = static_cast<int32_t>(std::mktime(&t));
    struct Case {
        const char* what;
        uint32_t year, month, day;
        int32_t expected;
    } cases[] = {
        {"good", 2024, 5, 17, good},
        {"year of the sign bit", 0x80000000u, 5, 17, -1},
        {"largest year", 0xFFFFFFFFu, 5, 17, -1},
        {"year past the field's range", 2100, 1, 1, -1},
        {"year 0", 0, 5, 17, -1},
        {"month of the sign bit", 2024, 0x80000000u, 17, -1},
        {"day of the sign bit", 2024, 5, 0x80000000u, -1},
        {"largest day", 2024, 5, 0xFFFFFFFFu, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chptest::File f = chptest::good_file();
        f.sections[3].clear();
        f.record(18, c.year, c.month, c.day, 13);
        Write(f.bytes());
        auto record = std::make_unique<ProductCharacteristicsRecord>();
        record->tag = kProductCharacteristicsTag;
        ASSERT_TRUE(LeerDatosQimraCHP(record.get()));
        EXPECT_EQ(+record->date18, c.expected);
    }
}

// Peak resident bytes of the process since the last reset; 0 when it cannot be read.
size_t PeakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

size_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Counts are checked against the bytes they need before any table is sized by them: a file
// at the size limit whose section count fills it with the count array is refused as short,
// and loading it costs little more than its own image.
TEST_F(CharacteristicsHardening, SectionCountBoundedByTheFileBeforeAllocating) {
    {
        std::vector<uint8_t> bytes(kChpMaxFileSize, 0);
        common::store_u32le(bytes.data(), uint32_t(kChpMagic) << 16);
        common::store_u32le(bytes.data() + 4, uint32_t((kChpMaxFileSize - 8) / 4));
        Write(bytes);
    }
    // Smaller cases with the same shape: counts that need more bytes than follow them.
    struct Case {
        uint32_t sections;
        size_t bytes;
    } cases[] = {{1, 8 + 4}, {2, 8 + 8 + 8}, {0x40000000u, 64}, {0xFFFFFFFFu, 64}};
    const std::string small = "C:\\Small\\";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sections);
        std::vector<uint8_t> b(c.bytes, 0);
        common::store_u32le(b.data(), uint32_t(kChpMagic) << 16);
        common::store_u32le(b.data() + 4, c.sections);
        chptest::write(root, chptest::file_in_folder(small.c_str()), b);
        EXPECT_EQ(ChpAbrir(small.c_str()), 1);
        EXPECT_EQ(ChpLastError(), kChpErrShort);
    }

    // Resets the peak resident figure of the process; without it the bound is not checked.
    const bool reset =
        static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush);
    const size_t before = ResidentBytes();
    EXPECT_EQ(ChpAbrir(kFolder), 1);
    EXPECT_EQ(ChpLastError(), kChpErrShort);
    const size_t peak = PeakResidentBytes();
    if (!reset || before == 0 || peak == 0)
        GTEST_SKIP() << "the peak resident size of the process cannot be measured";
    // The file image itself (16 MiB) and little else.
    EXPECT_LT(peak - std::min(peak, before), size_t(48) << 20) << "peak " << peak;
}

} // namespace
