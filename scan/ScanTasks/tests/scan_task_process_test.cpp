// ctest-label: process
// One on-demand scan end to end over the installed build in a temporary machine root: the task
// program alone ("/A:") and the requester of the main job through DemandScan.dll, each over a
// tree carrying the test patterns (one inside a zip archive) and clean files. Every detection
// is checked as a packet of the interface manager's journal and on disk.
#include "journal.h"
#include "scan_map_layout.h"
#include "test_patterns.h"

#include "common/registry_helpers.h"
#include "support/install.h"
#include "support/machine_root.h"

#include "rootcore.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "support/tree_path.h"

namespace {

namespace fs = std::filesystem;
const char kTree[] = "C:\\Demo";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ScanTaskRun : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        fs::copy_file(QUARMANAGER_TESTLIB, root_.host(install_ + "QuarManager.dll"),
                      fs::copy_options::overwrite_existing);
        // The recording quarantine manager keeps what the scanning library hands it until it is
        // unloaded: under the leak checker its allocations are not the task's leaks.
        const std::string suppressions = root_.path() + "/lsan.supp";
        std::ofstream(suppressions) << "leak:scancore::AnalysisSystem::Mgc\nleak:MgcBinding\n";
        setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(root_.host(install_)))
            if (e.is_regular_file())
                names.push_back(e.path().filename().string());
        std::string error;
        ASSERT_TRUE(rootcore::write_trust_store(install_, names, error)) << error;
        std::ofstream(root_.host(install_ + "klt.sig"), std::ios::binary)
            << testpatterns::test_sigfile();
        Put("test.com", testpatterns::test_file());
        Put("sub\\one.txt", std::string("before ") + testpatterns::kHarmlessOne);
        Put("archive.zip", testpatterns::zip_store("two.txt", testpatterns::kHarmlessTwo));
        Put("clean.txt", "nothing to see here");
        Put("sub\\clean.doc", "plain words");
    }
    void TearDown() override { unsetenv("LSAN_OPTIONS"); }
    void Put(const std::string& name, const std::string& content) {
        fs::path host = root_.host(std::string(kTree) + "\\" + name);
        fs::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
    }
    // Runs a program of the root to its end; its exit code (-1 when it did not end in 120 s).
    int Run(const std::string& line) {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        std::string copy = line;
        EXPECT_TRUE(CreateProcessA(nullptr, copy.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << line << " " << GetLastError();
        DWORD code = DWORD(-1);
        if (pi.hProcess) {
            if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0)
                GetExitCodeProcess(pi.hProcess, &code);
            else
                TerminateProcess(pi.hProcess, 9);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
        }
        return int(code);
    }
    // The requester of the main job, started from the host with this root; its exit code and
    // output.
    int Request(const std::string& arguments, std::string* output) {
        std::string line = std::string("'") + SCANREQUEST_PROGRAM + "' " + arguments + " 2>&1";
        FILE* pipe = popen(line.c_str(), "r");
        if (!pipe)
            return -1;
        output->clear();
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            output->append(chunk, n);
        int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void SetAction(DWORD value) {
        // The requester's own settings step, run with report only, then the value wanted.
        HMODULE store = LoadLibraryExA((install_ + "CfgStore.dll").c_str(), nullptr,
                                       LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(store, nullptr);
        using Open = void*(WINAPI*)();
        using Read = int(WINAPI*)(void*, const char*, const char*);
        using SetDword = int(WINAPI*)(void*, DWORD, DWORD, DWORD);
        using Save = int(WINAPI*)(void*, const char*);
        using Close = void(WINAPI*)(void*);
        void* h = reinterpret_cast<Open>(GetProcAddress(store, "CfgStore_Open"))();
        int read = reinterpret_cast<Read>(GetProcAddress(store, "CfgStore_ReadConfigFile"))(
            h, "", nullptr);
        EXPECT_TRUE(read == 0 || read == 8) << read;
        reinterpret_cast<SetDword>(GetProcAddress(store, "CfgStore_SetDWORD"))(h, 0x1001, 3, value);
        EXPECT_EQ(reinterpret_cast<Save>(GetProcAddress(store, "CfgStore_SaveConfigFile"))(h, ""),
                  0);
        reinterpret_cast<Close>(GetProcAddress(store, "CfgStore_Close"))(h);
        FreeLibrary(store);
    }
    std::vector<scanjournal::Packet> Journal() {
        uint64_t end = 0;
        return scanjournal::ReadJournal(install_ + "IMBRIDGE.journal", 0, &end);
    }
    std::vector<std::string> Listing(const std::string& sub = "") {
        std::vector<std::string> names;
        fs::path top = root_.host(std::string(kTree));
        for (auto& e : fs::recursive_directory_iterator(top))
            if (e.is_regular_file())
                names.push_back(fs::relative(e.path(), top).string());
        std::sort(names.begin(), names.end());
        (void)sub;
        return names;
    }
    bool Exists(const std::string& name) {
        return fs::exists(root_.host(std::string(kTree) + "\\" + name));
    }
    // The detections of the journal by file name at the end of their location.
    std::map<std::string, scanjournal::Detection> Detections() {
        std::map<std::string, scanjournal::Detection> out;
        for (auto& p : Journal())
            if (scanjournal::IsDetection(p)) {
                auto d = scanjournal::DetectionOf(p);
                std::string name = d.location.substr(d.location.find_last_of('\\') + 1);
                EXPECT_EQ(out.count(name), 0u) << "two packets for " << name;
                out[name] = d;
            }
        return out;
    }
    std::vector<scanjournal::Summary> Summaries() {
        std::vector<scanjournal::Summary> out;
        for (auto& p : Journal())
            if (scanjournal::IsSummary(p))
                out.push_back(scanjournal::SummaryOf(p));
        return out;
    }
    bool MapExists(const std::string& id) {
        std::string name = "Global\\" + demandscan::ScanMapName(id.c_str());
        HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
        if (m)
            CloseHandle(m);
        return m != nullptr;
    }
    size_t ItemsFiles() {
        fs::path temp = root_.host(install_ + "Temp");
        if (!fs::exists(temp))
            return 0;
        return size_t(std::distance(fs::directory_iterator(temp), fs::directory_iterator()));
    }

    testsupport::TempRoot root_;
    std::string install_;
};

TEST_F(ScanTaskRun, OneTaskProgramScanRenamesEveryPatternFile) {
    SetAction(3); // rename
    std::string line = "\"" + install_ + "ScanTasks.exe\" /A:\"" + kTree + "\"";
    ASSERT_EQ(Run(line), 0);

    auto found = Detections();
    const std::map<std::string, std::string> expected = {
        {"test.com", testpatterns::kNameTestFile},
        {"one.txt", testpatterns::kNameOne},
        {"archive.zip", testpatterns::kNameTwo}}; // a member is reported by its archive
    for (auto& [name, detection] : expected) {
        ASSERT_EQ(found.count(name), 1u) << name;
        EXPECT_EQ(found[name].name, detection) << name;
        EXPECT_NE(found[name].location.find("C:\\Demo\\"), std::string::npos) << name;
    }
    for (auto& [name, d] : found)
        EXPECT_EQ(d.result, 5u) << name; // renamed
    auto summaries = Summaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].scanned, 5u);
    EXPECT_EQ(summaries[0].infected, 3u);
    EXPECT_EQ(summaries[0].renamed, 3u);
    // The pattern files are gone under their names; the clean files stay untouched.
    EXPECT_FALSE(Exists("test.com"));
    EXPECT_FALSE(Exists("sub\\one.txt"));
    EXPECT_FALSE(Exists("archive.zip"));
    EXPECT_EQ(ReadAll(root_.host(std::string(kTree) + "\\clean.txt")), "nothing to see here");
    EXPECT_TRUE(Exists("sub\\clean.doc"));
    EXPECT_EQ(Listing().size(), 5u);
}

