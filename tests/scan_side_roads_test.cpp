// The side roads of the scanning library end to end through its exports over the installed
// build. Suspicious processes: the resident-protection stand-in's list seeded in the machine
// root, the helper's image carrying a test pattern, its module clean; the verdict flags the
// scan hands back are read by another process. System areas: a file an autostart value names
// and a cookie file of the user, each carrying a test pattern.
#include "items/items.h"
#include "notify/notifier.h"
#include "objects/analizable.h"
#include "session/session.h"
#include "test_patterns.h"
#include "traces.h"

#include "LiveGuardApi.h"
#include "common/liveguard_mod.h"
#include "kernel/paths.h"
#include "scancore_exports.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "support/tree_path.h"

namespace {

namespace fs = std::filesystem;

// Relative to HKEY_LOCAL_MACHINE. Each suspicious process is a subkey named by its id, and Seed
// writes one such entry.
constexpr const char kSuspiciousKey[] = "Software\\Qimra Software\\LiveGuard\\Suspicious";
constexpr uint32_t kStateQuarantined = 3;
// The state another process is expected to read for the entry once the scan has dealt with its
// image.
constexpr uint32_t kActedOn = 2;

struct Seen {
    std::vector<std::pair<std::string, uint32_t>> results; // message 128: path, state
    std::vector<uint32_t> errors;                          // message 64, event 4
};

// The return value is 0 on each path, so these tests never ask a run to stop; they only collect
// results and error values.
int WINAPI Callback(int message, void* record, void* context) {
    auto& seen = *static_cast<Seen*>(context);
    if (message == scancore::msg::kObjectResult) {
        auto* r = static_cast<scancore::ObjectResultRecord*>(record);
        seen.results.emplace_back(r->object->path ? r->object->path : "", r->object->result);
    } else if (message == scancore::msg::kEvent) {
        auto* e = static_cast<scancore::EventRecord*>(record);
        if (e->event == scancore::event::kError)
            seen.errors.push_back(e->value);
    }
    return 0;
}

// SetUp seeds one suspicious process with an infected image and a clean module. Each test then
// calls Open, sets its own options and picks the area to scan through the type passed to Scan.
// Results arrive in seen_ through Callback.
class ScanSideRoads : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before the library is loaded.
        std::ofstream(root_.host(install_ + "klt.sig"), std::ios::binary)
            << testpatterns::test_sigfile();
        // The quarantine manager is the scanning tests' recording library until its subsystem
        // lands.
        fs::copy_file(QUARMANAGER_TESTLIB, root_.host(install_ + "QuarManager.dll"),
                      fs::copy_options::overwrite_existing);
        Put("C:\\Tools\\helper.exe", std::string("MZ helper ") + testpatterns::kHarmlessOne);
        Put("C:\\Tools\\helper.dll", "a clean module");
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLiveGuardKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The initialiser sets the first three bytes and zeroes the rest, and the block is stored
        // at its full size.
        BYTE block[kLiveGuardBlockSize] = {9, 8, 7};
        RegSetValueExA(key, "ClientBlock", 0, REG_BINARY, block, sizeof block);
        DWORD check = 0x1234;
        RegSetValueExA(key, "ClientCheck", 0, REG_DWORD, reinterpret_cast<BYTE*>(&check), 4);
        RegCloseKey(key);
        Seed("C:\\Tools\\helper.exe", "C:\\Tools\\helper.dll");
        lib_ = scancoretest::Load(install_);
        ASSERT_NE(lib_, nullptr) << GetLastError();
        ASSERT_EQ(Api<int(WINAPI*)(unsigned)>("ScanCore_InitializeAPI")(104733), 0);
    }
    void TearDown() override { scancoretest::Unload(lib_, session_); }
    template <class F> F Api(const char* name) { return scancoretest::Export<F>(lib_, name); }
    // Creates missing parent folders and replaces earlier content, so it can be called again for
    // the same path.
    void Put(const std::string& windows, const std::string& content) {
        fs::path host = root_.host(windows);
        fs::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
    }
    // A fixed id of 32 characters, "0a" and thirty zeros. Seed uses it as the key name and
    // StateFromAnotherProcess passes it to the child, so both address the same entry.
    static std::string Id() { return "0a" + std::string(30, '0'); }
    // Writes one entry as two values: the fixed-size record with the image path, and the module
    // list.
    void Seed(const std::string& image, const std::string& module) {
        KltResSuspiciousProcess r{};
        r.size = sizeof r;
        r.value1 = 1;
        std::snprintf(r.path, sizeof r.path, "%s", image.c_str());
        std::snprintf(r.secondText, sizeof r.secondText, "helper.exe");
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                  (std::string(kSuspiciousKey) + "\\" + Id()).c_str(), 0, nullptr,
                                  0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "Record", 0, REG_BINARY, reinterpret_cast<BYTE*>(&r), sizeof r);
        // REG_MULTI_SZ data ends each string with a null and the list with one more. For
        // C:\Tools\helper.dll that is 19 characters plus 2, so 21 bytes, and size() counts the
        // embedded nulls.
        std::string multi = module + '\0' + '\0';
        RegSetValueExA(key, "Modules", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                       DWORD(multi.size()));
        RegCloseKey(key);
    }
    // Sets only the callback and the common options. The action and the area switches are left to
    // each test, which sets them between Open and Scan.
    void Open() {
        scancore::AnalysisSystemInitData init{};
        init.size = sizeof(init);
        std::snprintf(init.libraryFolder, sizeof(init.libraryFolder), "%s", install_.c_str());
        std::snprintf(init.signatureFolder, sizeof(init.signatureFolder), "%s", install_.c_str());
        session_ = Api<void*(WINAPI*)(const void*)>("ScanCore_InitializeAnalysisSystem")(&init);
        ASSERT_NE(session_, nullptr);
        Set(8193, reinterpret_cast<uintptr_t>(&Callback));
        Set(8194, 199);
        Set(8195, reinterpret_cast<uintptr_t>(&seen_));
        Set(1039, 10);
    }
    void Set(unsigned id, uintptr_t value) {
        EXPECT_EQ(Api<int(WINAPI*)(void*, unsigned, uintptr_t)>("ScanCore_ConfigureAnalysis")(
                      session_, id, value),
                  0)
            << "option " << id;
    }
    // The item carries no path, so the type alone chooses what is scanned: the default takes the
    // suspicious processes, 2 the system areas and 0x70001 the quarantine. Returns the code of the
    // analysis after the list is freed.
    int Scan(unsigned type = 0x60002) {
        void* list =
            Api<void*(WINAPI*)(const unsigned*)>("ScanCore_CreateAnalizableItemsList")(nullptr);
        EXPECT_NE(list, nullptr);
        scancore::AnalizableItemData item{};
        item.size = sizeof(item);
        EXPECT_EQ(Api<int(WINAPI*)(void*, unsigned, const void*)>("ScanCore_AddAnalizableItem")(
                      list, type, &item),
                  0);
        int rc = Api<int(WINAPI*)(void*, void*)>("ScanCore_Analyse")(session_, list);
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalizableItemsList")(list), 0);
        return rc;
    }
    // The process's state as another process reads it through the library.
    int StateFromAnotherProcess() {
        // The child is a host path, so it is converted to a Windows one for the command line.
        // install_ already ends in a separator, so the library name is simply appended.
        std::string child =
            winlayer::windows_path(testsupport::tests_bin_dir() + "/liveguard_child");
        std::string line = "\"" + child + "\" \"" + install_ + "LiveGuardApi.dll\" state " + Id();
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // The child delivers the state as its exit code. A result of -1 means it could not be
        // started.
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi))
            return -1;
        // Stays in place if the child does not end within 30 seconds, so a timeout shows up as 999
        // and not as a plausible state.
        DWORD code = 999;
        if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0)
            GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return int(code);
    }

    // The results of the files a test made (under C:\Tools, and the extra path).
    std::vector<std::pair<std::string, uint32_t>> Ours(const std::string& extra) const {
        // Keeps the order of the reports, so callers can check sequence as well as content. An
        // empty extra adds no named path, though a result recorded without a path would match it.
        std::vector<std::pair<std::string, uint32_t>> out;
        for (const auto& r : seen_.results)
            if (r.first.rfind("C:\\Tools\\", 0) == 0 || r.first == extra)
                out.push_back(r);
        return out;
    }
    // Starts a copy of the sleeping child as path, its image ending with content.
    PROCESS_INFORMATION StartImage(const std::string& path, const std::string& content) {
        fs::path host = root_.host(path);
        fs::create_directories(host.parent_path());
        fs::copy_file(testsupport::tests_bin_dir() + "/liveguard_child", host,
                      fs::copy_options::overwrite_existing);
        // The bytes are appended behind the executable's own content, so the copy still runs while
        // a scan of the file meets the pattern. This has to happen before the process starts,
        // since the image of a running program cannot normally be opened for writing.
        std::ofstream(host, std::ios::binary | std::ios::app) << content;
        std::string line = "\"" + path + "\" sleep";
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // If the start fails, pi keeps its zeroed handles and the caller's check on hProcess ends
        // the test. On success the caller owns both handles and must close them.
        EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi))
            << GetLastError();
        return pi;
    }

    testsupport::TempRoot root_;
    std::string install_;
    HMODULE lib_ = nullptr;
    void* session_ = nullptr;
    Seen seen_;
};

