// The Notes road of the scanning library end to end through its exports over the installed
// build: the Notes access stand-in over a data folder of the machine root with a mail database
// (an infected and a clean attachment, a document without attachments) and another database
// (one more infected attachment). Attachments are extracted into the temporary folder, which a
// walk leaves empty.
#include "items/items.h"
#include "notify/notifier.h"
#include "objects/analizable.h"
#include "session/session.h"
#include "test_patterns.h"

#include "Nkltaur.h"
#include "standin_control.h"
#include "scancore_exports.h"
#include "support/install.h"
#include "support/machine_root.h"
#include "support/tree_path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kNotes = 5, kNotesDatabase = 0x50001, kNotesFolder = 0x50002;
constexpr char kData[] = "C:\\Notes\\Data";
constexpr char kTemp[] = "C:\\Temp\\Scan";
constexpr char kEvil[] = "mail.nsf\\Inbox\\Invoice\\evil.bin";
constexpr char kClean[] = "mail.nsf\\Inbox\\Invoice\\notes.txt";
constexpr char kWorm[] = "archive.nsf\\Old\\Report\\worm.bin";

struct Seen {
    std::map<std::string, uint32_t> results; // path -> state
    std::vector<uint32_t> errors;            // message 64, event 4
    bool stopAtFirst = false;                // answer stop to the first object result
};

int WINAPI Callback(int message, void* record, void* context) {
    auto& seen = *static_cast<Seen*>(context);
    if (message == scancore::msg::kObjectResult) {
        auto* r = static_cast<scancore::ObjectResultRecord*>(record);
        seen.results[r->object->path ? r->object->path : ""] = r->object->result;
        if (seen.stopAtFirst)
            return 1;
    } else if (message == scancore::msg::kEvent) {
        auto* e = static_cast<scancore::EventRecord*>(record);
        if (e->event == scancore::event::kError)
            seen.errors.push_back(e->value);
    }
    return 0;
}

std::string Infected(const char* pattern) {
    return std::string("MZ payload ") + pattern;
}

