// ctest-label: process
// A visible scan asked by a user in session 1 over the installed build: local items go to the
// LocalSystem task (started by the manager's test server), the remote drive's to the user's
// task; the user task joins the map, both count into the same counters, and each reports the
// end with the sum. The test process, a third one, pauses, resumes and cancels the scan through
// the map.
#include "advapi/accounts.h"
#include "common/comunicacion.h"
#include "ds_fixture.h"
#include "journal.h"
#include "scan_map_layout.h"
#include "scan_records.h"
#include "scan_state.h"
#include "static_file_map.h"
#include "test_patterns.h"
#include "trust_store.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>
#include "support/tree_path.h"

using namespace demandscan;

namespace {

namespace fs = std::filesystem;

const char kShell[] = "C:\\Windows\\explorer.exe";
const char kRequester[] = "C:\\Req\\req.exe";
constexpr int kLocalFiles = 3000, kRemoteFiles = 1500;
// The process id of task k lies in sector 400 + k.
constexpr uint32_t kSidBaseProcessId = 400;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DsVisibleScan : public ::testing::Test {
protected:
    void SetUp() override {
        // The session's user, a plain user: the user's task joins the engine access layer's
        // named objects that the LocalSystem task made.
        user_ = winlayer::add_account("Ana", false);
        ASSERT_FALSE(user_.empty());
        install_ = testsupport::install_build();
        fs::copy_file(QUARMANAGER_TESTLIB, root_.host(install_ + "QuarManager.dll"),
                      fs::copy_options::overwrite_existing);
        const std::string suppressions = root_.path() + "/lsan.supp";
        std::ofstream(suppressions) << "leak:scancore::AnalysisSystem::Mgc\nleak:MgcBinding\n";
        setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
        std::ofstream(root_.host(install_ + "klt.sig"), std::ios::binary)
            << testpatterns::test_sigfile();
        // Programs and libraries are started and bound only when the trust store lists them.
        std::string store = "# trusted files\r\n";
        for (auto& e : fs::directory_iterator(root_.host(install_)))
            if (e.is_regular_file())
                store += commontest::sha256_hex(ReadAll(e.path())) + " " +
                         e.path().filename().string() + "\r\n";
        commontest::write_file(root_, install_ + "KltVTS.Dat", store);
        // R: is a network drive of the machine.
        fs::create_directories(root_.path() + "/drives/r");
        std::ofstream(root_.path() + "/drives/r.drive") << "type=remote\n";
        Tree("C:\\Local", kLocalFiles);
        Tree("R:\\Remote", kRemoteFiles);

        // The manager's test server, which starts the LocalSystem task.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_TRUE(dstest::RegisterManagerTypeLibrary(root_));
        fs::create_directories(root_.host("C:\\Records"));
        Start(testsupport::tests_bin_dir() + "/ds_comserver", "S-1-5-18", 0, "");
        for (int i = 0; i < 3000 && ReadAll(root_.host("C:\\Records\\com.log")).empty(); ++i)
            Sleep(20);
        ASSERT_NE(ReadAll(root_.host("C:\\Records\\com.log")).find("ready"), std::string::npos);

        // The user's shell in session 1, and the requester.
        for (auto [from, to] : {std::pair{std::string("ds_child"), std::string(kShell)},
                                std::pair{std::string("ds_requester"), std::string(kRequester)}}) {
            fs::create_directories(fs::path(root_.host(to)).parent_path());
            fs::copy_file(testsupport::tests_bin_dir() + "/" + from, root_.host(to));
        }
        testsupport::reg_sz("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                            "Shell", "Explorer.exe");
        Start(kShell, user_.c_str(), 1, "sleep 600000");
        for (int i = 0; i < 3000 && !dstest::ShellListed(); ++i)
            Sleep(20);
        ASSERT_TRUE(dstest::ShellListed());
    }
    void TearDown() override {
        map_.CloseMap();
        for (HANDLE p : started_) {
            TerminateProcess(p, 0);
            WaitForSingleObject(p, 10000);
            CloseHandle(p);
        }
        CoUninitialize();
        unsetenv("LSAN_OPTIONS");
    }
    void Tree(const std::string& folder, int files) {
        fs::create_directories(root_.host(folder));
        for (int i = 0; i < files; ++i)
            std::ofstream(root_.host(folder + "\\f" + std::to_string(i) + ".txt")) << "clean " << i;
    }
    HANDLE Start(const std::string& image, const char* user, DWORD session,
                 const std::string& args) {
        HANDLE p = dstest::StartAs(image, user, session, args);
        if (p)
            started_.push_back(p);
        return p;
    }
    // The user asks for a visible scan of both trees; the map is held open from the moment
    // the LocalSystem task made it, and the scan paused at once.
    void RequestAndPause(const std::string& id) {
        const std::string folder = install_.substr(0, install_.size() - 1);
        HANDLE requester = Start(kRequester, user_.c_str(), 1,
                                 "\"" + folder + "\" " + id + " 0 - 0 3:C:\\Local 3:R:\\Remote");
        const std::string name = ScanMapName(id.c_str());
        bool paused = false;
        for (int i = 0; i < 120000 && !paused; ++i) {
            if (map_.OpenMap(name.c_str(), true, FILE_MAP_ALL_ACCESS)) {
                // The creator writes the first state before its own sectors (400 + k last):
                // pause only once they are there.
                uint32_t pid = 0;
                paused = map_.ReadU32(kSidBaseProcessId + 1, &pid) && pid != 0 &&
                         map_.WriteU32(kSidState, kScanPaused);
                if (!paused)
                    map_.CloseMap();
            }
            if (!paused)
                Sleep(1);
        }
        ASSERT_TRUE(paused);
        ASSERT_EQ(WaitForSingleObject(requester, 60000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(requester, &code);
        EXPECT_EQ(code, 11u);
        WaitStill(id);
        uint32_t finished = 99;
        EXPECT_TRUE(map_.ReadU32(kSidFinishedInstances, &finished));
        EXPECT_EQ(finished, 0u);
        EXPECT_EQ(Summaries().size(), 0u);
    }
    // Both tasks are in the map and paused: the counters no longer move.
    void WaitStill(const std::string& id) {
        DEMANDSCAN_CONTADORES before{}, after{};
        uint32_t progress = 0, instances = 0;
        bool still = false;
        for (int i = 0; i < 60 && !still; ++i) {
            ASSERT_EQ(MonitorizarODS(id.c_str(), &progress, &before), 0);
            Sleep(1500);
            ASSERT_EQ(MonitorizarODS(id.c_str(), &progress, &after), 0);
            still = SameCounters(before, after) &&
                    map_.ReadU32(kSidNumberOfInstances, &instances) && instances == 2;
        }
        ASSERT_TRUE(still);
        Sleep(2000);
        ASSERT_EQ(MonitorizarODS(id.c_str(), &progress, &after), 0);
        EXPECT_TRUE(SameCounters(before, after));
    }
    std::vector<scanjournal::Summary> Summaries() {
        uint64_t end = 0;
        std::vector<scanjournal::Summary> out;
        for (auto& p : scanjournal::ReadJournal(install_ + "IMBRIDGE.journal", 0, &end))
            if (scanjournal::IsSummary(p))
                out.push_back(scanjournal::SummaryOf(p));
        return out;
    }
    // Waits for `reports` summaries (one per task alive at the end) and for the tasks to have
    // let the map go.
    std::vector<scanjournal::Summary> End(const std::string& id, size_t reports = 2) {
        std::vector<scanjournal::Summary> summaries;
        for (int i = 0; i < 3600 && summaries.size() < reports; ++i) {
            Sleep(50);
            summaries = Summaries();
        }
        uint32_t finished = 0;
        EXPECT_TRUE(map_.ReadU32(kSidFinishedInstances, &finished));
        EXPECT_EQ(finished, 2u);
        map_.CloseMap();
        const std::string global = "Global\\" + ScanMapName(id.c_str());
        bool gone = false;
        for (int i = 0; i < 1200 && !gone; ++i) {
            HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, global.c_str());
            gone = m == nullptr;
            if (m) {
                CloseHandle(m);
                Sleep(50);
            }
        }
        EXPECT_TRUE(gone);
        // Each task deletes its items file as it ends (a killed one cannot).
        for (int i = 0; i < 1200 && ItemsFiles() > 2 - reports; ++i)
            Sleep(50);
        return summaries;
    }
    size_t ItemsFiles() {
        fs::path temp = root_.host(install_ + "Temp");
        return fs::exists(temp)
                   ? size_t(std::distance(fs::directory_iterator(temp), fs::directory_iterator()))
                   : 0;
    }

    testsupport::TempRoot root_;
    std::string user_, install_;
    CStaticFileMap map_;
    std::vector<HANDLE> started_;
};

} // namespace

TEST_F(DsVisibleScan, TwoTasksCountTogetherPauseAndResume) {
    RequestAndPause("Visible1");
    ASSERT_TRUE(CambiarEstadoAnalisisEnFicheroMapeado("Visible1", kScanRunning));
    auto summaries = End("Visible1");
    ASSERT_EQ(summaries.size(), 2u);
    for (auto& s : summaries) {
        EXPECT_EQ(s.scanned, uint32_t(kLocalFiles + kRemoteFiles));
        EXPECT_EQ(s.infected, 0u);
    }
    EXPECT_EQ(ItemsFiles(), 0u);
}

TEST_F(DsVisibleScan, CancelFromAThirdProcessEndsBothTasks) {
    RequestAndPause("Visible2");
    ASSERT_TRUE(CambiarEstadoAnalisisEnFicheroMapeado("Visible2", kScanCancelled));
    auto summaries = End("Visible2");
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].scanned, summaries[1].scanned);
    EXPECT_LT(summaries[0].scanned, uint32_t(kLocalFiles + kRemoteFiles));
    EXPECT_EQ(ItemsFiles(), 0u);
}

