// A detection quarantined end to end: a folder scan through the scanning library's exports
// moves (or copies) the test file into the real quarantine manager's store, then the element
// is listed, read and restored through the manager's own exports, and another process lists
// what this one quarantined. The whole build is installed on a temporary machine root; the
// store folder is all the processes share.
#include "items/items.h"
#include "objects/analizable.h"
#include "objects/quarantine_records.h"
#include "session/session.h"
#include "test_patterns.h"

#include "support/install.h"
#include "support/machine_root.h"
#include "accounts.h"
#include "token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using scancore::AnalizableInfo;

constexpr const char* kStore = "C:\\QMStore\\";
// The install folder of the manager's child program (tests-bin/qm_child).
constexpr const char* kChildInstall = "C:\\Program Files\\QMTest\\";

// What the scan reported of each object (message 128): path, state and quarantine record.
struct Reported {
    std::string path;
    uint32_t result = 0;
    uint32_t record[4] = {};
};

int WINAPI Callback(int message, void* record, void* context) {
    if (message != 128)
        return 0;
    struct R {
        uint32_t size;
        const AnalizableInfo* object;
    };
    auto* r = static_cast<R*>(record);
    if (!r->object || !r->object->path)
        return 0;
    Reported out;
    out.path = r->object->path;
    out.result = r->object->result;
    std::memcpy(out.record, r->object->quarantineRecord, sizeof out.record);
    static_cast<std::vector<Reported>*>(context)->push_back(out);
    return 0;
}

// The manager's exports this test calls, bound from the installed library.
struct Manager {
    HMODULE module = nullptr;
    int (*Initialize)(int, const char*) = nullptr;
    int (*Finalize)() = nullptr;
    intptr_t (*FindFirstQE)(const void*, UUID*) = nullptr;
    int (*FindNextQE)(intptr_t, UUID*) = nullptr;
    int (*FindQEClose)(intptr_t) = nullptr;
    void* (*Open)(const UUID*) = nullptr;
    int (*GetSummaryInfo)(void*, QELEMENT_SUMMARY_INFO*) = nullptr;
    int (*Close)(void*) = nullptr;
    int (*Restore)(const UUID*, char*, uint32_t) = nullptr;

    bool Load(const std::string& file) {
        module = LoadLibraryExA(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module)
            return false;
        bool ok = true;
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
                GetProcAddress(module, name));
            ok = ok && fn;
        };
        bind(Initialize, "MGC_Initialize");
        bind(Finalize, "MGC_Finalize");
        bind(FindFirstQE, "MGC_FindFirstQE");
        bind(FindNextQE, "MGC_FindNextQE");
        bind(FindQEClose, "MGC_FindQEClose");
        bind(Open, "MGC_QE_Open");
        bind(GetSummaryInfo, "MGC_QE_GetSummaryInfo");
        bind(Close, "MGC_QE_Close");
        bind(Restore, "MGC_QE_Restore");
        return ok;
    }
    ~Manager() {
        if (module)
            FreeLibrary(module);
    }
    // Every stored element (an all-zero 136-byte filter but its size).
    std::vector<UUID> List() {
        std::vector<UUID> ids;
        uint8_t filter[136] = {136};
        UUID id{};
        intptr_t h = FindFirstQE(filter, &id);
        if (h == -1)
            return ids;
        do
            ids.push_back(id);
        while (FindNextQE(h, &id) == 0);
        FindQEClose(h);
        return ids;
    }
};

std::string IdText(const void* id) {
    UUID u;
    std::memcpy(&u, id, sizeof u);
    RPC_CSTR t = nullptr;
    std::string s;
    if (UuidToStringA(&u, &t) == RPC_S_OK && t) {
        s = reinterpret_cast<char*>(t);
        RpcStringFreeA(&t);
    }
    return s;
}

// One way of quarantining the test file through the scan.
struct QuarantineCase {
    const char* label;
    uint32_t action;  // 3 move, 8 copy
    int scanKind;     // option 32769 when not -1 (the default, 3, gives the scanner's source)
    bool stored;      // the manager saves the element and the scan reports the action
    bool sourceStays; // of a saved element
};

