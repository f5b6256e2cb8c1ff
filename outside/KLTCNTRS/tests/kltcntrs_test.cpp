// The counters stand-in on its own: days and months counted back from today, rows that roll
// over, intervals and sums, argument checks.
#include "KLTCNTRS.h"

#include "platform/win32.h"
#include "standin_control.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>
#include <string>

namespace {

// Loads a private copy of the counters library from a temporary machine root and checks it through
// its exported functions alone. SetUp copies and loads the DLL and finds its control entry; each
// test then fetches the exports it needs with Get and moves the library's date with Today. The
// tests share the fixture's root and module handle, while the library keeps its own initialised
// state, so calls before KLTCOUNT_Initialize are refused and KLTCOUNT_Finalize has to come before
// a prepared file can be read.
class KltCntrsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string folder = "C:\\Program Files\\Test\\";
        std::filesystem::create_directories(root.host(folder));
        std::filesystem::copy_file(testsupport::build_bin_dir() + "/KLTCNTRS.DLL",
                                   root.host(folder + "KLTCNTRS.DLL"));
        module = LoadLibraryExA((folder + "KLTCNTRS.DLL").c_str(), nullptr,
                                LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(module, nullptr);
        control =
            reinterpret_cast<decltype(control)>(GetProcAddress(module, "KLTCNTRS_TestControl"));
        ASSERT_NE(control, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, so module may still be null here.
        if (module)
            FreeLibrary(module);
    }
    // Fn is the function type taken with decltype from the declaration in KLTCNTRS.h, so the cast
    // follows the header when a signature changes.
    template <class Fn> Fn* Get(const char* name) {
        return reinterpret_cast<Fn*>(GetProcAddress(module, name));
    }
    // day counts from 1970-01-01, the same scale as the stamp of a daily row.
    void Today(long long day) { control(STANDIN_SET, "today", day, nullptr, 0); }

    // TearDown runs before the members are destroyed, so the library is released while root still
    // exists.
    testsupport::TempRoot root;
    HMODULE module = nullptr;
    int (*control)(int, const char*, long long, char*, unsigned) = nullptr;
};

TEST_F(KltCntrsTest, DaysRollOverAndMonthsFollowTheCalendar) {
    auto init = Get<decltype(KLTCOUNT_Initialize)>("KLTCOUNT_Initialize");
    auto incr = Get<decltype(KLTCOUNT_IncrCounter)>("KLTCOUNT_IncrCounter");
    auto daily = Get<decltype(KLTCOUNT_GetDailyCounterValue)>("KLTCOUNT_GetDailyCounterValue");
    auto monthly =
        Get<decltype(KLTCOUNT_GetMonthlyCounterValue)>("KLTCOUNT_GetMonthlyCounterValue");
    auto interval =
        Get<decltype(KLTCOUNT_GetDailyCountersInterval)>("KLTCOUNT_GetDailyCountersInterval");
    auto sum =
        Get<decltype(KLTCOUNT_GetCounterSumBetweenDays)>("KLTCOUNT_GetCounterSumBetweenDays");
    uint32_t value = 0;
    // This has to come before init(), since only an uninitialised library answers 21.
    EXPECT_EQ(incr(1, 1), KLTCOUNT_NOT_READY);
    ASSERT_EQ(init(), 0);

    const int32_t jan31 = 19753; // 2024-01-31
    Today(jan31);
    ASSERT_EQ(incr(2, 3), 0);
    Today(jan31 + 1); // 2024-02-01: a new day and a new month
    ASSERT_EQ(incr(2, 3), 0);
    ASSERT_EQ(incr(2, 3), 0);
    EXPECT_EQ(daily(2, 3, 0, &value), 0);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(daily(2, 3, 1, &value), 0);
    EXPECT_EQ(value, 1u);
    // Nothing was counted on 2024-01-30, so a single read reports the missing row, where the
    // interval below gives 0 and succeeds.
    EXPECT_EQ(daily(2, 3, 2, &value), KLTCOUNT_NO_COUNTER);
    EXPECT_EQ(monthly(2, 3, 0, &value), 0);
    EXPECT_EQ(value, 2u);
    // January's 1 is separate from February's 2, although the two days are neighbours.
    EXPECT_EQ(monthly(2, 3, 1, &value), 0);
    EXPECT_EQ(value, 1u);

    // Filled with 9 so that the 0 expected for the day without a row must have been written by the
    // call.
    uint32_t days[3] = {9, 9, 9};
    EXPECT_EQ(interval(2, 3, 0, 2, days, 3), 0);
    EXPECT_EQ(days[0], 2u);
    EXPECT_EQ(days[1], 1u);
    EXPECT_EQ(days[2], 0u);
    // Days 2 to 5 have no row and add nothing: 2 + 1 = 3.
    EXPECT_EQ(sum(2, 3, 0, 5, &value), 0);
    EXPECT_EQ(value, 3u);

    // 62 days later the slot of 2024-01-31 is reused: that day is gone.
    Today(jan31 + KLTCOUNT_DAYS);
    // Day 19815 and day 19753 both give 37 modulo 62, so this count takes over the slot of
    // 2024-01-31.
    ASSERT_EQ(incr(2, 3), 0);
    // Day 61 back from 19815 is 19754, whose slot 38 was not touched.
    EXPECT_EQ(daily(2, 3, KLTCOUNT_DAYS - 1, &value), 0); // 2024-02-01 still kept
    EXPECT_EQ(value, 2u);
    // 62 lies outside the range 0 to 61, so it is a bad argument and not a missing counter.
    EXPECT_EQ(daily(2, 3, KLTCOUNT_DAYS, &value), KLTCOUNT_BAD_ARGUMENT);
}

TEST_F(KltCntrsTest, BadArgumentsAndVersions) {
    auto compatible =
        Get<decltype(KLTCOUNT_IsDLLVersionCompatible)>("KLTCOUNT_IsDLLVersionCompatible");
    auto init = Get<decltype(KLTCOUNT_Initialize)>("KLTCOUNT_Initialize");
    auto incr = Get<decltype(KLTCOUNT_IncrCounter)>("KLTCOUNT_IncrCounter");
    auto row = Get<decltype(KLTCOUNT_GetDailyCounterRow)>("KLTCOUNT_GetDailyCounterRow");
    auto header = Get<decltype(KLTCOUNT_GetFileHeader)>("KLTCOUNT_GetFileHeader");
    struct {
        uint32_t v[4];
        int expected;
    } versions[] = {{{1, 0, 0, 2}, 0}, {{1, 0, 0, 1}, 0}, {{1, 0, 0, 3}, 1},
                    {{1, 1, 0, 0}, 1}, {{0, 9, 0, 0}, 1}, {{2, 0, 0, 0}, 1}};
    for (const auto& c : versions)
        EXPECT_EQ(compatible(c.v[0], c.v[1], c.v[2], c.v[3]), c.expected) << c.v[0] << c.v[1];
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(incr(KLTCOUNT_GROUPS, 0), KLTCOUNT_BAD_ARGUMENT);
    EXPECT_EQ(incr(0, KLTCOUNT_ITEMS), KLTCOUNT_BAD_ARGUMENT);
    // One element more than a group has, so the array really holds the count passed and only the
    // limit of 32 items can refuse it.
    uint32_t values[KLTCOUNT_ITEMS + 1] = {};
    EXPECT_EQ(row(0, 0, values, KLTCOUNT_ITEMS + 1), KLTCOUNT_BAD_ARGUMENT);
    EXPECT_EQ(row(0, 0, nullptr, 4), KLTCOUNT_BAD_ARGUMENT);
    KltCountHeader h{};
    EXPECT_EQ(header(&h, sizeof h - 1), KLTCOUNT_BAD_ARGUMENT);
    ASSERT_EQ(header(&h, sizeof h), 0);
    EXPECT_EQ(std::string(h.magic, 4), "KLTC");
    EXPECT_EQ(h.days, KLTCOUNT_DAYS);
}

} // namespace

