// ctest-label: process
// The requester road across processes: a requester running as LocalSystem or as a user in
// session 1 (with the session's shell running) asks for a scan, and the recording task program
// reports which tasks started, as whom, in which session and folder, with which command line
// and items file. Also the single-scan rule of servers, untrusted task programs and the cancel
// of a two-task scan whose user task cannot start.
#include "common/demandscan_api.h"
#include "ds_fixture.h"
#include "scan_map_layout.h"
#include "static_file_map.h"
#include "trust_store.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

using namespace demandscan;

namespace {

// As text this sorts after "S-1-5-18", and the expected orders in the tests rely on it.
const char kUser[] = "S-1-5-21-7-7-7-1001";
const char kRequester[] = "C:\\Req\\req.exe";
// A copy of ds_child runs under this name and plays the session's shell by sleeping.
const char kShell[] = "C:\\Windows\\explorer.exe";
const char kRecords[] = "C:\\Records";
// The folder has no trailing backslash because one before the closing quote would escape that
// quote when the requester's arguments are split.
const std::string kInstallArg = "\"C:\\Program Files\\Qimra\"";

using Record = std::map<std::string, std::string>;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds an installation below a temporary root, with the recording program in place of the task
// program. A test then starts a shell if it needs one, runs a requester and reads back what the
// started tasks recorded.
class DsLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any process is started, so that the requesters inherit it.
        setenv("DEMANDSCAN_TEST_TIMES", "open=100", 1);
        namespace fs = std::filesystem;
        std::string bin = testsupport::build_bin_dir(), tests = testsupport::tests_bin_dir();
        std::string install = root.host(dstest::kInstall);
        fs::copy_file(bin + "/DemandScan.dll", install + "/DemandScan.dll");
        fs::copy_file(bin + "/KltVT.Dll", install + "/KltVT.Dll");
        fs::copy_file(tests + "/ds_scantasks", install + "/ScanTasks.exe");
        // Pairs each helper with the name it is to run under; the folders are created first
        // because copy_file does not make them.
        for (auto [from, to] : {std::pair{tests + "/ds_requester", std::string(kRequester)},
                                std::pair{tests + "/ds_child", std::string(kShell)}}) {
            fs::create_directories(fs::path(root.host(to)).parent_path());
            fs::copy_file(from, root.host(to));
        }
        fs::create_directories(root.host(kRecords));
        Trust(true);
        testsupport::reg_sz("HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                            "Shell", "Explorer.exe");
    }
    // Waits for each process to be gone before the root is removed, since the root member is
    // destroyed only after TearDown.
    void TearDown() override {
        for (HANDLE p : started) {
            TerminateProcess(p, 0);
            WaitForSingleObject(p, 10000);
            CloseHandle(p);
        }
        unsetenv("DEMANDSCAN_TEST_TIMES");
    }