class ScanQuarantine : public ::testing::TestWithParam<QuarantineCase> {
protected:
    void SetUp() override {
        // The on-demand scan runs in the service, as SYSTEM; so do the restores below.
        winlayer::set_process_token(winlayer::make_logon_token("S-1-5-18", 0));
        install_ = testsupport::install_build();
        std::ofstream(root_.host(install_ + "klt.sig"), std::ios::binary)
            << testpatterns::test_sigfile();
        InstallChild();
        Put("C:\\Scan\\clean.txt", "nothing to see here");
        Put("C:\\Scan\\test.com", testpatterns::test_file());
        lib_ = LoadLibraryExA((install_ + "ScanCore.dll").c_str(), nullptr,
                              LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib_, nullptr) << GetLastError();
        ASSERT_EQ(Api<int(WINAPI*)(unsigned)>("ScanCore_InitializeAPI")(104733), 0);
    }
    void TearDown() override {
        if (lib_)
            FreeLibrary(lib_);
        winlayer::reset_process_token();
    }
    template <class F> F Api(const char* name) {
        auto p = reinterpret_cast<F>(GetProcAddress(lib_, name));
        EXPECT_NE(p, nullptr) << name;
        return p;
    }
    void Put(const std::string& windows, const std::string& content) {
        fs::path host = root_.host(windows);
        fs::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
    }
    std::string Read(const std::string& windows) {
        std::ifstream in(root_.host(windows), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The child reads the store through its own copy of the manager and the engine libraries.
    void InstallChild() {
        std::string to = root_.host(kChildInstall);
        fs::create_directories(to);
        for (const auto& e : fs::directory_iterator(root_.host(install_))) {
            std::string lower = e.path().filename().string();
            for (char& c : lower)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            if (lower == "engineaccess.dll" || lower == "quarhandler.dll" ||
                lower == "quarmanager.dll" || lower.rfind("vrx", 0) == 0 ||
                lower == "cipherapi.dll" || lower == "memstrm.dll")
                fs::copy_file(e.path(), to + "/" + e.path().filename().string(),
                              fs::copy_options::overwrite_existing);
        }
    }
    // A session over the installed build scanning C:\Scan with the case's action.
    // itemType 0x70001 walks the quarantine; flags are then the element mask.
    int Scan(const QuarantineCase& c, unsigned itemType = 0x11002, uint32_t flags = 1) {
        scancore::AnalysisSystemInitData init{};
        init.size = sizeof(init);
        std::snprintf(init.libraryFolder, sizeof(init.libraryFolder), "%s", install_.c_str());
        std::snprintf(init.signatureFolder, sizeof(init.signatureFolder), "%s", install_.c_str());
        void* session =
            Api<void*(WINAPI*)(const void*)>("ScanCore_InitializeAnalysisSystem")(&init);
        EXPECT_NE(session, nullptr);
        if (!session)
            return -1;
        auto set = [&](unsigned id, uintptr_t value) {
            EXPECT_EQ(Api<int(WINAPI*)(void*, unsigned, uintptr_t)>("ScanCore_ConfigureAnalysis")(
                          session, id, value),
                      0)
                << "option " << id;
        };
        set(8193, reinterpret_cast<uintptr_t>(&Callback));
        set(8194, 199);
        set(8195, reinterpret_cast<uintptr_t>(&reported_));
        set(7, reinterpret_cast<uintptr_t>(kStore)); // the quarantine manager's store
        if (c.scanKind >= 0)
            set(32769, static_cast<uintptr_t>(c.scanKind));
        for (const auto& [id, value] : extra_)
            set(id, value);
        set(20481, 2); // through the quarantine manager
        set(2, 0);
        set(1, c.action);
        void* list =
            Api<void*(WINAPI*)(const unsigned*)>("ScanCore_CreateAnalizableItemsList")(nullptr);
        scancore::AnalizableItemData item{};
        item.size = sizeof(item);
        item.szPath = "C:\\Scan";
        item.flags = flags;
        EXPECT_EQ(Api<int(WINAPI*)(void*, unsigned, const void*)>("ScanCore_AddAnalizableItem")(
                      list, itemType, &item),
                  0);
        int rc = Api<int(WINAPI*)(void*, void*)>("ScanCore_Analyse")(session, list);
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalizableItemsList")(list), 0);
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalysisSystem")(session), 0);
        return rc;
    }
    // A first scan moves the test file of C:\Scan into quarantine: the stored elements.
    std::vector<UUID> StoreTestFile() {
        Put("C:\\Scan\\test.com", testpatterns::test_file());
        reported_.clear();
        EXPECT_EQ(Scan(QuarantineCase{"store", 3, 3, true, false}), 0);
        EXPECT_FALSE(fs::exists(root_.host("C:\\Scan\\test.com")));
        return Stored();
    }
    std::vector<UUID> Stored() {
        Manager m;
        EXPECT_TRUE(m.Load(install_ + "QuarManager.dll")) << GetLastError();
        EXPECT_EQ(m.Initialize(3, kStore), 0);
        std::vector<UUID> ids = m.List();
        EXPECT_EQ(m.Finalize(), 0);
        return ids;
    }
    const Reported* Find(const std::string& name) {
        for (const Reported& r : reported_)
            if (r.path.size() >= name.size() &&
                r.path.compare(r.path.size() - name.size(), name.size(), name) == 0)
                return &r;
        return nullptr;
    }
    // Runs `qm_child list` on this machine root: its exit code and the listing it wrote.
    DWORD ChildList(std::string& out) { return Child("list C:\\child.out", out); }
    // Runs `qm_child <args>`; its exit code and what it wrote to C:\child.out.
    DWORD Child(const std::string& args, std::string& out) {
        DeleteFileA("C:\\child.out");
        std::string line = "\"" + testsupport::tests_bin_dir() + "/qm_child\" " + args;
        STARTUPINFOA si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi))
            return 1000 + GetLastError();
        WaitForSingleObject(pi.hProcess, 120000);
        DWORD code = 999;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        out = Read("C:\\child.out");
        return code;
    }

