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

#include "scancore_exports.h"
#include "support/install.h"
#include "support/machine_root.h"
#include "advapi/accounts.h"
#include "advapi/token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
    uint32_t error = 0;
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
    out.error = r->object->error;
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
    void* (*Create)() = nullptr;
    void* (*AddComponent)(void*, const QELEMENT_COMPONENT_INFO*) = nullptr;
    int (*CommitComponent)(void*) = nullptr;
    int (*CloseComponent)(void*) = nullptr;
    int (*Save)(void*, const QELEMENT_INFO*, UUID*) = nullptr;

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
        bind(Create, "MGC_QE_Create");
        bind(AddComponent, "MGC_QE_AddComponent");
        bind(CommitComponent, "MGC_QE_CommitComponent");
        bind(CloseComponent, "MGC_QE_CloseComponent");
        bind(Save, "MGC_QE_Save");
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
        lib_ = scancoretest::Load(install_);
        ASSERT_NE(lib_, nullptr) << GetLastError();
        ASSERT_EQ(Api<int(WINAPI*)(unsigned)>("ScanCore_InitializeAPI")(104733), 0);
    }
    void TearDown() override {
        if (lib_)
            FreeLibrary(lib_);
        winlayer::reset_process_token();
    }
    template <class F> F Api(const char* name) { return scancoretest::Export<F>(lib_, name); }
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