    // Writes the store from the task program's content. With false the same content is listed as
    // "Other.exe", so the store stays well formed but has no entry for ScanTasks.exe.
    void Trust(bool trusted) {
        std::string program = ReadAll(testsupport::tests_bin_dir() + "/ds_scantasks");
        commontest::write_store(root.root, dstest::kInstall,
                                {{trusted ? "ScanTasks.exe" : "Other.exe", program}});
    }
    void Server() {
        testsupport::reg_sz("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                            "ProductType", "ServerNT");
    }
    // The handle stays owned by started and is closed in TearDown, so callers may wait on it or
    // end the process but must not close it.
    HANDLE Start(const char* image, const char* user, DWORD session, const std::string& args) {
        HANDLE p = dstest::StartAs(image, user, session, args);
        if (p)
            started.push_back(p);
        return p;
    }
    // Returns once the shell appears in the process list, polling up to 500 times at 20 ms, about
    // 10 s. FAIL needs a void function and leaves only this helper.
    void StartShell() {
        Start(kShell, kUser, 1, "sleep 120000");
        for (int i = 0; i < 500; ++i) {
            if (dstest::ShellListed())
                return;
            Sleep(20);
        }
        FAIL() << "no shell";
    }
    // Runs a requester to its end; its exit code is 10 + the launch's result.
    DWORD Request(const char* user, DWORD session, const std::string& args, bool wait = true) {
        HANDLE p = Start(kRequester, user, session, kInstallArg + " " + args);
        if (!wait)
            return 0;
        EXPECT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
        // 99 remains if the exit code cannot be read; the requester itself ends with 2 to 7, 10 or
        // 11.
        DWORD code = 99;
        GetExitCodeProcess(p, &code);
        return code;
    }
    // Waits up to about 10 s for the expected number of records, then looks again after a pause to
    // catch a task too many. With 0 expected the loop ends on its first pass, so the pause is what
    // gives an unwanted task time to show.
    std::vector<Record> Records(size_t expected) {
        std::vector<Record> out;
        for (int i = 0; i < 500; ++i) {
            out.clear();
            for (const auto& entry : std::filesystem::directory_iterator(root.host(kRecords))) {
                // A task writes "<pid>.txt.part" and renames it when done, so a file ending in
                // .txt is complete.
                if (entry.path().extension() != ".txt")
                    continue;
                std::ifstream in(entry.path());
                Record record;
                std::string line;
                while (std::getline(in, line))
                    if (auto eq = line.find('='); eq != std::string::npos) {
                        // Splits at the first "=", so a value may contain further ones.
                        std::string key = line.substr(0, eq);
                        // Repeated keys are joined with ";", as the "item" lines need: two of them
                        // give "3:C:\a;1:". The right side of += is evaluated first in C++17, so
                        // count is still 0 for a key's first line and no separator is put in
                        // front.
                        record[key] += (record.count(key) ? ";" : "") + line.substr(eq + 1);
                    }
                out.push_back(record);
            }
            if (out.size() >= expected)
                break;
            Sleep(20);
        }
        Sleep(300); // nothing more comes
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root.host(kRecords)))
            files += entry.path().extension() == ".txt";
        EXPECT_EQ(files, out.size());
        // Sorting by SID puts the LocalSystem task before the user's, whichever wrote first.
        std::sort(out.begin(), out.end(),
                  [](const Record& a, const Record& b) { return a.at("sid") < b.at("sid"); });
        return out;
    }
    // Counts the items files not cleaned up; a "Temp" folder that was never created counts as 0.
    size_t ItemsFilesLeft() {
        size_t n = 0;
        std::string folder = root.host(dstest::kInstall + "Temp");
        if (std::filesystem::exists(folder))
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                n += entry.is_regular_file();
        return n;
    }

    dstest::Root root;
    std::vector<HANDLE> started;
};

} // namespace

