// Personal store files met in a folder walk, end to end through the scanning library's exports
// over the installed build: with option 1030 a ".pst" (a zip archive of a store folder in the
// mail stand-ins) is opened through the mail helper library and walked as a mail store; its
// infected attachments are reported under the store file's path and, with delete, the file is
// rewritten without them. Without the option it is analysed as a file; a broken one is an
// error event and the walk goes on.
#include "items/items.h"
#include "notify/notifier.h"
#include "objects/analizable.h"
#include "session/session.h"

#include "mail_messages.h"
#include "pst_fixture.h"

#include "scancore_exports.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mailmsg;
using namespace psttest;

// Expected object states: 4 after a run with option 1 set to 4, and 4098 after a run with it set
// to 1, which leaves the infected object in place.
constexpr uint32_t kDeleted = 4, kInfected = 4098;
// Bit 29, which Windows sets aside for application-defined codes, is ORed over 1392 (0x570),
// giving 0x20000570. The broken store test compares event values with this whole number, not with
// the bare system code.
constexpr uint32_t kCorrupt = 0x20000000u | 1392; // ERROR_FILE_CORRUPT
constexpr char kStore[] = "C:\\Scan\\box.pst";

// Filled by Callback through the context pointer. The session is given the address of the
// fixture's seen_, so tests reset it by assignment, which keeps that address valid.
struct Seen {
    std::vector<std::pair<std::string, uint32_t>> results; // path, state
    std::vector<uint32_t> errors;
    bool stopAtFirst = false; // answer stop to the first object result
};

// The calling convention and parameter list have to match what the library calls through the raw
// pointer set as option 8193. Returning 0 lets the run continue and 1 stops it; messages of other
// kinds are ignored.
int WINAPI Callback(int message, void* record, void* context) {
    auto& seen = *static_cast<Seen*>(context);
    if (message == scancore::msg::kObjectResult) {
        auto* r = static_cast<scancore::ObjectResultRecord*>(record);
        // Building a std::string from a null pointer is undefined, so an object without a path is
        // recorded under an empty one.
        seen.results.emplace_back(r->object->path ? r->object->path : "", r->object->result);
        // Checked after the result is stored, so a stopped run still shows the one object that
        // triggered the stop.
        if (seen.stopAtFirst)
            return 1;
    } else if (message == scancore::msg::kEvent) {
        auto* e = static_cast<scancore::EventRecord*>(record);
        if (e->event == scancore::event::kError)
            seen.errors.push_back(e->value);
    }
    return 0;
}