// The quarantine road over the real manager, end to end: a first scan in quarantine mode 2
// moves C:\Scan\test.com into the store (a virus gives the element summary status 1, a
// heuristic find status 6), then a walk of the quarantine (item 0x70001) with other signatures
// decides the element's fate:
// - every file deleted: the element leaves the store (4);
// - the detection only reported: the element stays as it was (4098);
// - every file cured: the element goes back to its place with the cleaned content (2);
// - a file the engine cannot analyse: the element stays, reported with 8196, whatever the
//   action asks;
// - status 5 to 9 and a detection no disinfection removes (a heuristic find): what could be
//   cleaned is, and the content is stored back into the element (8197), which keeps its
//   place, so that a later restore puts the cleaned file where the original was;
// - a release list naming the element (option 2055 the detection name of status 1 to 3,
//   option 2057 the label of status 6): it goes back unanalysed, reported with its stored
//   state, although the current signatures still find its file; a list naming something else,
//   or the list of the other statuses, releases nothing.
// An element that stays is restored by the test afterwards: what comes back is its content.
TEST_F(ScanQuarantine, WalkOfTheStoreDecidesEachElementsFate) {
    const std::string curable = "qs-curable-pattern-three:4c21e0";
    const std::string locked = "qs-locked-content-four:9e07aa";
    const std::string flagged = "qs-suspect-pattern-six:52b9f1";
    const std::string virus = testpatterns::test_file();
    auto line = [](const char* name, const std::string& pattern) {
        return std::string(name) + ":0:*:" + vrx::to_hex(pattern.data(), pattern.size()) + "\n";
    };
    const std::string virusNdb = line(testpatterns::kNameTestFile, virus);
    const std::string curableNdb = line("Virus.Curable.Three", curable);
    const std::string heuristicNdb = line("Heuristics.Suspect.Six", flagged);
    const std::string list2055("Virus.Test.File\0", 16);
    const std::string listPath("C:\\Scan\\test.com\0", 17);
    const std::string listLabel("EXE\0", 4);
    const uint32_t infected = uint32_t(scancore::state::kInfected);
    const uint32_t suspicious = uint32_t(scancore::state::kSuspicious);
    struct Store {
        std::string content; // of C:\Scan\test.com when the first scan stores it
        std::string ndb;     // the signatures of the storing scan
        uint32_t status;     // the stored element's summary status
    };
    struct Walk {
        std::string ndb;
        uint32_t action, suspectAction; // options 1 and 4
        unsigned listOption;            // a release list, 0 for none
        std::string list;
    };
    struct Outcome {
        uint32_t reported;                  // the element's state
        std::optional<std::string> inPlace; // C:\Scan\test.com after the walk
        std::optional<std::string> kept;    // the element's content when it stays
    };
    struct Row {
        const char* name;
        Store store;
        Walk walk;
        Outcome outcome;
    };
    const std::string unanalysable =
        std::string("head ") + testpatterns::kHarmlessOne + " " + locked;
    const Store storedVirus{virus, virusNdb, 1};
    const Store storedCurable{"head " + curable + " tail", curableNdb, 1};
    const Store storedLocked{unanalysable, line(testpatterns::kNameOne, testpatterns::kHarmlessOne),
                             1};
    const Store storedSuspect{"MZ head " + flagged + " tail", heuristicNdb, 6};
    // A heuristic find with a curable virus beside it.
    const Store storedMixed{"MZ head " + curable + " " + flagged + " tail", heuristicNdb, 6};
    const std::string mixedCured = "MZ head  " + flagged + " tail";
    const Row rows[] = {
        {"deleted", storedVirus, {virusNdb, 4, 4, 0, ""}, {4, {}, {}}},
        {"reported only", storedVirus, {virusNdb, 1, 1, 0, ""}, {infected, {}, virus}},
        {"cured", storedCurable, {curableNdb, 2, 2, 0, ""}, {2, "head  tail", {}}},
        {"unanalysable",
         storedLocked,
         {line("Unanalysable.Locked.Four", locked), 4, 4, 0, ""},
         {8196, {}, unanalysable}},
        // Status 6: the virus is cured, and the heuristic find, which no disinfection removes,
        // keeps the element in quarantine with the cured content.
        {"stored back",
         storedMixed,
         {curableNdb + heuristicNdb, 2, 1, 0, ""},
         {8197, {}, mixedCured}},
        // Status 6 and only the curable virus: cured, the element goes back to its place.
        {"status 6 cured", storedMixed, {curableNdb, 2, 1, 0, ""}, {2, mixedCured, {}}},
        {"released by name", storedVirus, {virusNdb, 4, 4, 2055, list2055}, {infected, virus, {}}},
        {"2055 names a path", storedVirus, {virusNdb, 4, 4, 2055, listPath}, {4, {}, {}}},
        {"2057 on status 1", storedVirus, {virusNdb, 4, 4, 2057, list2055}, {4, {}, {}}},
        {"released by label",
         storedSuspect,
         {heuristicNdb, 4, 4, 2057, listLabel},
         {suspicious, storedSuspect.content, {}}},
        {"2055 on status 6", storedSuspect, {heuristicNdb, 4, 4, 2055, listLabel}, {4, {}, {}}},
    };
    auto signatures = [&](const std::string& ndb) {
        std::ofstream(root_.host(install_ + "klt.sig"), std::ios::binary | std::ios::trunc)
            << vrx::build_sigfile(vrx::standard_sigfile(7, 20261216, ndb));
    };
    for (const Row& c : rows) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Stored().empty()) << "left by the row before";
        signatures(c.store.ndb);
        Put("C:\\Scan\\test.com", c.store.content);
        extra_ = {{4, 3}}; // suspects are moved to quarantine too
        reported_.clear();
        EXPECT_EQ(Scan(QuarantineCase{"store", 3, 3, true, false}), 0);
        ASSERT_FALSE(fs::exists(root_.host("C:\\Scan\\test.com")));
        Manager m;
        ASSERT_TRUE(m.Load(install_ + "QuarManager.dll")) << GetLastError();
        ASSERT_EQ(m.Initialize(3, kStore), 0);
        std::vector<UUID> ids = m.List();
        ASSERT_EQ(ids.size(), 1u);
        void* e = m.Open(&ids[0]);
        ASSERT_NE(e, nullptr);
        QELEMENT_SUMMARY_INFO s{};
        s.size = sizeof s;
        ASSERT_EQ(m.GetSummaryInfo(e, &s), 0);
        EXPECT_EQ(m.Close(e), 0);
        uint32_t status = 0;
        std::memcpy(&status, s.info + (4656 - 44), sizeof status);
        EXPECT_EQ(status, c.store.status);
        if (c.walk.listOption == 2057 && c.store.status == 6) {
            EXPECT_STREQ(s.label, "EXE"); // what the list names
        }

        signatures(c.walk.ndb);
        extra_ = {{4, c.walk.suspectAction}};
        if (c.walk.listOption)
            extra_.push_back({c.walk.listOption, reinterpret_cast<uintptr_t>(c.walk.list.c_str())});
        reported_.clear();
        EXPECT_EQ(Scan(QuarantineCase{"walk", c.walk.action, 3, true, false}, 0x70001, 0xFFFFFFFF),
                  0);
        ASSERT_EQ(reported_.size(), 1u);
        EXPECT_STRCASEEQ(reported_[0].path.c_str(), IdText(&ids[0]).c_str());
        EXPECT_EQ(reported_[0].result, c.outcome.reported);
        EXPECT_EQ(reported_[0].error, 0u);
        if (c.outcome.inPlace)
            EXPECT_EQ(Read("C:\\Scan\\test.com"), *c.outcome.inPlace);
        else
            EXPECT_FALSE(fs::exists(root_.host("C:\\Scan\\test.com")));
        std::vector<UUID> left = m.List();
        EXPECT_EQ(left.size(), c.outcome.kept ? 1u : 0u);
        if (c.outcome.kept && left.size() == 1) {
            EXPECT_EQ(IdText(&left[0]), IdText(&ids[0])); // the same element, kept
            char place[1040] = {};
            EXPECT_EQ(m.Restore(&left[0], place, sizeof place), 0);
            EXPECT_STREQ(place, "C:\\Scan");
            EXPECT_EQ(Read("C:\\Scan\\test.com"), *c.outcome.kept);
        }
        EXPECT_EQ(m.Finalize(), 0);
        DeleteFileA("C:\\Scan\\test.com");
    }
}

} // namespace

