// ctest-label: process
// Records written by ReportWriter.exe processes reach the agent (this process) through
// AgentReport.dll: collections, delivery GUIDs and their confirmation, a writer killed while it
// holds the current file, a writer that keeps it open, and records appended while a delivery
// waits for its confirmation.
#include "reportstore/reportstore_api.h"
#include "sample_records.h"

#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The tests with a stalled writer store ReportLockWaitMs under this key.
constexpr const char kProductKey[] = "HKLM\\SOFTWARE\\Qimra Software\\Qimra Shield Basic";

using GetLastReportsFn = int (*)(uint32_t, char*, VQReportRecordCollection**);
using FreeReportsFn = int (*)(VQReportRecordCollection*);
using ConfirmFn = int (*)(const char*);
using InitializeFn = int (*)(int);
using FinalizeFn = int (*)();
using RevisionsFn = int (*)(int*, int*);

// A file that cannot be opened reads as an empty string, so IniValue then finds no key. Binary
// mode keeps the line ends as they are.
std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Loads the plug-in into the test process and calls its exports directly, while the records come
// from separate writer processes. Each test does its own init_ and fin_, because some check the
// state before or after them.
class AgentReportProcess : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        plugin_ = LoadLibraryA((install_ + "AgentReport.dll").c_str());
        // A fatal failure here skips the test body but not TearDown, which is why that one checks
        // the handle.
        ASSERT_NE(plugin_, nullptr) << GetLastError();
        init_ = Bind<InitializeFn>("VQ_Initialize");
        fin_ = Bind<FinalizeFn>("VQ_Finalize");
        get_ = Bind<GetLastReportsFn>("VQREPORT_GetLastReports");
        free_ = Bind<FreeReportsFn>("VQREPORT_FreeReports");
        confirm_ = Bind<ConfirmFn>("VQREPORT_ConfirmReportsDelivery");
        revisions_ = Bind<RevisionsFn>("VQ_GetPluginRevisions");
    }
    void TearDown() override {
        if (plugin_)
            FreeLibrary(plugin_);
    }
    // A missing export is reported by name and gives null; the remaining exports are still looked
    // up.
    template <class F> F Bind(const char* name) {
        auto f = reinterpret_cast<F>(GetProcAddress(plugin_, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    std::string host(const std::string& windows) { return root_.host(windows); }

    // Starts ReportWriter.exe; with `hold` it keeps the file open until Release() and *ready
    // is set once its records are written.
    PROCESS_INFORMATION Writer(uint32_t type, const std::string& script, bool hold = false) {
        // The trailing backslash of install_ is removed because it would escape the closing quote
        // that follows it.
        std::string line = "\"" + testsupport::tests_bin_dir() + "/ReportWriter.exe\" \"" +
                           install_.substr(0, install_.size() - 1) + "\" " + std::to_string(type) +
                           " " + script;
        if (hold) {
            // CreateEventA opens an existing event of the same name instead of making a new one.
            // These names therefore have to differ from those in agent_host_delivery_test.cpp, in
            // case both run at once.
            ready_ = CreateEventA(nullptr, TRUE, FALSE, "Global\\RW_TEST_READY");
            release_ = CreateEventA(nullptr, TRUE, FALSE, "Global\\RW_TEST_RELEASE");
            line += " hold Global\\RW_TEST_READY Global\\RW_TEST_RELEASE";
        }
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << GetLastError();
        if (hold) {
            // Whichever comes first ends the wait: the ready event gives WAIT_OBJECT_0, and a
            // writer that exits early gives the next value and fails at once.
            HANDLE both[] = {ready_, pi.hProcess};
            EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_OBJECT_0)
                << "writer ready";
        }
        return pi;
    }
    // Waits up to 60 seconds, then closes both handles, so each writer is finished exactly once.
    // 99 remains if the exit code cannot be read.
    DWORD Finish(PROCESS_INFORMATION& pi) {
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
        DWORD code = 99;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return code;
    }
    // Returns after the writer has exited, so its records are on disk and the file is no longer in
    // use.
    void Write(uint32_t type, const std::string& script) {
        PROCESS_INFORMATION pi = Writer(type, script);
        EXPECT_EQ(Finish(pi), 0u) << script;
    }
    // TearDown does not close the events, so a test that holds a writer calls this itself, once
    // the writer has ended. The handles become null, so a second call closes nothing.
    void CloseEvents() {
        for (HANDLE* h : {&ready_, &release_})
            if (*h) {
                CloseHandle(*h);
                *h = nullptr;
            }
    }

    // Statistics records first..first+n-1 in the collection, in order.
    void ExpectStatistics(const VQReportRecordCollection* c, unsigned first, unsigned n) {
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->report_type, 1u);
        ASSERT_EQ(c->count, n);
        for (unsigned i = 0; i < n; ++i) {
            VQ_REPORTRECORD_STATISTICS expected = rstest::SampleStatistics(first + i);
            // The records lie back to back, 304 bytes each, so record 2 starts at byte 608. All
            // bytes are compared, padding included.
            EXPECT_EQ(
                0, std::memcmp(static_cast<const uint8_t*>(c->records) + i * 304, &expected, 304))
                << "record " << i;
        }
    }
    // Returns what follows the first "key=" up to the line end, or to the end of the file when no
    // line end follows. A key that is not found gives an empty string.
    std::string IniValue(const std::string& key) {
        const std::string ini = ReadHost(host(install_ + "rptmngmnt.ini"));
        const size_t at = ini.find(key + "=");
        if (at == std::string::npos)
            return std::string();
        const size_t end = ini.find_first_of("\r\n", at);
        return ini.substr(at + key.size() + 1,
                          end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
    }

    testsupport::TempRoot root_;
    std::string install_;
    HMODULE plugin_ = nullptr;
    HANDLE ready_ = nullptr, release_ = nullptr;
    InitializeFn init_ = nullptr;
    FinalizeFn fin_ = nullptr;
    GetLastReportsFn get_ = nullptr;
    FreeReportsFn free_ = nullptr;
    ConfirmFn confirm_ = nullptr;
    RevisionsFn revisions_ = nullptr;
};

TEST_F(AgentReportProcess, RecordsOfOtherProcessesAreDeliveredAndConfirmed) {
    int a = 0, b = 0;
    EXPECT_EQ(revisions_(&a, &b), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    // Both pointers are required; a null one is answered with 3.
    EXPECT_EQ(revisions_(&a, nullptr), 3);
    char text[37] = "unchanged";
    VQReportRecordCollection* c = nullptr;
    // Without a manager the export returns before it makes a GUID, so the buffer keeps its text.
    EXPECT_EQ(get_(1, text, &c), 5) << "not initialised";
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(fin_(), 0) << "an unmatched finalisation answers 0";
    // The refused revision must not count as an initialisation: the single fin_ at the end has to
    // be enough to bring back 5.
    EXPECT_EQ(init_(0), 3);
    ASSERT_EQ(init_(1), 0);

    // The GUID text is written whatever the result once a manager exists, so 36 characters arrive
    // even with 8. The collection pointer is set only on success.
    EXPECT_EQ(get_(2, text, &c), 8) << "no detection file yet";
    EXPECT_EQ(std::strlen(text), 36u);
    EXPECT_EQ(c, nullptr);

    Write(1, "sss");
    Write(2, "mupcn");
    ASSERT_EQ(get_(1, text, &c), 0);
    ExpectStatistics(c, 0, 3);
    // Collections are freed before fin_, because without a manager the export answers 5 and frees
    // nothing.
    EXPECT_EQ(free_(c), 0);
    EXPECT_EQ(std::string(text), IniValue("Statistics"));
    EXPECT_TRUE(std::filesystem::exists(host(install_ + "Rpt\\Sent\\Statistics.rpt")));
    EXPECT_FALSE(std::filesystem::exists(host(install_ + "Rpt\\Statistics.rpt")));

    // A second buffer, since the statistics GUID in text is still needed for its confirmation.
    char detection[37] = {};
    ASSERT_EQ(get_(2, detection, &c), 0);
    ASSERT_EQ(c->count, 5u);
    for (unsigned i = 0; i < 5; ++i) {
        VQ_REPORTRECORD_DETECTION expected = rstest::SampleDetection(rstest::kDetectionKinds[i], i);
        // Detection records are 4848 bytes each, so the last of the five starts at byte 19392.
        EXPECT_EQ(0, std::memcmp(static_cast<uint8_t*>(c->records) + i * 4848, &expected, 4848))
            << i;
    }
    free_(c);

    std::string braced = "{" + std::string(text) + "}";
    for (char& ch : braced)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The braces are stripped and the hexadecimal digits are read in either case, so this names
    // the same delivery as text.
    EXPECT_EQ(confirm_(braced.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(host(install_ + "Rpt\\Sent\\Statistics.rpt")));
    EXPECT_TRUE(std::filesystem::exists(host(install_ + "Rpt\\Sent\\Detection.rpt")));
    // The first confirmation deleted the sent file, so there is nothing left to delete.
    EXPECT_EQ(confirm_(braced.c_str()), -1) << "a second confirmation";
    EXPECT_EQ(confirm_("no guid"), -1);
    EXPECT_EQ(confirm_(detection), 0);
    EXPECT_EQ(fin_(), 0);
    EXPECT_EQ(get_(1, text, &c), 5) << "finalised";
}

TEST_F(AgentReportProcess, KilledWriterDoesNotBlockTheAgent) {
    ASSERT_EQ(init_(1), 0);
    // The writer signals only after both records are written, so the kill cannot cut one short.
    PROCESS_INFORMATION pi = Writer(1, "ss", true);
    TerminateProcess(pi.hProcess, 9);
    // Waits until the process has really ended; its exit code is the 9 set by the kill and is not
    // checked.
    Finish(pi);
    CloseEvents();
    char text[37];
    VQReportRecordCollection* c = nullptr;
    ASSERT_EQ(get_(1, text, &c), 0) << "the dead writer's mutex is abandoned, not held";
    ExpectStatistics(c, 0, 2);
    free_(c);
    EXPECT_EQ(fin_(), 0);
}

TEST_F(AgentReportProcess, StalledWriterMakesTheAgentFailAfterTheBound) {
    // Set before init_, so the one-second bound is in place whenever the library reads it.
    testsupport::reg_dword(kProductKey, "ReportLockWaitMs", 1000);
    ASSERT_EQ(init_(1), 0);
    PROCESS_INFORMATION pi = Writer(1, "sss", true);
    char text[37];
    VQReportRecordCollection* c = nullptr;
    // The time-out reaches the manager as ERROR_TIMEOUT and becomes -1, where another failure to
    // open would give 8.
    EXPECT_EQ(get_(1, text, &c), -1) << "the writer keeps the file";
    EXPECT_EQ(c, nullptr);
    SetEvent(release_);
    // The second attempt must come after the writer's exit, or it could run into the same bound.
    EXPECT_EQ(Finish(pi), 0u);
    CloseEvents();
    ASSERT_EQ(get_(1, text, &c), 0) << "nothing was lost";
    ExpectStatistics(c, 0, 3);
    free_(c);
    EXPECT_EQ(fin_(), 0);
}

// The last finalisation while a report call of another thread waits for a writer: the call
// keeps its manager and ends normally; the plug-in is uninitialised afterwards.
TEST_F(AgentReportProcess, FinalisationDuringAReportCallDoesNotPullTheManagerAway) {
    // Long enough for fin_, about 300 ms after the thread starts, to fall inside the 1500 ms wait.
    testsupport::reg_dword(kProductKey, "ReportLockWaitMs", 1500);
    ASSERT_EQ(init_(1), 0);
    PROCESS_INFORMATION pi = Writer(1, "s", true);
    int result = 0;
    std::thread call([&] {
        // The thread has its own buffer and pointer; only result is shared, and it is read after
        // the join.
        char text[37];
        VQReportRecordCollection* c = nullptr;
        result = get_(1, text, &c);
    });
    Sleep(300);
    EXPECT_EQ(fin_(), 0) << "does not wait for the call";
    call.join();
    // The value also shows that the call had its manager before fin_ ran: a late start would have
    // given 5, and the initial 0 would mean success.
    EXPECT_EQ(result, -1) << "the writer still holds the file";
    char text[37];
    VQReportRecordCollection* c = nullptr;
    EXPECT_EQ(get_(1, text, &c), 5);
    // Released only after the join; earlier, the waiting call could have got the file and returned
    // 0.
    SetEvent(release_);
    EXPECT_EQ(Finish(pi), 0u);
    CloseEvents();
}

TEST_F(AgentReportProcess, RecordsAppendedWhileADeliveryWaitsComeOnceAfterTheOlder) {
    ASSERT_EQ(init_(1), 0);
    Write(1, "ss");
    char first[37], second[37];
    VQReportRecordCollection* c = nullptr;
    ASSERT_EQ(get_(1, first, &c), 0);
    ExpectStatistics(c, 0, 2);
    free_(c);
    // The prefix 2: makes the samples continue at number 2, so both writers together give 0 to 4.
    Write(1, "2:sss"); // the agent never confirmed the first delivery
    ASSERT_EQ(get_(1, second, &c), 0);
    // The two unconfirmed records come again, ahead of the three new ones, under a new GUID.
    ExpectStatistics(c, 0, 5);
    free_(c);
    // The sent file now belongs to the second GUID, so the first one no longer matches and must
    // not delete it.
    EXPECT_EQ(confirm_(first), -1) << "the superseded delivery";
    EXPECT_EQ(confirm_(second), 0);
    EXPECT_EQ(get_(1, second, &c), 8) << "everything was delivered once";
    EXPECT_EQ(fin_(), 0);
}

} // namespace