// Takes the full path of a suspicious process: the image is reported before its module, the
// infected file leaves its place while the clean module stays, and the verdict is visible outside
// this process.
TEST_F(ScanSideRoads, InfectedImageIsQuarantinedAndItsVerdictHandedBack) {
    Open();
    Set(2, 0);
    Set(20481, 2); // through the quarantine manager
    Set(1, 3);     // quarantine
    EXPECT_EQ(Scan(), 0);
    ASSERT_EQ(seen_.results.size(), 2u);
    EXPECT_EQ(seen_.results[0].first, "C:\\Tools\\helper.exe");
    EXPECT_EQ(seen_.results[0].second, kStateQuarantined);
    EXPECT_EQ(seen_.results[1].first, "C:\\Tools\\helper.dll");
    EXPECT_EQ(seen_.results[1].second, uint32_t(scancore::state::kClean));
    EXPECT_FALSE(fs::exists(root_.host("C:\\Tools\\helper.exe")));
    EXPECT_TRUE(fs::exists(root_.host("C:\\Tools\\helper.dll")));
    EXPECT_TRUE(seen_.errors.empty());
    // Runs while the session is still open, so the state must have been handed over during the
    // scan and not when the session closes.
    EXPECT_EQ(StateFromAnotherProcess(), int(kActedOn));
}

