// A folder scanned end to end through the scanning library's exports, as the on-demand scan
// drives it: the build installed in a temporary machine root with the real engine access layer
// and analysis libraries, a folder tree carrying the test patterns, and the caller's callback
// reading every report. Each action is checked on the file on disk.
#include "items/items.h"
#include "notify/notifier.h"
#include "session/session.h"
#include "objects/analizable.h"
#include "standin_control.h"
#include "test_patterns.h"

#include "scancore_exports.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <strings.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "support/tree_path.h"

namespace {

namespace fs = std::filesystem;
using scancore::AnalizableInfo;
using scancore::MalwareDetectionRecord;

using InitBlock = scancore::AnalysisSystemInitData;

// What the callback saw: one entry per object result (message 128).
struct Result {
    std::string path;
    uint32_t result = 0;
    uint32_t count = 0;
    std::string detection; // name of the first detection of the chain
    DWORD thread = 0;      // the thread the report came on
};

struct Seen {
    std::vector<Result> results;
    std::vector<std::string> detections; // message 2, by path
    std::vector<uint32_t> events;        // message 64
    std::vector<uint32_t> eventValues;   // the value of each message 64
    scancore::CountersRecord counters{}; // the last counters record (message 1)
    int questions = 0;
    uint32_t questionMask = 0;
    uint32_t answer = 4;      // the answer to a question (delete)
    int stopAfter = -1;       // answer stop to the n-th object result
    int deleteAt = -1;        // after the n-th object result, delete the files below deleteFolder
    std::string deleteFolder; // host path
};

int WINAPI Callback(int message, void* record, void* context) {
    auto& seen = *static_cast<Seen*>(context);
    switch (message) {
    case 2: {
        auto* r = static_cast<uint32_t*>(record);
        const AnalizableInfo* info = *reinterpret_cast<AnalizableInfo* const*>(r + 2);
        seen.detections.push_back(info->path ? info->path : "");
        break;
    }
    case 4: {
        auto* q = static_cast<uint8_t*>(record);
        // {size, object, kind, action, flag, data[52], allowed} in natural layout.
        struct Q {
            uint32_t size;
            const void* object;
            uint32_t kind;
            uint32_t action;
            uint32_t flag;
            uint8_t data[52];
            uint32_t allowed;
        };
        auto* question = reinterpret_cast<Q*>(q);
        ++seen.questions;
        seen.questionMask = question->allowed;
        question->action = seen.answer;
        break;
    }
    case 1:
        seen.counters = *static_cast<const scancore::CountersRecord*>(record);
        break;
    case 64:
        seen.events.push_back(static_cast<uint32_t*>(record)[1]);
        seen.eventValues.push_back(static_cast<uint32_t*>(record)[2]);
        break;
    case 128: {
        struct R {
            uint32_t size;
            const AnalizableInfo* object;
            uint32_t count;
            const MalwareDetectionRecord* chain;
            const uint8_t* detail;
            uint32_t detailLength;
        };
        auto* r = static_cast<R*>(record);
        Result out;
        out.path = r->object && r->object->path ? r->object->path : "";
        out.result = r->object ? r->object->result : 0;
        out.count = r->count;
        if (r->chain && r->chain->name)
            out.detection = r->chain->name;
        out.thread = GetCurrentThreadId();
        seen.results.push_back(out);
        if (seen.deleteAt >= 0 && int(seen.results.size()) == seen.deleteAt)
            for (auto& e : std::filesystem::recursive_directory_iterator(seen.deleteFolder))
                if (e.is_regular_file())
                    std::filesystem::remove(e.path());
        if (seen.stopAfter >= 0 && int(seen.results.size()) > seen.stopAfter)
            return 1;
        break;
    }
    }
    return 0;
}

class ScanFolder : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        std::ofstream(root_.host(install_ + "klt.sig"), std::ios::binary)
            << testpatterns::test_sigfile();
        fs::copy_file(QUARMANAGER_TESTLIB, root_.host(install_ + "QuarManager.dll"),
                      fs::copy_options::overwrite_existing);
        Put("C:\\Scan\\clean.txt", "nothing to see here");
        Put("C:\\Scan\\test.com", testpatterns::test_file());
        Put("C:\\Scan\\sub\\one.txt", std::string("before ") + testpatterns::kHarmlessOne);
        Put("C:\\Scan\\sub\\deeper\\two.txt", testpatterns::kHarmlessTwo);
        lib_ = scancoretest::Load(install_);
        ASSERT_NE(lib_, nullptr) << GetLastError();
        ASSERT_EQ(Api<int(WINAPI*)(unsigned)>("ScanCore_InitializeAPI")(104733), 0);
    }
    void TearDown() override { scancoretest::Unload(lib_, session_); }
    template <class F> F Api(const char* name) { return scancoretest::Export<F>(lib_, name); }
    void Put(const std::string& windows, const std::string& content) {
        fs::path host = root_.host(windows);
        fs::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
    }
    bool Exists(const std::string& windows) { return fs::exists(root_.host(windows)); }
    std::vector<std::string> Listing(const std::string& windows) {
        std::vector<std::string> names;
        if (fs::exists(root_.host(windows)))
            for (auto& e : fs::directory_iterator(root_.host(windows)))
                names.push_back(e.path().filename().string());
        return names;
    }
    void Open() {
        InitBlock init{};
        init.size = sizeof(init);
        std::snprintf(init.libraryFolder, sizeof(init.libraryFolder), "%s", install_.c_str());
        std::snprintf(init.signatureFolder, sizeof(init.signatureFolder), "%s", install_.c_str());
        session_ = Api<void*(WINAPI*)(const void*)>("ScanCore_InitializeAnalysisSystem")(&init);
        ASSERT_NE(session_, nullptr);
        Set(8193, reinterpret_cast<uintptr_t>(&Callback));
        Set(8194, 199);
        Set(8195, reinterpret_cast<uintptr_t>(&seen_));
        Set(1039, 10); // follow-up cycles, as the on-demand scan sets them
    }
    void Set(unsigned id, uintptr_t value) {
        EXPECT_EQ(Api<int(WINAPI*)(void*, unsigned, uintptr_t)>("ScanCore_ConfigureAnalysis")(
                      session_, id, value),
                  0)
            << "option " << id;
    }
    // Analyses the folder (recursively) in one list; returns the result code.
    int Scan(const char* folder = "C:\\Scan", scancore::ResumeRecord* resume = nullptr) {
        void* list =
            Api<void*(WINAPI*)(const unsigned*)>("ScanCore_CreateAnalizableItemsList")(nullptr);
        EXPECT_NE(list, nullptr);
        scancore::AnalizableItemData item{};
        item.size = sizeof(item);
        item.szPath = folder;
        item.flags = 1;
        item.pResume = resume;
        EXPECT_EQ(Api<int(WINAPI*)(void*, unsigned, const void*)>("ScanCore_AddAnalizableItem")(
                      list, 0x11002, &item),
                  0);
        int rc = Api<int(WINAPI*)(void*, void*)>("ScanCore_Analyse")(session_, list);
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalizableItemsList")(list), 0);
        return rc;
    }
    // Object results by the file name at the end of their path.
    std::map<std::string, std::vector<Result>> ByName() {
        std::map<std::string, std::vector<Result>> out;
        for (auto& r : seen_.results) {
            std::string name = r.path.substr(r.path.find_last_of('\\') + 1);
            out[name].push_back(r);
        }
        return out;
    }

    testsupport::TempRoot root_;
    std::string install_;
    HMODULE lib_ = nullptr;
    void* session_ = nullptr;
    Seen seen_;
};