namespace {

// A file of the 16-group format is read and widened: its values stay, the new groups read 0.
TEST_F(KltCntrsTest, SixteenGroupFileIsReadAndWidened) {
    // The library may stay loaded from an earlier test: it reads the file at its next start.
    Get<decltype(KLTCOUNT_Finalize)>("KLTCOUNT_Finalize")();
    const int32_t day = 19753;
    // Row layout of a version 1 file: 16 * 32 = 512 values after the stamp, half of what
    // KltCountRow holds. All members are 4 bytes wide, so the rows can be written as they stand.
    struct OldRow {
        int32_t stamp;
        uint32_t values[KLTCOUNT_GROUPS_V1 * KLTCOUNT_ITEMS];
    };
    KltCountHeader h{};
    std::memcpy(h.magic, "KLTC", 4);
    h.version = 1;
    h.groups = KLTCOUNT_GROUPS_V1;
    h.items = KLTCOUNT_ITEMS;
    h.days = KLTCOUNT_DAYS;
    h.months = KLTCOUNT_MONTHS;
    h.writes = 77;
    // 62 daily rows and then 24 monthly ones, 86 in all, each marked unused by stamp -1.
    std::vector<OldRow> rows(KLTCOUNT_DAYS + KLTCOUNT_MONTHS, OldRow{-1, {}});
    // The row must sit in slot stamp % 62, here 19753 % 62 = 37, to be found as that day.
    rows[day % KLTCOUNT_DAYS].stamp = day;
    // Values are group-major, so group 12, item 6 is at index 12 * 32 + 6 = 390.
    rows[day % KLTCOUNT_DAYS].values[12 * KLTCOUNT_ITEMS + 6] = 41;
    {
        // Written only after KLTCOUNT_Finalize, which writes the counters file itself, and closed
        // before init() reads it.
        std::FILE* f = std::fopen(root.host("C:\\Program Files\\Test\\KltCount.dat").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(&h, sizeof h, 1, f);
        std::fwrite(rows.data(), sizeof(OldRow), rows.size(), f);
        std::fclose(f);
    }
    Today(day);
    auto init = Get<decltype(KLTCOUNT_Initialize)>("KLTCOUNT_Initialize");
    auto incr = Get<decltype(KLTCOUNT_IncrCounter)>("KLTCOUNT_IncrCounter");
    auto daily = Get<decltype(KLTCOUNT_GetDailyCounterValue)>("KLTCOUNT_GetDailyCounterValue");
    ASSERT_EQ(init(), 0);
    KltCountHeader read{};
    ASSERT_EQ(Get<decltype(KLTCOUNT_GetFileHeader)>("KLTCOUNT_GetFileHeader")(&read, sizeof read),
              0);
    // The header is reported in the current format, though the file says version 1 and 16 groups.
    EXPECT_EQ(read.version, 2u);
    EXPECT_EQ(read.groups, KLTCOUNT_GROUPS);
    EXPECT_EQ(read.writes, 77u); // the file's own header
    uint32_t value = 0;
    EXPECT_EQ(daily(12, 6, 0, &value), 0);
    EXPECT_EQ(value, 41u);
    EXPECT_EQ(daily(27, 18, 0, &value), 0); // today's row is there: the new group reads 0
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(incr(27, 18), 0);
    EXPECT_EQ(daily(27, 18, 0, &value), 0);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(incr(KLTCOUNT_GROUPS, 0), KLTCOUNT_BAD_ARGUMENT);
}

} // namespace