TEST_F(ScanSideRoads, WithoutTheLibraryTheRunReportsItAndCompletes) {
    // The scanning library is already loaded at this point, so the test covers the missing helper
    // being noticed later, by the session or its run. The run still returns 0, with one error
    // event and no results.
    fs::remove(root_.host(install_ + "LiveGuardApi.dll"));
    Open();
    EXPECT_EQ(Scan(), 0);
    EXPECT_TRUE(seen_.results.empty());
    EXPECT_EQ(seen_.errors, std::vector<uint32_t>{0x5001});
}

} // namespace

namespace {

TEST_F(ScanSideRoads, SystemAreasActOnAutostartFilesAndCookies) {
    char cookies[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_COOKIES, nullptr, 0, cookies)));
    // The same string is used to write the file and to match the report, so the result has to use
    // the exact path the shell gives for the cookies folder.
    std::string cookie = std::string(cookies) + "\\me@example.txt";
    Put(cookie, std::string("id=") + testpatterns::kHarmlessTwo);
    Put("C:\\Tools\\start.exe", std::string("MZ start ") + testpatterns::kHarmlessOne);
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                              "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The value is quoted and has an argument, but the expected result is the bare
    // C:\Tools\start.exe, so the scan has to separate the path from the rest. The array's sizeof
    // includes the terminating null that REG_SZ data needs.
    const char command[] = "\"C:\\Tools\\start.exe\" -quiet";
    RegSetValueExA(key, "Start", 0, REG_SZ, reinterpret_cast<const BYTE*>(command), sizeof command);
    RegCloseKey(key);
    Open();
    // This test expects both an autostart file and a cookie, so it sets both switches. The running
    // image test sets just 1813 and the cookie list test just 1805.
    Set(1813, 1);
    Set(1805, 1);
    Set(2, 0);
    Set(1, 4); // delete
    EXPECT_EQ(Scan(2), 0);
    // The images of the processes running (this test among them) come first.
    std::vector<std::pair<std::string, uint32_t>> expected = {{"C:\\Tools\\start.exe", 4},
                                                              {cookie, 4}};
    // Ours drops the images of unrelated running processes, which differ between machines. The
    // seeded helper files lie under C:\Tools too, so the comparison would also fail if this scan
    // reported them.
    EXPECT_EQ(Ours(cookie), expected);
    EXPECT_FALSE(fs::exists(root_.host("C:\\Tools\\start.exe")));
    EXPECT_FALSE(fs::exists(root_.host(cookie)));
    EXPECT_TRUE(seen_.errors.empty());
}

} // namespace