TEST_F(ScanFolder, ReportsEveryObjectOnceAndEachDetectionByName) {
    Open();
    Set(1, 1); // ignore: report only
    Set(2, 0);
    EXPECT_EQ(Scan(), 0);
    auto results = ByName();
    const std::map<std::string, std::string> expected = {{"test.com", testpatterns::kNameTestFile},
                                                         {"one.txt", testpatterns::kNameOne},
                                                         {"two.txt", testpatterns::kNameTwo}};
    for (auto& [name, detection] : expected) {
        ASSERT_EQ(results[name].size(), 1u) << name;
        EXPECT_GE(results[name][0].count, 1u) << name;
        EXPECT_EQ(results[name][0].detection, detection) << name;
        EXPECT_EQ(results[name][0].result, 4098u) << name; // infected, left alone
    }
    ASSERT_EQ(results["clean.txt"].size(), 1u);
    EXPECT_EQ(results["clean.txt"][0].count, 0u);
    EXPECT_EQ(results["clean.txt"][0].result, 4097u);
    EXPECT_EQ(seen_.detections.size(), 3u);
    ASSERT_GE(seen_.events.size(), 2u);
    EXPECT_EQ(seen_.events.front(), 1u);
    EXPECT_EQ(seen_.events.back(), 2u);
    EXPECT_TRUE(Exists("C:\\Scan\\test.com"));
    EXPECT_TRUE(Exists("C:\\Scan\\sub\\one.txt"));

    // A second run of the same session reports the same again.
    seen_ = Seen{};
    EXPECT_EQ(Scan(), 0);
    EXPECT_EQ(ByName()["test.com"].size(), 1u);
    EXPECT_EQ(seen_.detections.size(), 3u);
}