TEST_F(ScanTaskRun, ReportOnlyLeavesTheTreeAsItWas) {
    SetAction(0);
    auto before = Listing();
    ASSERT_EQ(Run("\"" + install_ + "ScanTasks.exe\" /A:" + kTree), 0);
    EXPECT_EQ(Listing(), before);
    auto found = Detections();
    EXPECT_EQ(found.size(), 3u);
    for (auto& [name, d] : found)
        EXPECT_EQ(d.result, 0u) << name;
}

TEST_F(ScanTaskRun, RequesterScansThroughTheLibraryAndTheTaskProgram) {
    std::string output;
    int code = Request(std::string("--action=rename '") + kTree + "'", &output);
    EXPECT_EQ(code, 1) << output;
    for (const char* line : {"C:\\Demo\\test.com: Virus.Test.File FOUND (renamed)",
                             "C:\\Demo\\sub\\one.txt: Trojan.Harmless.One FOUND (renamed)",
                             "C:\\Demo\\archive.zip: Worm.Harmless.Two FOUND (renamed)",
                             "files scanned 5, infected 3, quarantined 0, renamed 3, deleted 0"})
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    EXPECT_FALSE(Exists("test.com"));
    EXPECT_EQ(Summaries().size(), 1u);
    // The task deleted its items file.
    EXPECT_EQ(ItemsFiles(), 0u);

    // The renamed files still carry the patterns: a second scan deletes them, a third finds
    // nothing.
    code = Request(std::string("--action=delete '") + kTree + "'", &output);
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("test.com.vir: Virus.Test.File FOUND (deleted)"), std::string::npos)
        << output;
    EXPECT_EQ(Listing(), (std::vector<std::string>{"clean.txt", "sub/clean.doc"}));
    code = Request(std::string("'") + kTree + "'", &output);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("files scanned 2, infected 0"), std::string::npos) << output;
}