namespace {

// A running helper whose image carries a test pattern: the cleaning subsystem names the image
// (kind 2) and the scan deletes it.
TEST_F(ScanSideRoads, SystemAreasActOnARunningProcessImage) {
    PROCESS_INFORMATION pi =
        StartImage("C:\\Tools\\runner.exe", std::string("\n") + testpatterns::kHarmlessOne);
    // Without a running process there is nothing to find, so the test ends here and the handles
    // below are known to be valid.
    ASSERT_NE(pi.hProcess, nullptr);
    Open();
    Set(1813, 1);
    Set(2, 0);
    Set(1, 4); // delete
    // The helper is still asleep during the scan, so the deletion is made on the image of a live
    // process. It is ended only afterwards.
    EXPECT_EQ(Scan(2), 0);
    TerminateProcess(pi.hProcess, 0);
    // TerminateProcess only starts the termination, so the test waits for the process to be gone
    // before it closes the handles and lets the machine root be torn down.
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::vector<std::pair<std::string, uint32_t>> expected = {{"C:\\Tools\\runner.exe", 4}};
    EXPECT_EQ(Ours(""), expected);
    EXPECT_FALSE(fs::exists(root_.host("C:\\Tools\\runner.exe")));
}

// A cookie list two levels below the old profile folder: its cookie lines are analysed one by
// one; the infected one is taken out of the list, the clean and malformed lines stay.
TEST_F(ScanSideRoads, CookieListLosesItsInfectedLine) {
    char appData[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, 0, appData)));
    std::string list = std::string(appData) + "\\Mozilla\\Profiles\\me\\x1\\cookies.txt";
    // Seven tab-separated fields, the first being the domain and the sixth the cookie's name.
    // Those two make up the reported path, here [\.example.org\keep] after the list's own path.
    const std::string clean = ".example.org\tTRUE\t/\tFALSE\t2000000000\tkeep\tplain";
    const std::string malformed = "not a cookie line";
    const std::string infected =
        std::string(".bad.example\tTRUE\t/\tFALSE\t2000000000\tid\t") + testpatterns::kHarmlessTwo;
    // The malformed line ends in CR LF and the others in LF, so the final comparison also catches
    // a rewrite that normalises line endings.
    Put(list,
        "# Netscape HTTP Cookie File\n" + clean + "\n" + malformed + "\r\n" + infected + "\n");
    Open();
    Set(1805, 1);
    Set(2, 0);
    Set(1, 4); // delete
    EXPECT_EQ(Scan(2), 0);
    std::vector<std::pair<std::string, uint32_t>> lines;
    // A prefix match, because each cookie is reported under the list's path followed by a
    // bracketed part.
    for (const auto& r : seen_.results)
        if (r.first.rfind(list, 0) == 0)
            lines.push_back(r);
    // Four lines give two results: the header and the malformed line are not reported, and the
    // clean cookie is reported as clean.
    std::vector<std::pair<std::string, uint32_t>> expected = {
        {list + "[\\.example.org\\keep]", uint32_t(scancore::state::kClean)},
        {list + "[\\.bad.example\\id]", 4}};
    EXPECT_EQ(lines, expected);
    // Opened in binary mode so that the CR LF is compared as it stands in the file.
    std::ifstream in(root_.host(list), std::ios::binary);
    std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left, "# Netscape HTTP Cookie File\n" + clean + "\n" + malformed + "\r\n");
    EXPECT_TRUE(seen_.errors.empty());
}