// One action per case, applied to the test file and checked on disk.
struct ActionCase {
    const char* label;
    uint32_t action;
    uint32_t result; // reported state
    bool sourceStays;
    const char* folderOption; // option 6 (move folder)
};

class ScanFolderAction : public ScanFolder, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ScanFolderAction, AppliesTheActionToTheFile) {
    const ActionCase& c = GetParam();
    Open();
    Set(2, 0); // no secondary action: the case's action alone decides
    if (c.folderOption) {
        fs::create_directories(root_.host(c.folderOption));
        Set(6, reinterpret_cast<uintptr_t>(c.folderOption));
    }
    if (c.action == 3 || c.action == 8)
        Set(20481, 2); // through the quarantine manager
    Set(1, c.action);
    EXPECT_EQ(Scan(), 0);
    auto results = ByName();
    ASSERT_EQ(results["test.com"].size(), 1u);
    EXPECT_EQ(results["test.com"][0].result, c.result);
    EXPECT_EQ(Exists("C:\\Scan\\test.com"), c.sourceStays);
    if (c.action == 5) { // renamed beside the original: clean.txt, sub and the new name
        auto names = Listing("C:\\Scan");
        EXPECT_EQ(names.size(), 3u);
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& n) { return n.rfind("test.", 0) == 0; }),
                  1);
    }
    if (c.folderOption) {
        EXPECT_FALSE(Listing(c.folderOption).empty());
    }
    // The clean file is never touched.
    EXPECT_TRUE(Exists("C:\\Scan\\clean.txt"));
}