// SetUp prepares the machine root and loads the library, Open creates a session with the options
// under test, and Scan runs it over C:\Scan. Callback fills seen_ meanwhile, and the tests read it
// back through Found and Reports.
class ScanPstStore : public ::testing::Test {
protected:
    // Signature file, mail library, registry values and store are all in place before the scanning
    // library is loaded and initialised, so nothing it looks up can be missing because of
    // ordering.
    void SetUp() override {
        install_ = testsupport::install_build();
        WriteHost(root_.host(install_ + "klt.sig"), testpatterns::test_sigfile());
        fs::create_directories(root_.host("C:\\Windows\\System32"));
        fs::copy_file(testsupport::build_bin_dir() + "/MAPI32.dll",
                      root_.host("C:\\Windows\\System32\\MAPI32.dll"),
                      fs::copy_options::overwrite_existing);
        // A configured mail client.
        testsupport::reg_sz("HKLM\\Software\\Microsoft\\Exchange\\Client\\Extensions", "Ext", "x");
        testsupport::reg_dword("HKLM\\SOFTWARE\\Microsoft\\Office\\12.0\\Outlook\\setup",
                               "First-Run", 1);
        testsupport::reg_sz("HKLM\\SOFTWARE\\Microsoft\\Office\\12.0\\Outlook\\InstallRoot", "Path",
                            "C:\\Office");
        fs::create_directories(root_.host("C:\\Scan"));
        // Names ending in a slash with empty content are folder entries; the other two are
        // messages. The bytes stay in store_ so that tests can restore the file and compare it
        // byte for byte.
        store_ = MakeZip({{"Inbox/", ""},
                          {"Inbox/invoice.eml", Invoice()},
                          {"Inbox/hello.eml", Hello()},
                          {"Sent/", ""}});
        ASSERT_FALSE(store_.empty());
        WriteHost(root_.host(kStore), store_);
        lib_ = scancoretest::Load(install_);
        ASSERT_NE(lib_, nullptr) << GetLastError();
        ASSERT_EQ(Api<int(WINAPI*)(unsigned)>("ScanCore_InitializeAPI")(104733), 0);
    }
    void TearDown() override { scancoretest::Unload(lib_, session_); }
    // F must spell out the export's exact signature and calling convention, because the compiler
    // has nothing to check it against.
    template <class F> F Api(const char* name) { return scancoretest::Export<F>(lib_, name); }
    // Overwrites session_, so a test that opens a second session frees the first one beforehand.
    void Open(int action, bool stores) {
        scancore::AnalysisSystemInitData init{};
        init.size = sizeof(init);
        std::snprintf(init.libraryFolder, sizeof(init.libraryFolder), "%s", install_.c_str());
        std::snprintf(init.signatureFolder, sizeof(init.signatureFolder), "%s", install_.c_str());
        session_ = Api<void*(WINAPI*)(const void*)>("ScanCore_InitializeAnalysisSystem")(&init);
        ASSERT_NE(session_, nullptr);
        Set(8193, reinterpret_cast<uintptr_t>(&Callback));
        Set(8194, 199);
        // The options carry pointers as integers. This one becomes the context argument of
        // Callback, which is why seen_ has to live as long as the session.
        Set(8195, reinterpret_cast<uintptr_t>(&seen_));
        Set(1039, 10);
        Set(2, 0);
        Set(1, uintptr_t(action));
        Set(1030, stores ? 1 : 0);
    }
    // Uses EXPECT, so a refused option is reported by its number and the remaining ones are still
    // set.
    void Set(unsigned id, uintptr_t value) {
        EXPECT_EQ(Api<int(WINAPI*)(void*, unsigned, uintptr_t)>("ScanCore_ConfigureAnalysis")(
                      session_, id, value),
                  0)
            << "option " << id;
    }
    // Builds a list with the single folder item, runs the session over it, frees the list and
    // returns the code of the analysis: 0 for a completed run, 0x7000 for one the callback
    // stopped. It returns a value, so it can only use EXPECT; ASSERT needs a void function.
    int Scan() {
        void* list =
            Api<void*(WINAPI*)(const unsigned*)>("ScanCore_CreateAnalizableItemsList")(nullptr);
        EXPECT_NE(list, nullptr);
        scancore::AnalizableItemData item{};
        item.size = sizeof(item);
        item.szPath = "C:\\Scan";
        item.flags = 1;
        EXPECT_EQ(Api<int(WINAPI*)(void*, unsigned, const void*)>("ScanCore_AddAnalizableItem")(
                      list, 0x11002, &item),
                  0);
        int rc = Api<int(WINAPI*)(void*, void*)>("ScanCore_Analyse")(session_, list);
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalizableItemsList")(list), 0);
        return rc;
    }
    // Keyed by path, so two reports of the same object collapse into one entry holding the later
    // state. Reports does the counting where duplicates matter.
    std::map<std::string, uint32_t> Found() const {
        std::map<std::string, uint32_t> out;
        for (const auto& [path, state] : seen_.results)
            if (state != uint32_t(scancore::state::kClean))
                out[path] = state;
        return out;
    }
    size_t Reports(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : seen_.results)
            n += r.first == path;
        return n;
    }
    // Names of the files left in the scanned folder and of the store working folders in the
    // temporary folder.
    std::vector<std::string> Leftovers() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root_.host("C:\\Scan")))
            out.push_back(e.path().filename().string());
        // The temporary folder comes back as a Windows path and is mapped into the machine root
        // before it is listed. It may not exist there, and iterating over a missing directory
        // would throw.
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        if (fs::exists(root_.host(temp)))
            for (const auto& e : fs::directory_iterator(root_.host(temp)))
                if (e.path().filename().string().rfind("kpst-", 0) == 0)
                    out.push_back(e.path().filename().string());
        // Directory iteration has no guaranteed order, so the names are sorted to compare with a
        // fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

    testsupport::TempRoot root_;
    std::string install_;
    std::string store_;
    HMODULE lib_ = nullptr;
    void* session_ = nullptr;
    Seen seen_;
};