// A task killed in the middle of the scan (both have joined and hold their items; the scan is
// paused so that the kill lands before either has finished, whatever the machine's load): its
// partner scans on when the scan resumes, stops waiting for it once its process is gone,
// counts it as finished, reports the end alone and lets the map go. Row 0 kills the
// LocalSystem task of session 0 (local items), row 1 the user's task of session 1 (remote).
class DsVisibleScanKill : public DsVisibleScan, public ::testing::WithParamInterface<DWORD> {};

TEST_P(DsVisibleScanKill, PartnerOfAKilledTaskEndsTheScanCleanly) {
    const DWORD victimSession = GetParam();
    const uint32_t survivorFiles = victimSession == 0 ? kRemoteFiles : kLocalFiles;
    const std::string id = "Killed" + std::to_string(victimSession);
    RequestAndPause(id);
    // Task k's process id lies in sector 400 + k; the session tells the two apart.
    DWORD victim = 0, survivor = 0;
    for (uint32_t k = 0; k < 2; ++k) {
        uint32_t pid = 0;
        DWORD session = 99;
        ASSERT_TRUE(map_.ReadU32(kSidBaseProcessId + k, &pid) && pid != 0);
        ASSERT_TRUE(ProcessIdToSessionId(pid, &session));
        (session == victimSession ? victim : survivor) = pid;
    }
    ASSERT_NE(victim, 0u);
    ASSERT_NE(survivor, 0u);
    HANDLE killed = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, victim);
    HANDLE partner = OpenProcess(SYNCHRONIZE, FALSE, survivor);
    ASSERT_NE(killed, nullptr);
    ASSERT_NE(partner, nullptr);
    started_.push_back(partner); // ended by the tear-down should the test fail

    ASSERT_EQ(WaitForSingleObject(killed, 0), DWORD(WAIT_TIMEOUT));
    ASSERT_TRUE(TerminateProcess(killed, 9));
    ASSERT_EQ(WaitForSingleObject(killed, 30000), WAIT_OBJECT_0);
    CloseHandle(killed);

    ASSERT_TRUE(CambiarEstadoAnalisisEnFicheroMapeado(id.c_str(), kScanRunning));
    auto summaries = End(id, 1);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_GE(summaries[0].scanned, survivorFiles);
    EXPECT_EQ(summaries[0].infected, 0u);
    // The partner has ended on its own: nothing of the scan waits any more.
    EXPECT_EQ(WaitForSingleObject(partner, 120000), WAIT_OBJECT_0);
    Sleep(500);
    EXPECT_EQ(Summaries().size(), 1u);
    // The survivor removed its own items file; the killed task's stays behind.
    EXPECT_EQ(ItemsFiles(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, DsVisibleScanKill, ::testing::Values(DWORD(0), DWORD(1)));