// The quarantine road over the recording manager, whose listing is empty: the walk runs in
// quarantine mode, finds nothing and completes without an event.
TEST_F(ScanSideRoads, QuarantineWalkOverAnEmptyListing) {
    Open();
    EXPECT_EQ(Scan(0x70001), 0);
    EXPECT_TRUE(seen_.results.empty());
    EXPECT_TRUE(seen_.errors.empty());
}

} // namespace

namespace {

// The real quarantine manager binds whole (every export the session needs is there): the walk
// over its empty store completes without an event.
TEST_F(ScanSideRoads, QuarantineWalkOverTheRealManager) {
    // Replaces the recording library that SetUp installed. It has to come before Open, so that the
    // session finds the real one.
    fs::copy_file(testsupport::build_bin_dir() + "/QuarManager.dll",
                  root_.host(install_ + "QuarManager.dll"), fs::copy_options::overwrite_existing);
    Open();
    EXPECT_EQ(Scan(0x70001), 0);
    EXPECT_TRUE(seen_.results.empty());
    EXPECT_TRUE(seen_.errors.empty());
}

} // namespace

namespace {

// System traces from the trace section of the signature file: each one present in the machine
// is reported under its location and cleaned through the cleaning subsystem by the configured
// action; an absent trace and a malformed line give nothing.
class ScanSystemTraces : public ScanSideRoads {
protected:
    // Writes the signature file and creates the traces it names. Both tests call it before Open,
    // and the action test repeats it for each case to bring back whatever the previous case
    // removed.
    void Traces() {
        auto line = [](const char* name, uint32_t traceClass, const std::string& location) {
            vrx::TraceEntry e;
            e.name = name;
            e.traceClass = traceClass;
            e.location = location;
            return vrx::trace_line(e);
        };
        // The first three traces exist in the machine, and their order here is the order the
        // results are expected in. The broken line names the Hook value, which does exist, so
        // accepting it would show up as an extra result.
        std::string section = line("Trojan.Trace.Value", vrx::kTraceRegistryValue, kValue) +
                              line("Trojan.Trace.Key", vrx::kTraceRegistryKey, kKey) +
                              line("Trojan.Trace.File", vrx::kTraceFile, kFile) +
                              line("Trojan.Trace.Absent", vrx::kTraceRegistryValue,
                                   "HKLM\\Software\\TraceTest\\Nowhere") +
                              "Broken.Line\tnot a number\t3\tHKLM\\Software\\TraceTest\\Hook\n";
        vrx::SigFile sig =
            vrx::standard_sigfile(7, 20261216, testpatterns::test_ndb(), testpatterns::test_hdb());
        // The traces are added as one more part beside the standard ones, and the file written
        // next replaces the one from SetUp.
        sig.parts.push_back({vrx::kPartTraces, vrx::kPartRaw, section});
        std::ofstream(root_.host(install_ + "klt.sig"), std::ios::binary | std::ios::trunc)
            << vrx::build_sigfile(sig);
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\TraceTest", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // No trace names Keep, so it shows that cleaning a value leaves its neighbours under the
        // same key alone. The size of 2 covers the letter and its terminator.
        for (const char* name : {"Hook", "Keep"})
            RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2);
        RegCloseKey(key);
        // The trace names TraceKey while this also creates a subkey below it. RegDeleteKey refuses
        // a key that has subkeys, so the cleaning has to deal with Inner before TraceKey can go.
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\TraceKey\\Inner", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        Put(kFile, "left behind");
    }
    // Asks only whether the value exists, so all output pointers are null. A missing key counts as
    // a missing value.
    static bool ValuePresent(const char* name) {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\TraceTest", 0, KEY_QUERY_VALUE, &key) !=
            ERROR_SUCCESS)
            return false;
        bool found =
            RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        RegCloseKey(key);
        return found;
    }
    static bool KeyPresent() {
        HKEY key;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\TraceKey", 0, KEY_QUERY_VALUE, &key) !=
            ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }
    // Also accepts any path containing TraceTest, so a report of the absent Nowhere trace would be
    // caught by the comparison and not filtered out.
    std::vector<std::pair<std::string, uint32_t>> TraceResults() const {
        std::vector<std::pair<std::string, uint32_t>> out;
        for (const auto& r : seen_.results)
            if (r.first == kValue || r.first == kKey || r.first == kFile ||
                r.first.find("TraceTest") != std::string::npos)
                out.push_back(r);
        return out;
    }

    // Locations use the short root names HKLM and HKCU, and the results are expected in the same
    // spelling. The registry calls above need the matching HKEY and the path without that prefix.
    static constexpr const char* kValue = "HKLM\\Software\\TraceTest\\Hook";
    static constexpr const char* kKey = "HKCU\\Software\\TraceKey";
    static constexpr const char* kFile = "C:\\Tools\\trace.dat";
};

