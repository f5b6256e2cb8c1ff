// Usage reporting: increases, the window, the packet layout per module flag, the 12-block limit,
// and samples over counters written through the counters library of the install folder.
#include "usage_report.h"

#include "common/kltcntrs_mod.h"
#include "standin_control.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace guardsvc::usage;
using Control = int (*)(int, const char*, long long, char*, unsigned);

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

Counters Of(std::initializer_list<uint32_t> v) {
    Counters c;
    size_t i = 0;
    for (uint32_t x : v)
        c.value[i++] = x;
    return c;
}

TEST(GsUsage, IncreasesFlooredAndMidnightAddsYesterday) {
    Series s;
    SYSTEMTIME t{2026, 3, 0, 4, 10, 0, 0, 0};
    s.SetLast(Of({10, 20, 30}));
    ASSERT_TRUE(s.Store(Of({15, 18, 30}), nullptr, t));
    EXPECT_EQ(s.Samples()[0].value[0], 5u);
    EXPECT_EQ(s.Samples()[0].value[1], 0u); // went down: 0
    EXPECT_EQ(s.Samples()[0].time.wHour, 10);
    // After midnight today's counters start again; yesterday's final ones are added.
    const Counters yesterday = Of({17, 18, 30});
    ASSERT_TRUE(s.Store(Of({2, 1, 0}), &yesterday, t));
    EXPECT_EQ(s.Samples()[1].value[0], 4u); // 17 + 2 - 15
    EXPECT_EQ(s.Samples()[1].value[1], 1u); // 18 + 1 - 18
    for (int i = 2; i < 24; ++i)
        ASSERT_TRUE(s.Store(Of({}), nullptr, t));
    EXPECT_FALSE(s.Store(Of({}), nullptr, t)); // 24 wait: refused
    s.DropOldest(12);
    EXPECT_EQ(s.Count(), 12u);
}

TEST(GsUsage, WindowIncludesBothBounds) {
    const uint32_t p = 3600000;
    EXPECT_TRUE(InWindow(3420000, p)); // 0.95
    EXPECT_TRUE(InWindow(3780000, p)); // 1.05
    EXPECT_FALSE(InWindow(3419999, p));
    EXPECT_FALSE(InWindow(3780001, p));
    EXPECT_FALSE(InWindow(86400000, p)); // a day asleep
    EXPECT_FALSE(InWindow(-3600000, p)); // the clock set back
}

