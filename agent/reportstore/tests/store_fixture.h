// A temporary machine root whose product key names C:\Qimra\ as the install folder (the same
// text in every test, as the report folder is computed once per process).
#pragma once

#include "reportstore/reportstore_api.h"
#include "report_store.h"
#include "sample_records.h"

#include "common/registry_helpers.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace rstest {

inline constexpr uint32_t kUnexpected = 0x8000FFFFu;

inline std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root_.host("C:\\Qimra"));
        testsupport::reg_sz(std::string("HKLM\\") + kProductKeyPath, "Dir", "C:\\Qimra\\");
        testsupport::reg_dword(std::string("HKLM\\") + kProductKeyPath, "ReportLockWaitMs", 500);
    }
    std::string host(const std::string& windows) { return root_.host(windows); }
    bool exists(const std::string& windows) { return std::filesystem::exists(host(windows)); }

    // Appends sample records ('s' statistics, detection kinds) through the exports.
    void Append(uint32_t type, const std::string& kinds, unsigned first = 0) {
        void* f = ReportStore_ReportFile_OpenLast(type, kReportOpenAppend, 1);
        ASSERT_NE(f, nullptr) << GetLastError();
        for (char k : kinds) {
            if (k == 's') {
                VQ_REPORTRECORD_STATISTICS r = SampleStatistics(first++);
                ASSERT_EQ(ReportStore_Report_Write(f, &r.header), 0u);
            } else {
                VQ_REPORTRECORD_DETECTION r = SampleDetection(k, first++);
                ASSERT_EQ(ReportStore_Report_Write(f, &r.header), 0u);
            }
        }
        ReportStore_ReportFile_Close(f);
    }

    testsupport::TempRoot root_;
};

} // namespace rstest