    testsupport::TempRoot root_;
    std::string install_;
    HMODULE lib_ = nullptr;
    std::vector<Reported> reported_;
    std::vector<std::pair<unsigned, uintptr_t>> extra_; // more options for the next scans
};

TEST_P(ScanQuarantine, TheScannedFileIsStoredListedAndRestoredByteExact) {
    const QuarantineCase& c = GetParam();
    const std::string original = Read("C:\\Scan\\test.com");
    ASSERT_FALSE(original.empty());
    EXPECT_EQ(Scan(c), 0);
    const Reported* r = Find("\\test.com");
    ASSERT_NE(r, nullptr);
    const bool inPlace = fs::exists(root_.host("C:\\Scan\\test.com"));
    EXPECT_EQ(Read("C:\\Scan\\clean.txt"), "nothing to see here");

    Manager m;
    ASSERT_TRUE(m.Load(install_ + "QuarManager.dll")) << GetLastError();
    ASSERT_EQ(m.Initialize(3, kStore), 0);
    std::vector<UUID> ids = m.List();
    std::string childListing;
    if (c.stored) {
        EXPECT_EQ(inPlace, c.sourceStays);
        EXPECT_EQ(r->result, c.action);
        ASSERT_EQ(ids.size(), 1u);
        // The scan reported the identifier the store lists.
        EXPECT_EQ(IdText(r->record), IdText(&ids[0]));
    } else {
        // A refused quarantine is not reported as done, and the file is in its place or its
        // only copy is listed in the store, never neither.
        EXPECT_NE(r->result, c.action);
        if (inPlace) {
            EXPECT_EQ(Read("C:\\Scan\\test.com"), original);
            EXPECT_TRUE(ids.empty());
            EXPECT_EQ(ChildList(childListing), 0u);
            EXPECT_EQ(childListing, "");
            EXPECT_EQ(m.Finalize(), 0);
            return;
        }
        ASSERT_EQ(ids.size(), 1u) << "the file is neither in place nor in the store";
    }

    void* e = m.Open(&ids[0]);
    ASSERT_NE(e, nullptr) << GetLastError();
    QELEMENT_SUMMARY_INFO s{};
    s.size = sizeof(s);
    ASSERT_EQ(m.GetSummaryInfo(e, &s), 0);
    EXPECT_STREQ(s.fileName, "test.com");
    EXPECT_STREQ(s.folder, "C:\\Scan\\");
    EXPECT_STRCASEEQ(s.identifier, IdText(&ids[0]).c_str());
    uint32_t source = 0; // the first word of the details after the identifier
    std::memcpy(&source, s.info, sizeof source);
    if (c.stored) {
        EXPECT_EQ(source, 4u); // the scanner
    }
    EXPECT_EQ(m.Close(e), 0);

    // Another process sees the same element through its own library.
    ASSERT_EQ(ChildList(childListing), 0u) << childListing;
    EXPECT_EQ(childListing, IdText(&ids[0]) + " test.com C:\\Scan\\\n");

    // A copy left the original in place: it goes first, so the restore puts it back.
    if (c.stored && c.sourceStays) {
        EXPECT_EQ(Read("C:\\Scan\\test.com"), original);
        ASSERT_TRUE(DeleteFileA("C:\\Scan\\test.com"));
    }
    char place[1040] = {};
    ASSERT_EQ(m.Restore(&ids[0], place, sizeof(place)), 0);
    EXPECT_STREQ(place, "C:\\Scan");
    EXPECT_EQ(Read("C:\\Scan\\test.com"), original);
    EXPECT_TRUE(m.List().empty()); // it left the store
    ASSERT_EQ(ChildList(childListing), 0u) << childListing;
    EXPECT_EQ(childListing, "");
    EXPECT_EQ(m.Finalize(), 0);
}