TEST(GsUsage, PacketEntriesFollowTheModules) {
    std::vector<Counters> samples(14, Of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    samples[0].time = SYSTEMTIME{2026, 3, 0, 4, 10, 0, 0, 0};
    // No module: entry count 0.
    auto none = BuildPacket(Modules{}, samples, 1);
    ASSERT_EQ(none.size(), 120u + 5396);
    EXPECT_EQ(U32(none, 0), 0x1ACA64Au);
    EXPECT_EQ(U32(none, 4), 7842u);
    EXPECT_EQ(U32(none, 8) >> 16, 120u + 5396);
    EXPECT_EQ(U32(none, 36), 2u);
    EXPECT_EQ(U32(none, 40), 3u);
    EXPECT_EQ(U32(none, 44), 1u);
    EXPECT_EQ(U32(none, 116), 1u);
    EXPECT_EQ(U32(none, 120 + 8), 0u);
    EXPECT_NE(U32(none, 120 + 16), 0u); // the FILETIME's high word
    // Every module: six entries in order.
    auto all = BuildPacket(Modules{true, true, true, true, true}, samples, 2);
    const size_t e = 120 + 276;
    EXPECT_EQ(U32(all, 120 + 8), 6u);
    EXPECT_EQ(U32(all, e + 4), 0u);
    EXPECT_EQ(U32(all, e + 12), 1u);
    EXPECT_EQ(U32(all, e + 80 + 4), 2u);
    EXPECT_EQ(U32(all, e + 80 + 12), 2u);
    EXPECT_EQ(U32(all, e + 160 + 4), 13u);
    EXPECT_EQ(U32(all, e + 160 + 12), 3u);
    EXPECT_EQ(U32(all, e + 240 + 4), 15u);
    EXPECT_EQ(U32(all, e + 240 + 12), 4u);
    const size_t second = e + 320;
    EXPECT_EQ(U32(all, second + 0), 1u);
    EXPECT_EQ(U32(all, second + 12), 2u);
    EXPECT_EQ(U32(all, second + 20), 5u);
    EXPECT_EQ(U32(all, second + 28), 8u);
    EXPECT_EQ(U32(all, second + 32), 7u);
    EXPECT_EQ(U32(all, second + 52), 6u);
    EXPECT_EQ(U32(all, second + 56), 5u);
    EXPECT_EQ(U32(all, second + 60), 8u);
    EXPECT_EQ(U32(all, e + 400 + 0), 2u);
    EXPECT_EQ(U32(all, e + 400 + 4), 8u);
    EXPECT_EQ(U32(all, e + 400 + 8), 9u);
    EXPECT_EQ(U32(all, e + 400 + 12), 10u);
    // Only the anti-spam flag: its two entries alone.
    auto spam = BuildPacket(Modules{false, false, false, true, false}, samples, 1);
    EXPECT_EQ(U32(spam, 120 + 8), 2u);
    EXPECT_EQ(U32(spam, e + 4), 15u);
    // Never more than 12 blocks: the size field describes the packet.
    auto many = BuildPacket(Modules{true}, samples, 14);
    EXPECT_EQ(U32(many, 116), 12u);
    EXPECT_EQ(many.size(), 120u + 12 * 5396);
    EXPECT_EQ(U32(many, 8) >> 16, many.size());
}

TEST(GsUsage, ReporterSamplesCountersAndReportsOldestFirst) {
    testsupport::TempRoot root;
    std::string folder = testsupport::install_build();
    // Two samples an hour apart, then a report of both.
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Qimra Software\\Qimra ROI", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    DWORD sample = 7200000, report = 3600000;
    RegSetValueExA(k, "ROI_DatAdqPeriod", 0, REG_DWORD, reinterpret_cast<BYTE*>(&sample), 4);
    RegSetValueExA(k, "ROI_RptPeriod", 0, REG_DWORD, reinterpret_cast<BYTE*>(&report), 4);
    RegCloseKey(k);
    HMODULE im =
        LoadLibraryExA((folder + "IMBRIDGE.DLL").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(im, nullptr);
    auto control = reinterpret_cast<Control>(GetProcAddress(im, "IMBRIDGE_TestControl"));
    control(STANDIN_RESET, "", 0, nullptr, 0);

    ASSERT_EQ(KLTCOUNT_MOD_Inicializar(nullptr, folder.c_str(), 0, nullptr), 0);
    // The counters as the programs that do the work raise them.
    auto incr = [](uint32_t group, uint32_t item, int n) {
        ASSERT_EQ(KLTCOUNT_MOD_Initialize(), 0);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(KLTCOUNT_MOD_IncrCounter(group, item), 0);
        KLTCOUNT_MOD_Finalize();
    };
    incr(0, 0, 1);
    {
        Reporter r(Modules{true, false, false, false, true}, folder);
        ASSERT_EQ(r.Initialize(), S_OK);
        EXPECT_EQ(r.SamplePeriod(), 7200000u);
        EXPECT_EQ(r.ReportPeriod(), 14400000u); // not above the sample period: twice it
        EXPECT_GE(r.Threshold(), 1u);
        EXPECT_LE(r.Threshold(), 2u);
        incr(0, 0, 3);
        incr(27, 18, 1); // a group beyond the first sixteen
        r.OnTimer();
        ASSERT_GE(r.Waiting().Count() +
                      control(STANDIN_RECORD_COUNT, "ImDispatchRequest", 0, nullptr, 0),
                  1u);
        EXPECT_EQ(r.RequestReport(true) == S_OK || r.Waiting().Count() == 0, true);
    }
    ASSERT_EQ(control(STANDIN_RECORD_COUNT, "ImDispatchRequest", 0, nullptr, 0), 1);
    std::vector<char> b(70000);
    int n =
        control(STANDIN_RECORD, "ImDispatchRequest", 0, b.data(), static_cast<unsigned>(b.size()));
    ASSERT_EQ(n, 120 + 5396);
    std::vector<uint8_t> p(b.begin(), b.begin() + n);
    EXPECT_EQ(U32(p, 116), 1u);
    EXPECT_EQ(U32(p, 120 + 8), 2u);
    EXPECT_EQ(U32(p, 120 + 276 + 12), 3u);     // files: the increase since the baseline
    EXPECT_EQ(U32(p, 120 + 276 + 80 + 8), 1u); // CPoint: counter (27, 18)
    FreeLibrary(im);
}

} // namespace
