// ctest-label: process
// Delivery between processes only: ReportWriter.exe processes append records and the test agent
// host AgentHost.exe, another process, collects them through AgentReport.dll, and a later host
// confirms them by their delivery GUID, which deletes the sent file; a killed writer and a writer
// that keeps the current file open.
#include "reportstore/reportstore_api.h"
#include "sample_records.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char kProductKey[] = "HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic";

// Two digits per byte, high half first, so the byte 0x3f becomes 3f. A record can then be compared
// with the text the host prints.
std::string Hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string hex;
    for (size_t k = 0; k < size; ++k) {
        hex += digits[p[k] >> 4];
        hex += digits[p[k] & 15];
    }
    return hex;
}

// One rpt.get line of the host and the records printed after it.
struct Delivery {
    // No test expects 99, so an entry that Get pads in for a missing line fails the comparison of
    // its result.
    int result = 99;
    std::string guid;
    std::vector<std::string> records; // hex
};

// Each Host call is a separate agent process, so what one run leaves for the next is on disk.
// root_ is a member and therefore exists before SetUp installs the build and until after TearDown.
class AgentHostDelivery : public ::testing::Test {
protected:
    void SetUp() override { install_ = testsupport::install_build(); }
    void TearDown() override {
        for (HANDLE* h : {&ready_, &release_})
            if (*h)
                CloseHandle(*h);
    }
    std::string host(const std::string& windows) const { return root_.host(windows); }

    // Runs AgentHost.exe with AgentReport.dll and the calls; answers its output lines.
    std::vector<std::string> Host(const std::vector<std::string>& calls) {
        // The single quotes stop the shell behind popen from taking the bar in init|1 as a pipe
        // and the backslashes of the Windows path as escapes.
        std::string cmd = "'" + testsupport::tests_bin_dir() + "/AgentHost.exe' --path '" +
                          install_ + "AgentReport.dll' 'init|1'";
        for (const std::string& c : calls)
            cmd += " '" + c + "'";
        cmd += " fini";
        std::string text;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p)
            return {};
        char buf[8192];
        // Reads to the end of the output before pclose, so the host is not cut off while it still
        // prints.
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            text.append(buf, n);
        EXPECT_EQ(pclose(p), 0) << text;
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        // Even a run without calls prints three lines. The first is not compared; the second must
        // report init and the last fini.
        EXPECT_GE(lines.size(), 3u) << text;
        // EXPECT_GE does not stop the function, so the indexing needs its own check.
        if (lines.size() >= 3) {
            EXPECT_EQ(lines[1], "init -> 0");
            EXPECT_EQ(lines.back(), "fini -> 0");
        }
        return lines;
    }
    // The deliveries of one host run, one per rpt.get call, in order.
    std::vector<Delivery> Get(const std::vector<uint32_t>& types) {
        std::vector<std::string> calls;
        for (uint32_t t : types)
            calls.push_back("rpt.get|" + std::to_string(t));
        std::vector<Delivery> out;
        for (const std::string& line : Host(calls)) {
            // The prefix is 11 characters long; after it come the result, the GUID and a count,
            // separated by blanks.
            if (line.rfind("rpt.get -> ", 0) == 0) {
                Delivery d;
                std::istringstream in(line.substr(11));
                size_t count = 0;
                in >> d.result >> d.guid >> count;
                out.push_back(d);
            } else if (line.rfind("report ", 0) == 0 && !out.empty()) {
                // A record line belongs to the latest rpt.get line before it.
                out.back().records.push_back(line.substr(7));
            }
        }
        EXPECT_EQ(out.size(), types.size());
        // Callers index the answer directly, as in Get({1})[0], so it has one entry per type even
        // when the check above failed.
        out.resize(types.size());
        return out;
    }
    // The results of one host run confirming each text in turn.
    std::vector<int> Confirm(const std::vector<std::string>& texts) {
        std::vector<std::string> calls;
        for (const std::string& t : texts)
            calls.push_back("rpt.confirm|" + t);
        std::vector<int> out;
        for (const std::string& line : Host(calls))
            if (line.rfind("rpt.confirm -> ", 0) == 0)
                out.push_back(std::atoi(line.c_str() + 15));
        return out;
    }

    // Starts ReportWriter.exe; with `hold` it keeps the file open until release_ is set and
    // returns once its records are written.
    PROCESS_INFORMATION Writer(uint32_t type, const std::string& script, bool hold = false) {
        // install_ ends in a backslash, which is cut off here: directly before the closing quote
        // it would escape that quote in the writer's command line.
        std::string line = "\"" + testsupport::tests_bin_dir() + "/ReportWriter.exe\" \"" +
                           install_.substr(0, install_.size() - 1) + "\" " + std::to_string(type) +
                           " " + script;
        if (hold) {
            // Both events exist before the process starts, so the writer can find them by name.
            // They are manual-reset and start unset.
            ready_ = CreateEventA(nullptr, TRUE, FALSE, "Global\\RW_HOST_READY");
            release_ = CreateEventA(nullptr, TRUE, FALSE, "Global\\RW_HOST_RELEASE");
            line += " hold Global\\RW_HOST_READY Global\\RW_HOST_RELEASE";
        }
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << GetLastError();
        if (hold) {
            // Waiting on the process as well makes a writer that dies early fail the check at once
            // instead of after 60 seconds: the answer is then WAIT_OBJECT_0 + 1.
            HANDLE both[] = {ready_, pi.hProcess};
            EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_OBJECT_0)
                << "writer ready";
        }
        return pi;
    }
    // Closes both process handles, so it may run only once per writer. A writer still running
    // after the wait fails the check and yields STILL_ACTIVE, 259, as its code.
    DWORD Finish(PROCESS_INFORMATION& pi) {
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
        DWORD code = 99;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return code;
    }
    void Write(uint32_t type, const std::string& script) {
        PROCESS_INFORMATION pi = Writer(type, script);
        EXPECT_EQ(Finish(pi), 0u) << script;
    }

    // The ASSERT leaves only this function, before a missing record could be indexed; the calling
    // test goes on.
    static void ExpectStatistics(const Delivery& d, unsigned n) {
        EXPECT_EQ(d.result, 0);
        ASSERT_EQ(d.records.size(), n);
        for (unsigned i = 0; i < n; ++i) {
            VQ_REPORTRECORD_STATISTICS expected = rstest::SampleStatistics(i);
            EXPECT_EQ(d.records[i], Hex(&expected, sizeof expected)) << "record " << i;
        }
    }
    // Takes the text after the first "key=" up to the line end. For Statistics the value starts 11
    // characters after the match; a missing key or file gives an empty string.
    std::string IniValue(const std::string& key) const {
        std::ifstream in(host(install_ + "rptmngmnt.ini"), std::ios::binary);
        const std::string ini(std::istreambuf_iterator<char>(in), {});
        const size_t at = ini.find(key + "=");
        if (at == std::string::npos)
            return std::string();
        const size_t end = ini.find_first_of("\r\n", at);
        return ini.substr(at + key.size() + 1,
                          end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
    }
    bool Exists(const std::string& name) const {
        return std::filesystem::exists(host(install_ + "Rpt\\" + name));
    }

    testsupport::TempRoot root_;
    std::string install_;
    HANDLE ready_ = nullptr, release_ = nullptr;
};