INSTANTIATE_TEST_SUITE_P(Actions, ScanFolderAction,
                         ::testing::Values(ActionCase{"Delete", 4, 4, false, nullptr},
                                           ActionCase{"Disinfect", 2, 4, false,
                                                      nullptr}, // the stand-in removes it
                                           ActionCase{"Rename", 5, 5, false, nullptr},
                                           ActionCase{"Move", 6, 6, false, "C:\\Moved"},
                                           ActionCase{"CopyToQuarantine", 8, 8, true, nullptr},
                                           ActionCase{"MoveToQuarantine", 3, 3, false, nullptr}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ScanFolder, TheAsynchronousEngineReportsItsObjectsOnceEach) {
    // Executables without a synchronous detection go on to the scan engine.
    Put("C:\\Scan\\prog.exe", std::string("MZ") + std::string(300, '\0') + "clean image");
    Put("C:\\Scan\\bad.exe",
        std::string("MZ") + std::string(300, '\0') + testpatterns::kHarmlessTwo);
    Open();
    Set(1, 1);
    Set(2, 0);
    Set(28673, 1); // clean objects go on to the scan engine, which reports them itself
    EXPECT_EQ(Scan(), 0);
    auto results = ByName();
    for (const char* name : {"clean.txt", "test.com", "one.txt", "two.txt", "prog.exe", "bad.exe"})
        EXPECT_EQ(results[name].size(), 1u) << name;
    EXPECT_EQ(results["test.com"][0].detection, testpatterns::kNameTestFile);
    EXPECT_EQ(results["bad.exe"][0].detection, testpatterns::kNameTwo);
    EXPECT_EQ(results["clean.txt"][0].count, 0u);
    EXPECT_EQ(results["prog.exe"][0].count, 0u);
    // The clean executable's verdict came from an engine thread, the others from the run's.
    EXPECT_NE(results["prog.exe"][0].thread, GetCurrentThreadId());
    EXPECT_EQ(results["clean.txt"][0].thread, GetCurrentThreadId());
    EXPECT_EQ(seen_.detections.size(), 4u);
}

// A clean executable goes on to the engine with what its detection found nothing with. With
// the detection's own signature file the engine has nothing to add: it reads and matches no
// object, and the run reports what it reported before. With a signature file of its own
// (another number, one pattern more) the engine matches every such object and finds what only
// it knows.
TEST_F(ScanFolder, TheEngineMatchesOnlyWithSignaturesTheDetectionDidNotApply) {
    const std::string onlyEngine = "qs-engine-only-pattern:5d21c0";
    Put("C:\\Scan\\prog.exe", std::string("MZ") + std::string(300, '\0') + "clean image");
    Put("C:\\Scan\\late.exe", std::string("MZ") + std::string(300, '\0') + onlyEngine);
    std::string ndb = testpatterns::test_ndb() + "Trojan.Engine.Only:0:*:" +
                      vrx::to_hex(onlyEngine.data(), onlyEngine.size()) + "\n";
    Put("C:\\EngineSigs\\klt.sig",
        vrx::build_sigfile(vrx::standard_sigfile(8, 20261217, ndb, testpatterns::test_hdb())));
    // The library the session binds; loaded here too, for its test control.
    HMODULE engineLib =
        LoadLibraryExA((install_ + "QMNEngAv.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(engineLib, nullptr);
    auto control = reinterpret_cast<int (*)(int, const char*, long long, char*, unsigned)>(
        GetProcAddress(engineLib, "QMNEngAv_TestControl"));
    ASSERT_NE(control, nullptr);
    auto run = [&](const char* engineSignatures) {
        seen_ = Seen{};
        Open();
        Set(1, 1);
        Set(2, 0);
        Set(28673, 1);
        Set(28676, 2);
        if (engineSignatures)
            Set(28678, reinterpret_cast<uintptr_t>(engineSignatures));
        int before = control(STANDIN_RECORD_COUNT, "QMNENGAV_Match", 0, nullptr, 0);
        EXPECT_EQ(Scan(), 0);
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalysisSystem")(session_), 0);
        session_ = nullptr;
        return control(STANDIN_RECORD_COUNT, "QMNENGAV_Match", 0, nullptr, 0) - before;
    };
    EXPECT_EQ(run(nullptr), 0);
    auto same = ByName();
    for (const char* name : {"clean.txt", "test.com", "one.txt", "two.txt", "prog.exe", "late.exe"})
        EXPECT_EQ(same[name].size(), 1u) << name;
    EXPECT_EQ(same["late.exe"][0].count, 0u);
    EXPECT_NE(same["late.exe"][0].thread, GetCurrentThreadId()); // the engine's answer
    EXPECT_EQ(seen_.detections.size(), 3u);

    EXPECT_EQ(run("C:\\EngineSigs"), 2); // prog.exe and late.exe
    auto own = ByName();
    ASSERT_EQ(own["late.exe"].size(), 1u);
    EXPECT_EQ(own["late.exe"][0].detection, "Trojan.Engine.Only");
    EXPECT_EQ(own["prog.exe"].size(), 1u);
    EXPECT_EQ(own["prog.exe"][0].count, 0u);
    EXPECT_EQ(seen_.detections.size(), 4u);
    FreeLibrary(engineLib);
}

TEST_F(ScanFolder, AskAnswersWithTheCallersChoiceOnce) {
    Open();
    Set(2, 0);
    Set(1, 256);
    seen_.answer = 4; // delete
    EXPECT_EQ(Scan(), 0);
    EXPECT_GE(seen_.questions, 1);
    EXPECT_TRUE(seen_.questionMask & 0x04);
    EXPECT_TRUE(seen_.questionMask & 0x08);
    EXPECT_FALSE(Exists("C:\\Scan\\test.com"));
    EXPECT_EQ(ByName()["test.com"][0].result, 4u);
}

// A file whose kept security descriptor is damaged (40 bytes of an absolute-form descriptor,
// whose words once were followed as pointers) neither crashes the walk nor hides the rest of
// the folder: the run completes and every other file is reported as usual.
TEST_F(ScanFolder, AFileWithADamagedKeptDescriptorDoesNotStopTheWalk) {
    Put("C:\\Scan\\damaged.txt", testpatterns::kHarmlessOne);
    unsigned char absolute[40] = {1, 0, 0x04, 0x80}; // revision 1, DACL present, not self-relative
    for (int i = 4; i < 40; i += 4)
        absolute[i] = 0x41; // owner, group, SACL and DACL "pointers"
    fs::path host = root_.host("C:\\Scan\\damaged.txt");
    ASSERT_EQ(setxattr(host.c_str(), "user.winlayer.sd", absolute, sizeof absolute, 0), 0);
    Open();
    Set(1, 1);
    Set(2, 0);
    EXPECT_EQ(Scan(), 0);
    auto results = ByName();
    for (const char* name : {"test.com", "one.txt", "two.txt"})
        EXPECT_EQ(results[name].size(), 1u) << name;
    EXPECT_LE(results["damaged.txt"].size(), 1u);
    EXPECT_TRUE(Exists("C:\\Scan\\damaged.txt"));
}

TEST_F(ScanFolder, ExcludedFolderIsLeftOutButNotItsNamesakes) {
    Put("C:\\Scan\\subway\\three.txt", testpatterns::kHarmlessOne);
    Open();
    Set(1, 1);
    static const char excluded[] = "C:\\Scan\\sub\0C:\\Scan\\clean.txt\0";
    Set(2053, reinterpret_cast<uintptr_t>(excluded));
    EXPECT_EQ(Scan(), 0);
    auto results = ByName();
    EXPECT_EQ(results.count("one.txt"), 0u);
    EXPECT_EQ(results.count("two.txt"), 0u);
    EXPECT_EQ(results.count("clean.txt"), 0u); // an exact match excludes
    ASSERT_EQ(results["three.txt"].size(), 1u);
    EXPECT_EQ(results["three.txt"][0].detection, testpatterns::kNameOne);
    EXPECT_EQ(results["test.com"].size(), 1u);
}

TEST_F(ScanFolder, FindsThePatternInsideAnArchiveAndResumesWhereTold) {
    Put("C:\\Scan\\packed.zip", testpatterns::zip_store("inner.com", testpatterns::test_file()));
    Open();
    Set(1, 1);
    EXPECT_EQ(Scan(), 0);
    auto results = ByName();
    ASSERT_EQ(results["packed.zip"].size(), 1u);
    EXPECT_EQ(results["packed.zip"][0].detection, testpatterns::kNameTestFile);

    // Resuming at sub\deeper skips what comes before it in the walk.
    seen_ = Seen{};
    scancore::ResumeRecord resume{};
    resume.present = 1;
    resume.kind = 2;
    std::snprintf(resume.path, sizeof(resume.path), "C:\\Scan\\sub\\deeper");
    EXPECT_EQ(Scan("C:\\Scan", &resume), 0);
    results = ByName();
    EXPECT_EQ(results.count("clean.txt"), 0u);
    EXPECT_EQ(results.count("packed.zip"), 0u);
    EXPECT_EQ(results["two.txt"].size(), 1u);
}

TEST_F(ScanFolder, StopFromTheCallbackEndsTheRun) {
    Open();
    Set(1, 1);
    seen_.stopAfter = 0; // stop at the first object result
    EXPECT_EQ(Scan(), 0x7000);
    EXPECT_EQ(seen_.results.size(), 1u);
}

// The host's temporary folder for a scope.
class Tmpdir {
public:
    explicit Tmpdir(const std::string& to) {
        if (const char* v = getenv("TMPDIR"))
            saved_ = v;
        setenv("TMPDIR", to.c_str(), 1);
    }
    ~Tmpdir() {
        if (saved_)
            setenv("TMPDIR", saved_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> saved_;
};

// What keeps the engine from starting, and how it is put right again.
struct UnusableCase {
    const char* label;
    const char* missingFile; // a file of the install folder taken away, or null
    bool noTemporaryFolder;  // the matcher cannot write its databases
    uint32_t family;         // of the run's code
};

class ScanFolderUnusable : public ScanFolder, public ::testing::WithParamInterface<UnusableCase> {};

// No object can be analysed: the run says so with the code of the failure instead of reporting
// a clean result, and the counters say how many objects were not analysed. Put right, the same
// session analyses them again.
TEST_P(ScanFolderUnusable, ARunThatCanAnalyseNothingFailsAndCountsTheObjects) {
    const UnusableCase& c = GetParam();
    const std::string moved = root_.host("C:\\Aside");
    int rc;
    {
        std::optional<Tmpdir> tmp;
        if (c.noTemporaryFolder)
            tmp.emplace(root_.host("C:\\NoTemp"));
        Open();
        Set(1, 1);
        if (c.missingFile) // gone after the session was made (the session needs both)
            fs::rename(root_.host(install_ + c.missingFile), moved);
        rc = Scan();
    }
    EXPECT_EQ(uint32_t(rc) & 0xF0000000u, c.family) << std::hex << rc;
    // The run's error event carries its code, as the session's last error does.
    std::vector<uint32_t> errors;
    for (size_t i = 0; i < seen_.events.size(); ++i)
        if (seen_.events[i] == 4)
            errors.push_back(seen_.eventValues[i]);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), uint32_t(rc));
    EXPECT_EQ(seen_.events.back(), 2u);
    EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_GetLastError")(session_), rc);
    EXPECT_TRUE(seen_.results.empty());
    EXPECT_EQ(seen_.counters.notAnalysed, 4u); // clean.txt, test.com, one.txt, two.txt
    for (uint32_t k = 0; k < scancore::kBlockCount; ++k)
        EXPECT_EQ(seen_.counters.blocks[scancore::kBlockWords * k + scancore::counter::kAnalysed],
                  0u)
            << "block " << k;

    if (c.missingFile)
        fs::rename(moved, root_.host(install_ + c.missingFile));
    seen_ = Seen{};
    EXPECT_EQ(Scan(), 0);
    EXPECT_EQ(seen_.counters.notAnalysed, 0u);
    EXPECT_EQ(ByName()["test.com"].size(), 1u);
    EXPECT_EQ(seen_.detections.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ScanFolderUnusable,
    ::testing::Values(UnusableCase{"NoTemporaryFolder", nullptr, true, 0x10000000u},
                      UnusableCase{"NoSignatureFile", "klt.sig", false, 0x10000000u},
                      UnusableCase{"NoAntiviralLibrary", "vrxavs.dll", false, 0x10000000u}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace

// Detection threads ahead of the walk: the same tree scanned with the caller's thread alone,
// with eight detection threads and with the default (one per processor) gives the same messages in
// the same order, the same counters and the same files on disk. Files deleted from the callback
// while the threads may already have detected them are reported as the walk meets them, in both
// runs.
class ScanFolderThreads : public ScanFolder {
protected:
    // A tree of `files` files in nested folders; every tenth carries a pattern.
    static std::string PathOf(const std::string& top, int i) {
        return top + "\\d" + std::to_string(i % 7) +
               (i % 3 ? "\\e" + std::to_string(i % 5) : std::string()) + "\\F" + std::to_string(i) +
               (i % 4 ? ".txt" : ".Dat");
    }
    void MakeTree(const std::string& top, int files) {
        for (int i = 0; i < files; ++i) {
            std::string content = "file " + std::to_string(i) + " " + std::string(i % 97, 'x');
            if (i % 10 == 3)
                content += i % 20 == 3 ? testpatterns::kHarmlessOne : testpatterns::kHarmlessTwo;
            Put(PathOf(top, i), content);
        }
    }
    // Every 97th file becomes a link to nowhere on the host: listed, but it cannot be opened.
    void MakeUnreadable(const std::string& top, int files) {
        for (int i = 5; i < files; i += 97) {
            std::string host = root_.host(PathOf(top, i));
            fs::remove(host);
            fs::create_symlink(root_.path() + "/nowhere", host);
        }
    }
    struct Run {
        std::vector<std::string> results; // path (below the top), result, count, detection
        std::vector<std::string> detections;
        std::vector<uint32_t> events, eventValues;
        std::vector<uint32_t> counters;
        std::vector<std::string> listing;
        std::set<DWORD> threads;
    };
    Run ScanWith(const std::string& top, int threads, uint32_t action, int deleteAt = -1,
                 int stopAfter = -1) {
        seen_ = Seen{};
        Open();
        Set(1, action);
        Set(2, 0);
        if (threads >= 0) // otherwise the default: one per processor
            Set(0x3101, threads);
        seen_.stopAfter = stopAfter;
        seen_.deleteAt = deleteAt;
        seen_.deleteFolder = root_.host(top + "\\d0");
        top_ = top;
        EXPECT_EQ(Scan(top.c_str()), stopAfter >= 0 ? 0x7000 : 0);
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalysisSystem")(session_), 0);
        session_ = nullptr;
        Run run;
        for (const Result& r : seen_.results) {
            run.results.push_back(Relative(r.path) + " " + std::to_string(r.result) + " " +
                                  std::to_string(r.count) + " " + r.detection);
            run.threads.insert(r.thread);
        }
        for (const std::string& d : seen_.detections)
            run.detections.push_back(Relative(d));
        run.events = seen_.events;
        run.eventValues = seen_.eventValues;
        run.counters.assign(seen_.counters.blocks, seen_.counters.blocks + 9 * 30);
        run.counters.push_back(seen_.counters.notAnalysed);
        for (auto& e : fs::recursive_directory_iterator(root_.host(top)))
            run.listing.push_back(e.path().string().substr(root_.host(top).size()));
        std::sort(run.listing.begin(), run.listing.end());
        return run;
    }
    std::string Relative(const std::string& path) {
        return path.size() >= top_.size() &&
                       strncasecmp(path.c_str(), top_.c_str(), top_.size()) == 0
                   ? path.substr(top_.size())
                   : path;
    }
    static void ExpectSame(const Run& one, const Run& many) {
        EXPECT_EQ(one.results, many.results);
        EXPECT_EQ(one.detections, many.detections);
        EXPECT_EQ(one.events, many.events);
        EXPECT_EQ(one.eventValues, many.eventValues);
        EXPECT_EQ(one.counters, many.counters);
        EXPECT_EQ(one.listing, many.listing);
        EXPECT_EQ(many.threads.size(), 1u); // every report on the caller's thread
    }
    std::string top_;
};

TEST_F(ScanFolderThreads, EightThreadsGiveTheRunOfOne) {
    MakeTree("C:\\One", 400);
    MakeTree("C:\\Many", 400);
    MakeTree("C:\\Cores", 400);
    // Renaming acts on disk, so the trees afterwards show that the same files were acted on.
    Run one = ScanWith("C:\\One", 1, 5);
    Run many = ScanWith("C:\\Many", 8, 5);
    EXPECT_EQ(one.detections.size(), 40u);
    ExpectSame(one, many);
    // Without the option a walk detects on one thread per processor: the same run again.
    ExpectSame(one, ScanWith("C:\\Cores", -1, 5));

    // A stop after the 150th object leaves the same files untouched in both.
    MakeTree("C:\\StopOne", 400);
    MakeTree("C:\\StopMany", 400);
    Run stopOne = ScanWith("C:\\StopOne", 1, 5, -1, 150);
    Run stopMany = ScanWith("C:\\StopMany", 8, 5, -1, 150);
    EXPECT_EQ(stopOne.results.size(), 151u);
    ExpectSame(stopOne, stopMany);
}

TEST_F(ScanFolderThreads, FilesDeletedWhileTheThreadsRunAreReportedAsTheWalkMeetsThem) {
    constexpr int kFiles = 2000;
    MakeTree("C:\\One", kFiles);
    MakeTree("C:\\Many", kFiles);
    // The files of the first folder go while the walk is in it: the next ones were handed to
    // the threads already. Some files cannot be read at all.
    MakeUnreadable("C:\\One", kFiles);
    MakeUnreadable("C:\\Many", kFiles);
    Run one = ScanWith("C:\\One", 1, 1, 20);
    Run many = ScanWith("C:\\Many", 4, 1, 20);
    ExpectSame(one, many);
    EXPECT_FALSE(one.events.empty());
    // A file that cannot be opened is an error of the walk, never an object result.
    for (int i = 5; i < kFiles; i += 97)
        for (const std::string& r : many.results)
            EXPECT_NE(r.rfind(PathOf("", i) + " ", 0), 0u) << r;
    std::set<std::string> unique(many.results.begin(), many.results.end());
    EXPECT_EQ(unique.size(), many.results.size()); // nothing reported twice
}