// A child serves the store (management services, a callback for kinds 1, 2, 4 and 8 writing
// each record to C:\records.txt): the scan's saves in this process, a restore and a removal
// by administrators' children reach its callback through the local RPC service; a plain user's
// child is refused both (5), changes nothing and sends no record.
TEST_F(ScanQuarantine, TheServingProcessSeesTheScansSaveAndAnotherProcesssRestore) {
    DeleteFileA("C:\\records.txt");
    std::string line = "\"" + testsupport::tests_bin_dir() + "/qm_server\" C:\\records.txt";
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    CloseHandle(pi.hThread);
    // The record file once it holds `lines` lines (at most 60 s), else what it holds.
    auto records = [&](size_t lines) {
        std::string text;
        for (int i = 0; i < 600; ++i) {
            text = Read("C:\\records.txt");
            if (size_t(std::count(text.begin(), text.end(), '\n')) >= lines)
                break;
            Sleep(100);
        }
        return text;
    };
    // Runs a qm_child as the account `sid`; this process acts as SYSTEM again afterwards.
    auto childAs = [&](const std::string& sid, const std::string& args, std::string& out) {
        winlayer::set_process_token(winlayer::make_logon_token(sid, 1));
        DWORD r = Child(args, out);
        winlayer::set_process_token(winlayer::make_logon_token("S-1-5-18", 0));
        return r;
    };
    EXPECT_EQ(records(1), "started 0\n");

    const std::string original = Read("C:\\Scan\\test.com");
    EXPECT_EQ(Scan(QuarantineCase{"MoveToQuarantine", 3, 3, true, false}), 0);
    const Reported* r = Find("\\test.com");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->result, 3u);
    const std::string id = IdText(r->record);
    std::string expected = "started 0\n1 1 " + id + "\n";
    EXPECT_EQ(records(2), expected);

    const std::string user = winlayer::add_account("scanuser", false);
    const std::string admin = winlayer::add_account("scanadmin", true);
    ASSERT_FALSE(user.empty());
    ASSERT_FALSE(admin.empty());
    std::string out;
    EXPECT_EQ(childAs(user, "restore " + id, out), 5u) << out;
    EXPECT_EQ(childAs(user, "remove " + id, out), 5u) << out;
    EXPECT_FALSE(fs::exists(root_.host("C:\\Scan\\test.com")));
    EXPECT_EQ(ChildList(out), 0u);
    EXPECT_EQ(out, id + " test.com C:\\Scan\\\n");

    // Records of the refused calls, had any been sent, would come before this one.
    EXPECT_EQ(childAs(admin, "restore " + id, out), 0u) << out;
    EXPECT_EQ(Read("C:\\Scan\\test.com"), original);
    expected += "4 0 " + id + "\n";
    EXPECT_EQ(records(3), expected);

    // The restored file is found again: a second element, which an administrator removes.
    reported_.clear();
    EXPECT_EQ(Scan(QuarantineCase{"MoveToQuarantine", 3, 3, true, false}), 0);
    r = Find("\\test.com");
    ASSERT_NE(r, nullptr);
    const std::string second = IdText(r->record);
    EXPECT_NE(second, id);
    EXPECT_EQ(childAs(admin, "remove " + second, out), 0u) << out;
    expected += "1 1 " + second + "\n2 1 " + second + "\n";
    EXPECT_EQ(records(5), expected);
    EXPECT_EQ(ChildList(out), 0u);
    EXPECT_EQ(out, "");

    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, "Global\\QM_TEST_SERVER_STOP");
    SetEvent(stop);
    if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 9);
    DWORD code = 999;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(stop);
    CloseHandle(pi.hProcess);
}