TEST_F(DsLaunch, RequesterRoads) {
    // Local items are expected in the LocalSystem task and network paths in the user's. A visible
    // scan from LocalSystem has a user task with a window even when no item is left for it: the
    // first row expects 2 items and 0 items.
    struct Case {
        const char* what;
        bool systemRequester;
        bool hidden;
        const char* items;
        const char* config;
        // Expected tasks, sorted by user SID ("S-1-5-18" before the user's).
        std::vector<std::string> sids;
        // Runs parallel to sids, as do the lists below: entry i of each describes the same task.
        std::vector<std::string> parameters; // what follows the quoted program
        std::vector<std::string> itemCounts, shows, instances;
        std::string tasks;
    } cases[] = {
        {"LocalSystem, visible, local items",
         true,
         false,
         "3:C:\\data 1:",
         "-",
         {"S-1-5-18", kUser},
         {"\" /IDScan:vis1", "\" /IDScan:vis1"},
         {"2", "0"},
         {"0", "1"},
         {"1", "0"},
         "2"},
        {"LocalSystem, hidden, network items",
         true,
         true,
         "3:\\\\srv\\share\\f",
         "-",
         {kUser},
         {"\""},
         {"1"},
         {"0"},
         {"0"},
         "1"},
        {"LocalSystem, visible, both, configuration",
         true,
         false,
         "3:C:\\data 9:\\\\srv\\s\\x",
         "C:\\cfg\\scan.dat",
         {"S-1-5-18", kUser},
         {"\" /IDScan:vis1", "\"/CFG:C:\\cfg\\scan.dat"},
         {"1", "1"},
         {"0", "1"},
         {"1", "0"},
         "2"},
        {"user in session 1, hidden, network items",
         false,
         true,
         "3:\\\\srv\\share\\f",
         "-",
         {kUser},
         {"\""},
         {"1"},
         {"0"},
         {"0"},
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty record folder and a fresh shell, so that its counts hold
        // only its own tasks.
        std::filesystem::remove_all(root.host(kRecords));
        std::filesystem::create_directories(root.host(kRecords));
        for (HANDLE p : started) {
            TerminateProcess(p, 0);
            WaitForSingleObject(p, 10000);
            CloseHandle(p);
        }
        // The handles were just closed; left in the list, they would be closed again in TearDown.
        started.clear();
        StartShell();
        std::string args =
            std::string("vis1 ") + (c.hidden ? "1 " : "0 ") + c.config + " 0 " + c.items;
        DWORD code = c.systemRequester ? Request("S-1-5-18", 0, args) : Request(kUser, 1, args);
        // 10 plus the result of the launch, so 11 means it succeeded.
        EXPECT_EQ(code, 11u);
        auto records = Records(c.sids.size());
        // Stops here on a wrong count, as the loop uses i to index the expected lists as well.
        ASSERT_EQ(records.size(), c.sids.size());
        for (size_t i = 0; i < records.size(); ++i) {
            Record& r = records[i];
            SCOPED_TRACE(r["cmdline"]);
            EXPECT_EQ(r["sid"], c.sids[i]);
            EXPECT_EQ(r["session"], c.sids[i] == "S-1-5-18" ? "0" : "1");
            EXPECT_EQ(r["loaded"], "1");
            EXPECT_EQ(r["tasks"], c.tasks);
            EXPECT_EQ(r["items"], c.itemCounts[i]);
            EXPECT_EQ(r["show"], c.shows[i]);
            EXPECT_EQ(r["instance"], c.instances[i]);
            EXPECT_EQ(r["id"], "vis1");
            EXPECT_EQ(r["desktop"], "winsta0\\default");
            EXPECT_EQ(r["cwd"], "C:\\Program Files\\Qimra");
            std::string program = "\"" + dstest::kInstall + "ScanTasks.exe\" /F:\"";
            ASSERT_EQ(r["cmdline"].compare(0, program.size(), program), 0);
            // The items file's name differs on each run, so only what follows its ".tmp" is
            // compared. That begins with the quote closing the /F: argument, which is why the
            // expected texts start with one.
            std::string tail = r["cmdline"].substr(r["cmdline"].find(".tmp", program.size()) + 4);
            EXPECT_EQ(tail, c.parameters[i]);
        }
    }
}

TEST_F(DsLaunch, ServerAllowsOneVisibleScanPerSession) {
    Server();
    StartShell();
    // The first requester holds the session's single-scan mutex while it lives: until the
    // test ends it, however slowly the machine runs.
    HANDLE first = Start(kRequester, "S-1-5-18", 0, kInstallArg + " one 0 - 300000 3:C:\\a");
    // Waiting for both tasks of the first scan makes sure that it is under way before the second
    // is requested.
    auto firstRecords = Records(2);
    EXPECT_EQ(firstRecords.size(), 2u);
    std::filesystem::remove_all(root.host(kRecords));
    std::filesystem::create_directories(root.host(kRecords));
    // The launch reports failure, yet one program starts: the task program run as the user with
    // /ShowMsg in place of a scan.
    EXPECT_EQ(Request("S-1-5-18", 0, "two 0 - 0 3:C:\\b"), 10u);
    auto records = Records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["cmdline"], "\"" + dstest::kInstall + "ScanTasks.exe\" /ShowMsg");
    EXPECT_EQ(records[0]["sid"], kUser);
    // A hidden scan is not held back.
    std::filesystem::remove_all(root.host(kRecords));
    std::filesystem::create_directories(root.host(kRecords));
    EXPECT_EQ(Request("S-1-5-18", 0, "three 1 - 0 3:C:\\c"), 11u);
    EXPECT_EQ(Records(1).size(), 1u);
    TerminateProcess(first, 0);
}