TEST_F(ScanPstStore, AStoreFileIsWalkedAsAMailStoreAndRewrittenWithoutTheDeletedAttachment) {
    struct Case {
        int action;
        uint32_t state;
        bool rewritten;
    } cases[] = {{4, kDeleted, true}, {1, kInfected, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // The delete case rewrites the file, so each case starts again from the original bytes.
        WriteHost(root_.host(kStore), store_);
        seen_ = {};
        Open(c.action, true);
        EXPECT_EQ(Scan(), 0);
        // The message appears in the path as Invoice, not under its member name invoice.eml,
        // giving C:\Scan\box.pst\Inbox\Invoice\evil.bin.
        const std::string attachment = std::string(kStore) + "\\Inbox\\Invoice\\evil.bin";
        std::map<std::string, uint32_t> expected = {{attachment, c.state}};
        EXPECT_EQ(Found(), expected);
        EXPECT_EQ(Reports(attachment), 1u);
        EXPECT_TRUE(seen_.errors.empty());
        // The store file itself is not reported as a file.
        EXPECT_EQ(Reports(kStore), 0u);

        std::string after = ReadHost(root_.host(kStore));
        Members members;
        ASSERT_TRUE(ReadZip(after, members));
        if (c.rewritten) {
            EXPECT_EQ(AttachmentNames(members["Inbox/invoice.eml"]),
                      std::vector<std::string>{"notes.txt"});
            EXPECT_EQ(members["Inbox/hello.eml"], Hello());
        } else {
            // Compares raw bytes, so even a repacked archive with the same contents would fail
            // here.
            EXPECT_EQ(after, store_) << "a store nothing was changed in is not written";
        }
        // Nothing is left behind: no temporary file beside the store, no working folder.
        EXPECT_EQ(Leftovers(), (std::vector<std::string>{"box.pst"}));
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalysisSystem")(session_), 0);
        // TearDown passes session_ to Unload, so the freed pointer must not stay in it.
        session_ = nullptr;
    }

    // The rewritten store reads back as a store: a second walk finds nothing more.
    WriteHost(root_.host(kStore), store_);
    // The first pass deletes the attachment. The file is then deliberately not restored, so the
    // second session opens what the first one wrote.
    seen_ = {};
    Open(4, true);
    EXPECT_EQ(Scan(), 0);
    EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalysisSystem")(session_), 0);
    session_ = nullptr;
    seen_ = {};
    Open(4, true);
    EXPECT_EQ(Scan(), 0);
    EXPECT_TRUE(Found().empty());
    EXPECT_TRUE(seen_.errors.empty());
}

// The sample's name sorts after box.pst, so the stop inside the store comes before the walk
// reaches it. Delete is on, so finding the sample intact shows that the stop ended the whole walk
// and not just the store.
TEST_F(ScanPstStore, AStopInsideTheStoreEndsTheRunAndClosesTheStore) {
    WriteHost(root_.host("C:\\Scan\\z_sample.com"), Infected());
    Open(4, true);
    seen_.stopAtFirst = true;
    EXPECT_EQ(Scan(), 0x7000);
    ASSERT_EQ(seen_.results.size(), 1u);
    EXPECT_EQ(seen_.results[0].first, std::string(kStore) + "\\Inbox\\Invoice\\evil.bin");
    EXPECT_TRUE(seen_.errors.empty());
    Members members;
    EXPECT_TRUE(ReadZip(ReadHost(root_.host(kStore)), members));
    // The two messages; the folder entries of the original archive are not counted here.
    EXPECT_EQ(members.size(), 2u);
    EXPECT_EQ(AttachmentNames(members["Inbox/invoice.eml"]), std::vector<std::string>{"notes.txt"})
        << "the deletion made before the stop is kept";
    EXPECT_EQ(ReadHost(root_.host("C:\\Scan\\z_sample.com")), Infected());
    EXPECT_EQ(Leftovers(), (std::vector<std::string>{"box.pst", "z_sample.com"}));
}

TEST_F(ScanPstStore, WithoutTheOptionTheStoreFileIsAnalysedAsAFile) {
    Open(1, false);
    EXPECT_EQ(Scan(), 0);
    EXPECT_EQ(Reports(kStore), 1u);
    // No reported path may continue below the store file, so nothing inside it was listed as a
    // mail object.
    for (const auto& r : seen_.results)
        EXPECT_EQ(r.first.find(std::string(kStore) + "\\"), std::string::npos) << r.first;
    EXPECT_EQ(ReadHost(root_.host(kStore)), store_);
    EXPECT_EQ(Leftovers(), (std::vector<std::string>{"box.pst"}));
}

TEST_F(ScanPstStore, ABrokenStoreFileIsAnErrorAndTheWalkGoesOn) {
    fs::remove(root_.host(kStore));
    const std::string whole = store_;
    // The prefixes a to d and z fix the walk order. A zip keeps its central directory at the end,
    // so the half-length copy has lost it. In the last case Inbox/../../ climbs from Inbox to the
    // store's folder and then to its parent.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"a_text.pst", "this is not an archive\r\n"},
        {"b_cut.pst", whole.substr(0, whole.size() / 2)},
        {"c_empty.pst", ""},
        // A member that would land outside the store's folder.
        {"d_escape.pst", MakeZip({{"Inbox/../../escape.eml", Invoice()}})},
    };
    for (const Case& c : cases)
        WriteHost(root_.host(std::string("C:\\Scan\\") + c.name), c.bytes);
    // A file after them in the walk's order.
    WriteHost(root_.host("C:\\Scan\\z_sample.com"), Infected());
    Open(1, true);
    EXPECT_EQ(Scan(), 0);
    // Four broken stores must give exactly four equal errors, so a store reported twice or with
    // another code fails too.
    EXPECT_EQ(seen_.errors, std::vector<uint32_t>(std::size(cases), kCorrupt));
    std::map<std::string, uint32_t> expected = {{"C:\\Scan\\z_sample.com", kInfected}};
    EXPECT_EQ(Found(), expected);
    for (const Case& c : cases)
        EXPECT_EQ(ReadHost(root_.host(std::string("C:\\Scan\\") + c.name)), c.bytes) << c.name;
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    EXPECT_FALSE(fs::exists(fs::path(root_.host(temp)).parent_path() / "escape.eml"));
    // The list holds just the scanned files, so a failed open must remove its kpst- working folder
    // as well.
    EXPECT_EQ(Leftovers(), (std::vector<std::string>{"a_text.pst", "b_cut.pst", "c_empty.pst",
                                                     "d_escape.pst", "z_sample.com"}));
}

} // namespace