class ScanNotes : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        std::ofstream(root_.host(install_ + "klt.sig"), std::ios::binary)
            << testpatterns::test_sigfile();
        fs::copy_file(QUARMANAGER_TESTLIB, root_.host(install_ + "QuarManager.dll"),
                      fs::copy_options::overwrite_existing);
        testsupport::reg_sz("HKLM\\SOFTWARE\\Nkltaur", "DataFolder", kData);
        Put("mail.nsf\\mail.flag", "");
        Put("mail.nsf\\Inbox\\Invoice\\evil.bin", Infected(testpatterns::kHarmlessOne));
        Put("mail.nsf\\Inbox\\Invoice\\notes.txt", "plain notes");
        fs::create_directories(root_.host(std::string(kData) + "\\mail.nsf\\Inbox\\Hello"));
        Put("archive.nsf\\Old\\Report\\worm.bin", Infected(testpatterns::kHarmlessTwo));
        // A database without folders: its listing is empty, which is no error.
        fs::create_directories(root_.host(std::string(kData) + "\\empty.nsf"));
        // The temporary folder of this process.
        fs::create_directories(root_.host(kTemp));
        const char* tmp = std::getenv("TMP");
        if (tmp)
            savedTmp_ = tmp;
        hadTmp_ = tmp != nullptr;
        setenv("TMP", kTemp, 1);
        lib_ = scancoretest::Load(install_);
        ASSERT_NE(lib_, nullptr) << GetLastError();
        ASSERT_EQ(Api<int(WINAPI*)(unsigned)>("ScanCore_InitializeAPI")(104733), 0);
    }
    void TearDown() override {
        scancoretest::Unload(lib_, session_);
        if (notes_)
            FreeLibrary(notes_);
        if (hadTmp_)
            setenv("TMP", savedTmp_.c_str(), 1);
        else
            unsetenv("TMP");
    }
    template <class F> F Api(const char* name) { return scancoretest::Export<F>(lib_, name); }
    // A file of the data folder.
    void Put(const std::string& relative, const std::string& content) {
        fs::path host = root_.host(std::string(kData) + "\\" + relative);
        fs::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
    }
    std::string Read(const std::string& relative) {
        std::ifstream in(root_.host(std::string(kData) + "\\" + relative), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> TempFiles() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(root_.host(kTemp)))
            names.push_back(e.path().filename().string());
        return names;
    }
    // The stand-in the session loads, held by the test for its control.
    int Control(int command, const char* name, long long value = 0, std::string* text = nullptr) {
        if (!notes_)
            notes_ = LoadLibraryExA((install_ + "Nkltaur.dll").c_str(), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
        EXPECT_NE(notes_, nullptr);
        auto control = reinterpret_cast<int (*)(int, const char*, long long, char*, unsigned)>(
            GetProcAddress(notes_, "Nkltaur_TestControl"));
        EXPECT_NE(control, nullptr);
        char buffer[512] = {};
        int r = control(command, name, value, buffer, sizeof buffer);
        if (text)
            *text = buffer;
        return r;
    }
    void Open(int action = 1, bool mail = true, bool other = true) {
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
        Set(1036, mail);
        Set(1037, other);
        Set(2, 0);
        if (action == 3)
            Set(20481, 2); // through the quarantine manager
        Set(1, uintptr_t(action));
    }
    void Close() {
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalysisSystem")(session_), 0);
        session_ = nullptr;
    }
    void Set(unsigned id, uintptr_t value) {
        EXPECT_EQ(Api<int(WINAPI*)(void*, unsigned, uintptr_t)>("ScanCore_ConfigureAnalysis")(
                      session_, id, value),
                  0)
            << "option " << id;
    }
    // afterAdd runs between adding the item and the analysis.
    int Scan(unsigned type, void* record = nullptr, void (*afterAdd)(void*) = nullptr) {
        void* list =
            Api<void*(WINAPI*)(const unsigned*)>("ScanCore_CreateAnalizableItemsList")(nullptr);
        EXPECT_NE(list, nullptr);
        scancore::AnalizableItemData item{};
        item.size = sizeof(item);
        item.pData = record;
        EXPECT_EQ(Api<int(WINAPI*)(void*, unsigned, const void*)>("ScanCore_AddAnalizableItem")(
                      list, type, &item),
                  0);
        if (afterAdd)
            afterAdd(record);
        int rc = Api<int(WINAPI*)(void*, void*)>("ScanCore_Analyse")(session_, list);
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalizableItemsList")(list), 0);
        return rc;
    }
    std::set<std::string> Paths() const {
        std::set<std::string> out;
        for (auto& [path, state] : seen_.results)
            out.insert(path);
        return out;
    }
    static NotesObjectRecord Record(uint32_t kind, const char* name, const char* database) {
        NotesObjectRecord r{};
        r.kind = kind;
        std::snprintf(r.name, sizeof r.name, "%s", name);
        std::snprintf(r.path, sizeof r.path, "%s", database);
        std::snprintf(r.database, sizeof r.database, "%s", database);
        return r;
    }
    static NotesObjectRecord Database(const char* name) {
        return Record(kNotesDatabaseKind, name, "");
    }
    static NotesObjectRecord Folder(const char* name, const char* database) {
        return Record(kNotesFolderKind, name, database);
    }
    // A database record whose name fills its field without a terminator.
    static NotesObjectRecord Unterminated() {
        NotesObjectRecord r = Database("");
        std::memset(r.name, 'x', sizeof r.name);
        return r;
    }

    testsupport::TempRoot root_;
    std::string install_;
    HMODULE lib_ = nullptr;
    HMODULE notes_ = nullptr;
    void* session_ = nullptr;
    Seen seen_;
    std::string savedTmp_;
    bool hadTmp_ = false;
};