namespace {

// An element of two files, stored as the resident protection stores one (through the manager's
// own exports, source 6): a walk that cures both files, that decides a store-back on the first,
// or that deletes one and finds the other clean leaves it in quarantine as it was stored. A
// restore would bring the other file back as it was stored, a store-back would leave it out;
// the test's restore gets both back unchanged.
TEST_F(ScanQuarantine, ElementsOfSeveralFilesStayAsTheyWereStored) {
    const std::string curable = "qs-curable-pattern-three:4c21e0";
    const std::string flagged = "qs-suspect-pattern-six:52b9f1";
    auto line = [](const char* name, const std::string& pattern) {
        return std::string(name) + ":0:*:" + vrx::to_hex(pattern.data(), pattern.size()) + "\n";
    };
    const std::string curableNdb = line("Virus.Curable.Three", curable);
    const std::string main = "MZ head " + curable + " " + flagged + " tail";
    const std::string other = "MZ other " + curable + " end";
    struct Row {
        const char* name;
        std::string ndb;
        uint32_t action;
    } rows[] = {{"both cured", curableNdb, 2},
                {"store-back decided", curableNdb + line("Heuristics.Suspect.Six", flagged), 2},
                // Neither removed nor restored: the clean file is analysed after the deleted one.
                {"one deleted, one clean", line("Virus.Flagged.Six", flagged), 4}};
    for (const Row& c : rows) {
        SCOPED_TRACE(c.name);
        Put("C:\\Scan\\test.com", main);
        Put("C:\\Scan\\other.dll", other);
        Manager m;
        ASSERT_TRUE(m.Load(install_ + "QuarManager.dll")) << GetLastError();
        ASSERT_EQ(m.Initialize(3, kStore), 0);
        void* e = m.Create();
        ASSERT_NE(e, nullptr) << GetLastError();
        uint32_t relation = 1;
        for (const char* path : {"C:\\Scan\\test.com", "C:\\Scan\\other.dll"}) {
            QELEMENT_COMPONENT_INFO component{};
            component.type = 1;
            component.file.path = path;
            component.file.relation = relation;
            component.file.engine = 16;
            relation = 2;
            void* h = m.AddComponent(e, &component);
            ASSERT_NE(h, nullptr) << GetLastError();
            EXPECT_EQ(m.CommitComponent(h), 0);
            EXPECT_EQ(m.CloseComponent(h), 0);
        }
        auto info = std::make_unique<QELEMENT_INFO>();
        std::memset(info.get(), 0, sizeof *info);
        info->size = sizeof *info;
        std::snprintf(info->name, sizeof info->name, "C:\\Scan\\test.com");
        info->scanKindMask = 2; // the resident protection
        info->quarantineType = 6;
        info->moved = 1;
        GetSystemTime(&info->created);
        UUID id{};
        ASSERT_EQ(m.Save(e, info.get(), &id), 0);
        EXPECT_EQ(m.Close(e), 0);
        ASSERT_TRUE(DeleteFileA("C:\\Scan\\test.com"));
        ASSERT_TRUE(DeleteFileA("C:\\Scan\\other.dll"));

        std::ofstream(root_.host(install_ + "klt.sig"), std::ios::binary | std::ios::trunc)
            << vrx::build_sigfile(vrx::standard_sigfile(7, 20261216, c.ndb));
        extra_ = {{4, 1}};
        reported_.clear();
        EXPECT_EQ(Scan(QuarantineCase{"walk", c.action, 3, true, false}, 0x70001, 0xFFFFFFFF), 0);
        ASSERT_EQ(reported_.size(), 1u);
        EXPECT_EQ(reported_[0].result, uint32_t(scancore::state::kSuspicious));
        EXPECT_EQ(reported_[0].error, 0u);
        EXPECT_FALSE(fs::exists(root_.host("C:\\Scan\\test.com")));
        EXPECT_FALSE(fs::exists(root_.host("C:\\Scan\\other.dll")));
        std::vector<UUID> left = m.List();
        ASSERT_EQ(left.size(), 1u);
        char place[1040] = {};
        EXPECT_EQ(m.Restore(&left[0], place, sizeof place), 0);
        EXPECT_EQ(Read("C:\\Scan\\test.com"), main);
        EXPECT_EQ(Read("C:\\Scan\\other.dll"), other);
        EXPECT_EQ(m.Finalize(), 0);
        DeleteFileA("C:\\Scan\\test.com");
        DeleteFileA("C:\\Scan\\other.dll");
    }
}

} // namespace