// The server setting is not made here. The first requester stays alive for 8 s while the second
// asks, and each visible scan brings two tasks, hence four records.
TEST_F(DsLaunch, WorkstationRunsTwoVisibleScans) {
    StartShell();
    Start(kRequester, "S-1-5-18", 0, kInstallArg + " one 0 - 8000 3:C:\\a");
    EXPECT_EQ(Request("S-1-5-18", 0, "two 0 - 0 3:C:\\b"), 11u);
    EXPECT_EQ(Records(4).size(), 4u);
}

TEST_F(DsLaunch, UntrustedTaskProgramStartsNothingAndLeavesNoFile) {
    StartShell();
    Trust(false);
    // One local and one network item, so that both the LocalSystem and the user task would be due.
    EXPECT_EQ(Request("S-1-5-18", 0, "u1 0 - 0 3:C:\\a 3:\\\\srv\\s\\f"), 10u);
    EXPECT_TRUE(Records(0).empty());
    EXPECT_EQ(ItemsFilesLeft(), 0u);
}

TEST_F(DsLaunch, NoTrustLibraryStartsNothing) {
    StartShell();
    // The store still lists the task program; without this library the launch must be refused all
    // the same.
    std::filesystem::remove(root.host(dstest::kInstall + "KltVT.Dll"));
    EXPECT_EQ(Request("S-1-5-18", 0, "t1 1 - 0 3:C:\\a"), 10u);
    EXPECT_TRUE(Records(0).empty());
    EXPECT_EQ(ItemsFilesLeft(), 0u);
}

TEST_F(DsLaunch, CommandLineOverTheLimitIsRefusedNotCut) {
    StartShell();
    // A configuration name that makes the user task's command line longer than 259.
    std::string config = "C:\\" + std::string(230, 'c') + ".cfg";
    // The name has 237 characters, and the quoted program with /F: and its opening quote takes 43.
    // That makes 280 before the items file's path is even added.
    EXPECT_EQ(Request("S-1-5-18", 0, "long1 1 " + config + " 0 3:\\\\srv\\s\\f"), 10u);
    EXPECT_TRUE(Records(0).empty());
    EXPECT_EQ(ItemsFilesLeft(), 0u);
    // A shorter one starts.
    EXPECT_EQ(Request("S-1-5-18", 0, "long2 1 C:\\c.cfg 0 3:\\\\srv\\s\\f"), 11u);
    auto records = Records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0]["cmdline"].find("\"/CFG:C:\\c.cfg"), std::string::npos);
}

// The local item gives the LocalSystem task work and the network item needs the user's, so the
// scan gets only half started.
TEST_F(DsLaunch, UserTaskThatCannotStartCancelsTheScan) {
    // No shell runs in the user's session: the user task cannot start. The cancel waits
    // for the system task's map with the standard pauses: a loaded machine can take
    // longer than the shortened ones to start the task.
    unsetenv("DEMANDSCAN_TEST_TIMES");
    // The launch still reports success, because the LocalSystem task did start.
    EXPECT_EQ(Request("S-1-5-18", 0, "cancel1 0 - 0 3:C:\\a 3:\\\\srv\\s\\f"), 11u);
    auto records = Records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["sid"], "S-1-5-18");
    CStaticFileMap map;
    // The recording task sleeps for 20 s after creating the map and so keeps it open; the map has
    // to be opened within that time.
    ASSERT_TRUE(map.OpenMap(ScanMapName("cancel1").c_str(), true, FILE_MAP_ALL_ACCESS));
    uint32_t state = 0, finished = 0;
    EXPECT_TRUE(map.ReadU32(kSidState, &state));
    EXPECT_TRUE(map.ReadU32(kSidFinishedInstances, &finished));
    // The LocalSystem task only sleeps once the map exists and the user task never ran, so neither
    // of them moves these values on.
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(finished, 1u);
    EXPECT_EQ(ItemsFilesLeft(), 1u); // the started task's own file
}

TEST_F(DsLaunch, VisibleRequestWithoutItemsStartsNothing) {
    StartShell();
    // Without items a visible request is a failure, while a hidden one succeeds with nothing to
    // do; neither may start a task.
    EXPECT_EQ(Request("S-1-5-18", 0, "empty 0 - 0"), 10u + 0u);
    EXPECT_EQ(Request("S-1-5-18", 0, "empty2 1 - 0"), 11u);
    EXPECT_TRUE(Records(0).empty());
}
