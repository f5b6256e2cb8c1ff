// The statistics file: additions from several writers at once, reading, resetting.
#include "mailstorescan/statistics.h"

#include "platform/win32.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

// Four writers add to one file at once, and the sums read back show whether any addition was lost.
TEST(MailStatistics, AdditionsReadAndReset) {
    testsupport::TempRoot root;
    uint32_t record[12];
    // The filler makes a zero meaningful: it can only come from the call, which has to write all
    // twelve elements even when there is nothing to read.
    std::memset(record, 0xAB, sizeof record);
    EXPECT_EQ(ObtenerEstadisticas(record), record);
    for (uint32_t v : record)
        EXPECT_EQ(v, 0u) << "no folder: zeros";

    std::filesystem::create_directories(root.host("C:\\Mail"));
    testsupport::reg_sz("HKLM\\Software\\Qimra Software\\Setup", "Path", "C:\\Mail");
    EXPECT_EQ(CEstadisticas::PathFichero(), "C:\\Mail\\estd.dat");
    ObtenerEstadisticas(record);
    EXPECT_EQ(record[1], 0u) << "no file: zeros";

    // Four threads make five additions each, 20 in all, so 1 reads back as 20, 2 as 40 and 5 as
    // 100. The 77 in element 0 is not summed: that element reads back as the version.
    const uint32_t counters[12] = {77, 1, 2, 0, 0, 0, 5, 1, 0, 0, 0, 0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                CEstadisticas().GuardarContadores(counters);
        });
    for (auto& w : writers)
        w.join();
    ObtenerEstadisticas(record);
    EXPECT_EQ(record[0], kStatisticsVersion);
    EXPECT_EQ(record[1], 20u) << "every addition kept";
    EXPECT_EQ(record[2], 40u);
    EXPECT_EQ(record[6], 100u);
    EXPECT_EQ(record[7], 20u);

    testsupport::reg_sz("HKLM\\Software\\Qimra Software\\Qimra Mail Shield", "PATH", "C:\\Mail\\");
    // The file is read again after the reset: the version stays while the counters return to 0.
    EXPECT_NE(ResetearEstadisticas(), 0);
    ObtenerEstadisticas(record);
    EXPECT_EQ(record[0], kStatisticsVersion);
    EXPECT_EQ(record[1], 0u);
    EXPECT_EQ(record[6], 0u);
}

} // namespace