// Every attachment is analysed under database\folder\document\file; the infected ones are
// quarantined from their extracted copies (which held the attachment's whole content, or no
// detection would be made), the databases stay as they were, no temporary file is left and
// every object the walk opened in the library is closed again.
TEST_F(ScanNotes, InfectedAttachmentsAreQuarantinedUnderTheirDisplayPaths) {
    const std::string evil = Read("mail.nsf\\Inbox\\Invoice\\evil.bin");
    Control(STANDIN_RESET, "");
    Open(3);
    EXPECT_EQ(Scan(kNotes), 0);
    const std::map<std::string, uint32_t> expected = {
        {kEvil, uint32_t(scancore::state::kQuarantined)},
        {kClean, uint32_t(scancore::state::kClean)},
        {kWorm, uint32_t(scancore::state::kQuarantined)},
    };
    EXPECT_EQ(seen_.results, expected);
    EXPECT_TRUE(seen_.errors.empty());
    EXPECT_EQ(Read("mail.nsf\\Inbox\\Invoice\\evil.bin"), evil);
    EXPECT_EQ(Read("mail.nsf\\Inbox\\Invoice\\notes.txt"), "plain notes");
    EXPECT_TRUE(TempFiles().empty());
    // Each extraction went to a file of the temporary folder.
    ASSERT_EQ(Control(STANDIN_RECORD_COUNT, "NOTES_AttachmentInFile"), 3);
    for (int i = 0; i < 3; ++i) {
        std::string target;
        Control(STANDIN_RECORD, "NOTES_AttachmentInFile", i, &target);
        EXPECT_EQ(target.rfind(std::string(kTemp) + "\\qmc", 0), 0u) << target;
    }
    Close();
    std::string open;
    Control(STANDIN_RECORD, "NOTES_CloseSession", 0, &open);
    EXPECT_EQ(open, "open 0");
}

// A stop from the caller ends the walk at once; the walk still closes what it opened in the
// library and deletes the file it extracted.
TEST_F(ScanNotes, AStopEndsTheWalkAndCleansUp) {
    Control(STANDIN_RESET, "");
    Open(1);
    seen_.stopAtFirst = true;
    EXPECT_EQ(Scan(kNotes), 0x7000);
    EXPECT_EQ(seen_.results.size(), 1u);
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "NOTES_AttachmentInFile"), 1);
    EXPECT_TRUE(TempFiles().empty());
    Close();
    std::string open;
    Control(STANDIN_RECORD, "NOTES_CloseSession", 0, &open);
    EXPECT_EQ(open, "open 0");
}

// Options 1036 (mail databases) and 1037 (the others) choose the databases walked.
TEST_F(ScanNotes, TheOptionsChooseTheDatabases) {
    struct Case {
        bool mail, other;
        std::set<std::string> walked;
    } cases[] = {
        {false, false, {}},
        {true, false, {kEvil, kClean}},
        {false, true, {kWorm}},
        {true, true, {kEvil, kClean, kWorm}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mail) + std::to_string(c.other));
        seen_ = {};
        Open(1, c.mail, c.other);
        EXPECT_EQ(Scan(kNotes), 0);
        EXPECT_EQ(Paths(), c.walked);
        EXPECT_TRUE(seen_.errors.empty());
        Close();
    }
}

// Items 0x50001 and 0x50002 walk the database or folder their record names; a folder record
// that names no folder any more ends quietly, a database record that names none (or is out of
// form) is reported with the library's code.
TEST_F(ScanNotes, ADatabaseOrFolderByItsRecord) {
    const uint32_t none = 0;
    struct Case {
        const char* label;
        uint32_t type;
        NotesObjectRecord record;
        std::set<std::string> walked;
        uint32_t error;
    } cases[] = {
        {"database", kNotesDatabase, Database("archive.nsf"), {kWorm}, none},
        {"folder", kNotesFolder, Folder("Inbox", "mail.nsf"), {kEvil, kClean}, none},
        {"folder gone", kNotesFolder, Folder("Gone", "mail.nsf"), {}, none},
        {"folder out of the data folder", kNotesFolder, Folder("..", "mail.nsf"), {}, none},
        {"database gone", kNotesDatabase, Database("gone.nsf"), {}, uint32_t(kNotesNotFound)},
        {"name without its end", kNotesDatabase, Unterminated(), {}, uint32_t(kNotesBadHandle)},
    };
    Open(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        seen_ = {};
        NotesObjectRecord record = c.record;
        EXPECT_EQ(Scan(c.type, &record), 0);
        EXPECT_EQ(Paths(), c.walked);
        EXPECT_EQ(seen_.errors, c.error ? std::vector<uint32_t>{c.error} : std::vector<uint32_t>{});
    }
    EXPECT_TRUE(TempFiles().empty());

    // The item keeps its own copy of the record: the caller's may change before the analysis.
    seen_ = {};
    NotesObjectRecord inbox = Folder("Inbox", "mail.nsf");
    EXPECT_EQ(Scan(kNotesFolder, &inbox,
                   [](void* r) { std::memset(r, 0xEE, sizeof(NotesObjectRecord)); }),
              0);
    EXPECT_EQ(Paths(), (std::set<std::string>{kEvil, kClean}));
}