TEST_F(ScanTaskRun, RequesterExitCodes) {
    std::string output;
    EXPECT_EQ(Request("--action=explode 'C:\\Demo'", &output), 2);
    EXPECT_NE(output.find("usage"), std::string::npos) << output;
    EXPECT_EQ(Request("--help", &output), 0);
    EXPECT_EQ(Request("", &output), 2);
    // Without the scanning library the task scans nothing: that is no clean result.
    fs::rename(root_.host(install_ + "ScanCore.dll"), root_.host(install_ + "ScanCore.off"));
    EXPECT_EQ(Request("'C:\\Demo'", &output), 2) << output;
    EXPECT_NE(output.find("nothing was scanned"), std::string::npos) << output;
    // An empty folder is a clean result, though.
    fs::rename(root_.host(install_ + "ScanCore.off"), root_.host(install_ + "ScanCore.dll"));
    fs::create_directories(root_.host("C:\\Empty"));
    EXPECT_EQ(Request("'C:\\Empty'", &output), 0) << output;
    // Without the library, no task.
    fs::remove(root_.host(install_ + "DemandScan.dll"));
    EXPECT_EQ(Request("'C:\\Demo'", &output), 2);
    EXPECT_NE(output.find("DemandScan.dll not found"), std::string::npos) << output;
    EXPECT_TRUE(Exists("test.com"));
}

TEST_F(ScanTaskRun, TaskProgramWithoutTheLibraryEndsWithoutScanning) {
    fs::remove(root_.host(install_ + "DemandScan.dll"));
    EXPECT_EQ(Run("\"" + install_ + "ScanTasks.exe\" /A:" + kTree), 2);
    EXPECT_TRUE(Exists("test.com"));
    EXPECT_TRUE(Journal().empty());
}

} // namespace

namespace {

// "/F:" names the file the task deletes at its end: only a file of the items folder is.
TEST_F(ScanTaskRun, OnlyItemsFilesOfTheItemsFolderAreDeleted) {
    EXPECT_EQ(Run("\"" + install_ + "ScanTasks.exe\" /F:\"C:\\Demo\\clean.txt\" /IDScan:X"), 0);
    EXPECT_TRUE(Exists("clean.txt"));
    fs::create_directories(root_.host(install_ + "Temp\\sub"));
    std::ofstream(root_.host(install_ + "Temp\\sub\\DAT1.tmp")) << "x";
    EXPECT_EQ(Run("\"" + install_ + "ScanTasks.exe\" /F:\"" + install_ + "Temp\\sub\\DAT1.tmp\""),
              0);
    EXPECT_TRUE(fs::exists(root_.host(install_ + "Temp\\sub\\DAT1.tmp")));
    EXPECT_EQ(Run("\"" + install_ + "ScanTasks.exe\" /F:\"" + install_ + "Temp\\..\\KltVTS.Dat\""),
              0);
    EXPECT_TRUE(fs::exists(root_.host(install_ + "KltVTS.Dat")));
    // A damaged items file of the folder is still the task's own: it goes.
    std::ofstream(root_.host(install_ + "Temp\\DAT2.tmp")) << "not an items file";
    EXPECT_EQ(Run("\"" + install_ + "ScanTasks.exe\" /F:\"" + install_ + "Temp\\DAT2.tmp\""), 0);
    EXPECT_FALSE(fs::exists(root_.host(install_ + "Temp\\DAT2.tmp")));
    EXPECT_TRUE(Journal().empty());
}

} // namespace