TEST_F(AgentHostDelivery, WrittenRecordsReachTheHostAndAConfirmationDeletesTheSentFile) {
    Write(1, "sss");
    // One detection per letter, in the order of rstest::kDetectionKinds, which the loop below
    // relies on.
    Write(2, "mupcn");
    std::vector<Delivery> d = Get({1, 2});
    ExpectStatistics(d[0], 3);
    ASSERT_EQ(d[1].result, 0);
    ASSERT_EQ(d[1].records.size(), 5u);
    for (unsigned i = 0; i < 5; ++i) {
        VQ_REPORTRECORD_DETECTION expected = rstest::SampleDetection(rstest::kDetectionKinds[i], i);
        EXPECT_EQ(d[1].records[i], Hex(&expected, sizeof expected)) << "detection " << i;
    }
    ASSERT_EQ(d[0].guid.size(), 36u);
    // The GUID handed out is also the one recorded on disk, which lets another process confirm it.
    EXPECT_EQ(d[0].guid, IniValue("Statistics"));
    EXPECT_NE(d[0].guid, d[1].guid);
    EXPECT_TRUE(Exists("Sent\\Statistics.rpt"));
    EXPECT_TRUE(Exists("Sent\\Detection.rpt"));
    EXPECT_FALSE(Exists("Statistics.rpt"));
    EXPECT_FALSE(Exists("Detection.rpt"));

    // A later agent process confirms: braces and upper case are the same GUID.
    std::string braced = "{" + d[0].guid + "}";
    for (char& ch : braced)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The first text deletes the file, the second finds it gone, and the third is not 36
    // characters long and so is no GUID.
    EXPECT_EQ(Confirm({braced, braced, "no guid"}), (std::vector<int>{0, -1, -1}));
    EXPECT_FALSE(Exists("Sent\\Statistics.rpt"));
    EXPECT_TRUE(Exists("Sent\\Detection.rpt"));
    EXPECT_EQ(Confirm({d[1].guid}), std::vector<int>{0});
    EXPECT_FALSE(Exists("Sent\\Detection.rpt"));
    for (const Delivery& again : Get({1, 2}))
        EXPECT_EQ(again.result, 8) << "nothing is left to deliver";
}

TEST_F(AgentHostDelivery, AKilledWriterDoesNotBlockTheHost) {
    PROCESS_INFORMATION pi = Writer(1, "ss", true);
    TerminateProcess(pi.hProcess, 9);
    // The exit code is ignored because the kill sets it to 9. The wait matters: TerminateProcess
    // returns before the process is gone.
    Finish(pi);
    Delivery d = Get({1})[0];
    ExpectStatistics(d, 2);
    EXPECT_EQ(Confirm({d.guid}), std::vector<int>{0});
    EXPECT_FALSE(Exists("Sent\\Statistics.rpt"));
}

TEST_F(AgentHostDelivery, AStalledWriterMakesTheHostFailAfterTheBoundAndLosesNothing) {
    // Shortens the wait for the writer to one second and must be set before the host starts.
    testsupport::reg_dword(kProductKey, "ReportLockWaitMs", 1000);
    PROCESS_INFORMATION pi = Writer(1, "sss", true);
    Delivery d = Get({1})[0];
    // The result is -1 and not 8: a busy file must not look like an absent one.
    EXPECT_EQ(d.result, -1) << "the writer keeps the file";
    EXPECT_TRUE(d.records.empty());
    SetEvent(release_);
    // The writer has to be gone before the next Get, or that one could time out too.
    EXPECT_EQ(Finish(pi), 0u);
    d = Get({1})[0];
    ExpectStatistics(d, 3);
    EXPECT_EQ(Confirm({d.guid}), std::vector<int>{0});
    EXPECT_FALSE(Exists("Sent\\Statistics.rpt"));
}

} // namespace