// A folder whose only document has no attachments gives no objects and extracts nothing.
TEST_F(ScanNotes, ADocumentWithoutAttachmentsGivesNoObjects) {
    fs::create_directories(root_.host(std::string(kData) + "\\mail.nsf\\Drafts\\Empty"));
    Control(STANDIN_RESET, "");
    Open(1);
    NotesObjectRecord drafts = Folder("Drafts", "mail.nsf");
    EXPECT_EQ(Scan(kNotesFolder, &drafts), 0);
    EXPECT_TRUE(seen_.results.empty());
    EXPECT_TRUE(seen_.errors.empty());
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "NOTES_GetDocumentsFolder"), 2); // first, then the end
    EXPECT_EQ(Control(STANDIN_CALL_COUNT, "NOTES_GetAttachmentsDocument"), 0);
}

// A temporary folder where no file can be made: each attachment is reported with the system's
// error and the walk goes on.
TEST_F(ScanNotes, NoTemporaryFileGivesTheSystemError) {
    fs::remove_all(root_.host(kTemp));
    std::ofstream(root_.host(kTemp)) << "a file where the folder should be";
    Open(1, true, false);
    EXPECT_EQ(Scan(kNotes), 0);
    EXPECT_TRUE(seen_.results.empty());
    EXPECT_EQ(seen_.errors, std::vector<uint32_t>(2, uint32_t(ERROR_PATH_NOT_FOUND)));
}

// An extraction that fails is reported with the library's code; its temporary file is deleted
// all the same.
TEST_F(ScanNotes, AFailedExtractionLeavesNoTemporaryFile) {
    Control(STANDIN_RESET, "");
    Control(STANDIN_FAIL_NEXT, "NOTES_AttachmentInFile", 1);
    Open(1, true, false);
    EXPECT_EQ(Scan(kNotes), 0);
    EXPECT_EQ(seen_.errors, std::vector<uint32_t>{0x30000000u | uint32_t(kNotesFailed)});
    EXPECT_EQ(Paths(), std::set<std::string>{kClean});
    EXPECT_TRUE(TempFiles().empty());
}

// Titles and attachment names holding path separators stay one component of the display path;
// the extraction goes to the temporary file all the same.
TEST_F(ScanNotes, NamesWithPathCharactersStayOneComponent) {
    Put("other.nsf\\Box\\a%5Cb%2Fc\\..%5C..%5Cevil.bin", Infected(testpatterns::kHarmlessOne));
    Control(STANDIN_RESET, "");
    Open(1);
    NotesObjectRecord box = Folder("Box", "other.nsf");
    EXPECT_EQ(Scan(kNotesFolder, &box), 0);
    const std::map<std::string, uint32_t> expected = {
        {"other.nsf\\Box\\a_b_c\\.._.._evil.bin", uint32_t(scancore::state::kInfected)}};
    EXPECT_EQ(seen_.results, expected);
    std::string target;
    Control(STANDIN_RECORD, "NOTES_AttachmentInFile", 0, &target);
    EXPECT_EQ(target.rfind(std::string(kTemp) + "\\qmc", 0), 0u) << target;
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_FALSE(fs::exists(root_.host("C:\\Temp\\evil.bin")));
}

// Without the library, or with a library that cannot open its session, the walk reports the
// binding's error once and the run completes.
TEST_F(ScanNotes, TheBindingsErrorIsReported) {
    struct Case {
        const char* label;
        bool removeLibrary;
        uint32_t error;
    } cases[] = {
        {"no data folder", false, 0x30000000u | uint32_t(kNotesNoDataFolder)},
        {"no library", true, 0x20000000u | ERROR_MOD_NOT_FOUND},
    };
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nkltaur");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        seen_ = {};
        if (c.removeLibrary)
            fs::remove(root_.host(install_ + "Nkltaur.dll"));
        for (uint32_t type : {kNotes, kNotesFolder}) {
            Open(1);
            NotesObjectRecord inbox = Folder("Inbox", "mail.nsf");
            EXPECT_EQ(Scan(type, &inbox), 0);
            EXPECT_TRUE(seen_.results.empty());
            EXPECT_EQ(seen_.errors, std::vector<uint32_t>{c.error});
            seen_ = {};
            Close();
        }
    }
}

} // namespace