INSTANTIATE_TEST_SUITE_P(E2eQuarantine, ScanQuarantine,
                         ::testing::Values(QuarantineCase{"MoveToQuarantine", 3, 3, true, false},
                                           QuarantineCase{"CopyToQuarantine", 8, -1, true, true},
                                           // Scan kind 0 gives the element detection source 0,
                                           // which the manager refuses (13).
                                           QuarantineCase{"NoDetectionSource", 3, 0, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace

namespace {

// The quarantine road over the real manager: an element that a first scan stored is listed
// and its file analysed with the current signatures; the walk's action on the file decides
// the element's fate (deleted: it leaves the store; reported only: it stays).
TEST_F(ScanQuarantine, ElementFileIsAnalysedAndItsActionDecidesTheElement) {
    struct Case {
        uint32_t action;
        uint32_t reported; // the element's state
        bool stays;
    } cases[] = {{4, 4, false}, {1, uint32_t(scancore::state::kInfected), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("action " + std::to_string(c.action));
        std::vector<UUID> ids = StoreTestFile();
        ASSERT_EQ(ids.size(), 1u);
        reported_.clear();
        EXPECT_EQ(Scan(QuarantineCase{"walk", c.action, 3, true, false}, 0x70001, 0xFFFFFFFF), 0);
        ASSERT_EQ(reported_.size(), 1u);
        EXPECT_STRCASEEQ(reported_[0].path.c_str(), IdText(&ids[0]).c_str());
        EXPECT_EQ(reported_[0].result, c.reported);
        EXPECT_EQ(Stored().size(), c.stays ? 1u : 0u);
        EXPECT_FALSE(fs::exists(root_.host("C:\\Scan\\test.com"))); // nothing restored
    }
}

} // namespace

namespace {

// The release lists over the real manager. An element stored by a scan carries the detection
// name in its summary (status 1 to 3), which option 2055 releases: the element goes back to its
// place unanalysed, reported with its stored state, although the current signatures still find
// its file. A list naming something else (its path; or option 2057, which holds malware names
// of status 6 only) releases nothing: the file is analysed and deleted, and the element leaves
// the store.
TEST_F(ScanQuarantine, ReleaseListsRestoreTheirElementsUnanalysed) {
    static const char kName[] = "Virus.Test.File\0";
    static const char kPath[] = "C:\\Scan\\test.com\0";
    struct Case {
        unsigned option;
        const char* list;
        bool restored;
    } cases[] = {{2055, kName, true}, {2055, kPath, false}, {2057, kName, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.option) + " " + c.list);
        extra_.clear();
        ASSERT_EQ(StoreTestFile().size(), 1u);
        extra_ = {{c.option, reinterpret_cast<uintptr_t>(c.list)}};
        reported_.clear();
        EXPECT_EQ(Scan(QuarantineCase{"walk", 4, 3, true, false}, 0x70001, 0xFFFFFFFF), 0);
        ASSERT_EQ(reported_.size(), 1u);
        EXPECT_EQ(reported_[0].result, c.restored ? uint32_t(scancore::state::kInfected)
                                                  : uint32_t(scancore::state::kDeleted));
        if (c.restored)
            EXPECT_EQ(Read("C:\\Scan\\test.com"), testpatterns::test_file());
        else
            EXPECT_FALSE(fs::exists(root_.host("C:\\Scan\\test.com")));
        EXPECT_EQ(Stored().size(), 0u);
    }
}

} // namespace

namespace {

// Elements whose file the engine repairs or cannot analyse, over the real manager. A curable
// detection is cured inside the element's file, and the element goes back to its place with
// the cleaned content, reported as disinfected. A file the engine cannot analyse keeps its
// element in quarantine, reported with 8196, whatever the action asks.
TEST_F(ScanQuarantine, CuredElementsAreRestoredAndUnanalysableOnesStay) {
    const std::string curable = "qs-curable-pattern-three:4c21e0";
    const std::string locked = "qs-locked-content-four:9e07aa";
    auto signatures = [&](const std::string& ndb) {
        std::ofstream(root_.host(install_ + "klt.sig"), std::ios::binary | std::ios::trunc)
            << vrx::build_sigfile(vrx::standard_sigfile(7, 20261216, ndb));
    };
    auto line = [](const char* name, const std::string& pattern) {
        return std::string(name) + ":0:*:" + vrx::to_hex(pattern.data(), pattern.size()) + "\n";
    };
    struct Case {
        const char* name;
        std::string firstNdb, walkNdb; // the signatures of the storing scan and of the walk
        uint32_t action;
        uint32_t reported;
        bool stays;
        const char* restored; // the file's content in its place afterwards, or null
    } cases[] = {
        {"cured", line("Virus.Curable.Three", curable), line("Virus.Curable.Three", curable),
         uint32_t(scancore::action::kDisinfect), uint32_t(scancore::state::kDisinfected), false,
         "head  tail"},
        {"unanalysable", line("Trojan.Harmless.One", testpatterns::kHarmlessOne),
         line("Unanalysable.Locked.Four", locked), uint32_t(scancore::action::kDelete),
         uint32_t(scancore::state::kNotAnalysable2), true, nullptr},
    };
    std::string content[] = {"head " + curable + " tail",
                             std::string("head ") + testpatterns::kHarmlessOne + " " + locked};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        signatures(c.firstNdb);
        Put("C:\\Scan\\test.com", content[i]);
        ASSERT_TRUE(Stored().empty()) << "left by the row before";
        reported_.clear();
        EXPECT_EQ(Scan(QuarantineCase{"store", 3, 3, true, false}), 0);
        ASSERT_EQ(Stored().size(), 1u);
        signatures(c.walkNdb);
        reported_.clear();
        EXPECT_EQ(Scan(QuarantineCase{"walk", c.action, 3, true, false}, 0x70001, 0xFFFFFFFF), 0);
        ASSERT_EQ(reported_.size(), 1u);
        EXPECT_EQ(reported_[0].result, c.reported);
        EXPECT_EQ(Stored().size(), c.stays ? 1u : 0u);
        if (c.restored)
            EXPECT_EQ(Read("C:\\Scan\\test.com"), c.restored);
        else
            EXPECT_FALSE(fs::exists(root_.host("C:\\Scan\\test.com")));
        if (c.stays) {
            Manager m;
            ASSERT_TRUE(m.Load(install_ + "QuarManager.dll"));
            ASSERT_EQ(m.Initialize(3, kStore), 0);
            std::vector<UUID> ids = m.List();
            ASSERT_EQ(ids.size(), 1u);
            char path[MAX_PATH] = {};
            EXPECT_EQ(m.Restore(&ids[0], path, sizeof path), 0); // the fixture's clean-up
            EXPECT_EQ(m.Finalize(), 0);
            DeleteFileA("C:\\Scan\\test.com");
        }
    }
}

} // namespace