TEST_F(ScanSystemTraces, EachPresentTraceIsReportedAndActedOnByTheAction) {
    struct Case {
        int action;
        uint32_t reported; // the state of each trace
        bool removed;
    } cases[] = {
        {1, uint32_t(scancore::state::kInfected), false}, // ignore: reported only
        {3, uint32_t(scancore::state::kInfected), false}, // a trace cannot be quarantined
        {2, 4, true},                                     // disinfect: cleaned away
        {4, 4, true},                                     // delete
    };
    // Each case rebuilds the traces, clears seen_ and opens its own session, so no state carries
    // over from the previous action.
    for (const Case& c : cases) {
        SCOPED_TRACE("action " + std::to_string(c.action));
        Traces();
        seen_ = Seen{};
        Open();
        Set(1803, 1);
        Set(1813, 0);
        Set(2, 0);
        Set(1, uint32_t(c.action));
        EXPECT_EQ(Scan(2), 0);
        std::vector<std::pair<std::string, uint32_t>> expected = {
            {kValue, c.reported}, {kKey, c.reported}, {kFile, c.reported}};
        EXPECT_EQ(TraceResults(), expected);
        // Checked against the machine as well as the report: the value, the key and the file must
        // all be gone exactly when the case says so, and Keep must survive every action.
        EXPECT_EQ(ValuePresent("Hook"), !c.removed);
        EXPECT_TRUE(ValuePresent("Keep"));
        EXPECT_EQ(KeyPresent(), !c.removed);
        EXPECT_EQ(fs::exists(root_.host(kFile)), !c.removed);
        EXPECT_TRUE(seen_.errors.empty());
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalysisSystem")(session_), 0);
        // Cleared so that the next Open starts without a session and TearDown does not receive a
        // freed one.
        session_ = nullptr;
    }
}

// With the traces option clear the subsystem is not asked: the traces stay unreported.
TEST_F(ScanSystemTraces, TracesOptionClearLeavesThemAlone) {
    Traces();
    Open();
    Set(1803, 0);
    Set(1813, 0);
    // Delete is the action that removes traces in the test above, so their survival here comes
    // from the cleared option and not from a harmless action.
    Set(1, 4);
    EXPECT_EQ(Scan(2), 0);
    EXPECT_TRUE(TraceResults().empty());
    EXPECT_TRUE(ValuePresent("Hook"));
    EXPECT_TRUE(KeyPresent());
}

} // namespace
