// The MAPI mail-store road of the scanning library end to end through its exports over the
// installed build: the messaging stand-in in System32, a profile whose store folder holds an
// infected message, a clean one and a forwarded message whose embedded message carries another
// infected attachment. The store is read back through GMime after the scan.
#include "items/items.h"
#include "items/mail_ids.h"
#include "notify/notifier.h"
#include "objects/analizable.h"
#include "session/session.h"
#include "test_patterns.h"

#include "mail_messages.h"

#include "kernel/paths.h"
#include "scancore_exports.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each profile is a subkey of this key, and the key itself holds the value that names the default
// one, so SetUp writes to both levels.
constexpr char kProfiles[] = "HKCU\\Software\\Microsoft\\Windows NT\\CurrentVersion\\"
                             "Windows Messaging Subsystem\\Profiles";
// The state reported for a deleted attachment. It has the same number as the delete action given
// to Open, as 5 and 6 do in the table of actions below.
constexpr uint32_t kDeleted = 4;
// Item types for Scan. The first goes with an empty item, the folder type with a MapiEntryIds
// record and the message type with a SerializedIds record.
constexpr uint32_t kMapiProfiles = 3, kMapiFolder = 0x30000, kMapiMessage = 0x30001;

using namespace mailmsg;

// One object result, copied out of the callback's record so that a test can look at it after the
// scan.
struct Result {
    std::string path;
    uint32_t state;
    std::vector<uint8_t> identity; // the mail extra data of the result's detail
};

// What one session's callback collected. results and tempEntries grow together, so the same index
// in both belongs to the same report.
struct Seen {
    std::vector<Result> results;
    std::vector<uint32_t> errors;
    // The mail helper's temporary entries while each result was reported.
    std::vector<size_t> tempEntries;
};

// The mail helper's temporary files and folders ("kex...") in the temporary folder.
size_t TempEntries() {
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    std::string host;
    // A temporary folder with no host directory counts as empty; the iterator below would throw on
    // it.
    if (!winlayer::host_path(folder, host) || !fs::is_directory(host))
        return 0;
    size_t n = 0;
    // rfind with position 0 matches only at the start of the name, and the comparison adds 0 or 1
    // to the count.
    for (const auto& e : fs::directory_iterator(host))
        n += e.path().filename().string().rfind("kex", 0) == 0;
    return n;
}

// Runs inside ScanCore_Analyse. The context is the address of seen_, which Open set as option
// 8195. It returns 0 for every message, so it never asks the scan to stop.
int WINAPI Callback(int message, void* record, void* context) {
    auto& seen = *static_cast<Seen*>(context);
    if (message == scancore::msg::kObjectResult) {
        auto* r = static_cast<scancore::ObjectResultRecord*>(record);
        Result out{r->object->path ? r->object->path : "", r->object->result, {}};
        // The detail has a fixed part of 37 bytes that starts with four 32-bit words; a shorter
        // detail leaves the identity empty. The words are copied out because the byte pointer need
        // not be aligned for them.
        if (r->detail && r->detailLength >= 37) {
            uint32_t words[4];
            std::memcpy(words, r->detail, sizeof words);
            // Words 1 and 2 are the lengths of the data between the fixed part and the identity,
            // and word 3 is the identity's own length. With lengths 10, 5 and 60 the identity
            // starts at 37 + 10 + 5 = 52, and the detail must have at least 112 bytes. The cast
            // makes the sum in size_t.
            size_t at = 37 + size_t(words[1]) + words[2];
            if (words[3] && at + words[3] <= r->detailLength)
                out.identity.assign(r->detail + at, r->detail + at + words[3]);
        }
        seen.results.push_back(std::move(out));
        // Counted here, while the scan is still in progress; after it, files already deleted would
        // not show.
        seen.tempEntries.push_back(TempEntries());
    } else if (message == scancore::msg::kEvent) {
        auto* e = static_cast<scancore::EventRecord*>(record);
        if (e->event == scancore::event::kError)
            seen.errors.push_back(e->value);
    }
    return 0;
}

// Fixture for one machine root with a mail store. SetUp builds the store and loads the library,
// Open creates a session with an action, Scan runs one item through it, and Callback fills seen_
// for the tests to check. The session keeps the address of seen_, so a test resets it by
// assignment and never replaces the object.
class ScanMailStore : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        // The stream is a temporary, so the signature file is flushed and closed at the end of
        // this statement, before the library is loaded.
        std::ofstream(root_.host(install_ + "klt.sig"), std::ios::binary)
            << testpatterns::test_sigfile();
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
        // Ties the profile to the folder that Put and Read work in.
        testsupport::reg_sz(std::string(kProfiles) + "\\Main", "StoreFolder", "C:\\Mail\\Main");
        testsupport::reg_sz(kProfiles, "DefaultProfile", "Main");
        // Result paths use the subject, not the file name: this attachment is reported as
        // Inbox\Invoice\evil.bin.
        Put("Inbox\\invoice.eml", Message("Invoice", {Attachment("evil.bin", Infected()),
                                                      Attachment("notes.txt", "plain notes")}));
        Put("Inbox\\hello.eml", Message("Hello", {}));
        // The whole inner message becomes the body of a message/rfc822 part. Each message adds its
        // subject to the result path, which gives Inbox\Old\Forward\Inner\worm.bin.
        std::string inner = Message(
            "Inner", {Attachment("worm.bin", std::string("W ") + testpatterns::kHarmlessTwo)});
        Put("Inbox\\Old\\forward.eml",
            Message("Forward", {"Content-Type: message/rfc822\r\n\r\n" + inner}));
        lib_ = scancoretest::Load(install_);
        ASSERT_NE(lib_, nullptr) << GetLastError();
        ASSERT_EQ(Api<int(WINAPI*)(unsigned)>("ScanCore_InitializeAPI")(104733), 0);
    }
    // A test that frees its session itself must set session_ to null, or a dead handle is passed
    // on here.
    void TearDown() override { scancoretest::Unload(lib_, session_); }
    // F is the full function pointer type. The compiler cannot check it against the export, so
    // arguments and calling convention must be spelled correctly at each call.
    template <class F> F Api(const char* name) { return scancoretest::Export<F>(lib_, name); }
    void Put(const std::string& relative, const std::string& content) {
        fs::path host = root_.host("C:\\Mail\\Main\\" + relative);
        fs::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
    }
    // A missing file reads as an empty string, so a test that some text is absent needs a second
    // one that other text is present.
    std::string Read(const std::string& relative) {
        std::ifstream in(root_.host("C:\\Mail\\Main\\" + relative), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Creates the session and sets its options; the action goes in as option 1. session_ is
    // overwritten, so an earlier session has to be freed first.
    void Open(int action) {
        scancore::AnalysisSystemInitData init{};
        init.size = sizeof(init);
        std::snprintf(init.libraryFolder, sizeof(init.libraryFolder), "%s", install_.c_str());
        std::snprintf(init.signatureFolder, sizeof(init.signatureFolder), "%s", install_.c_str());
        session_ = Api<void*(WINAPI*)(const void*)>("ScanCore_InitializeAnalysisSystem")(&init);
        ASSERT_NE(session_, nullptr);
        // Option values are pointer-sized integers, which is how the callback's address and its
        // context are passed.
        Set(8193, reinterpret_cast<uintptr_t>(&Callback));
        Set(8194, 199);
        Set(8195, reinterpret_cast<uintptr_t>(&seen_));
        Set(1039, 10);
        Set(1032, 1); // the default profile
        Set(2, 0);
        Set(1, uintptr_t(action));
    }
    void Set(unsigned id, uintptr_t value) {
        EXPECT_EQ(Api<int(WINAPI*)(void*, unsigned, uintptr_t)>("ScanCore_ConfigureAnalysis")(
                      session_, id, value),
                  0)
            << "option " << id;
    }
    // Runs a list of one item and returns the analysis code. The item is taken by value so that
    // its size can be filled in here; the default one names nothing, which suits a scan of the
    // profiles.
    int Scan(unsigned type, scancore::AnalizableItemData item = {}) {
        void* list =
            Api<void*(WINAPI*)(const unsigned*)>("ScanCore_CreateAnalizableItemsList")(nullptr);
        EXPECT_NE(list, nullptr);
        item.size = sizeof(item);
        EXPECT_EQ(Api<int(WINAPI*)(void*, unsigned, const void*)>("ScanCore_AddAnalizableItem")(
                      list, type, &item),
                  0);
        int rc = Api<int(WINAPI*)(void*, void*)>("ScanCore_Analyse")(session_, list);
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalizableItemsList")(list), 0);
        return rc;
    }
    // Path and state of every result that is not clean.
    std::map<std::string, uint32_t> Found() const {
        // Keyed by path, so a second report of the same path replaces the first. Reports counts
        // such repeats.
        std::map<std::string, uint32_t> out;
        for (const Result& r : seen_.results)
            if (r.state != uint32_t(scancore::state::kClean))
                out[r.path] = r.state;
        return out;
    }
    size_t Reports(const std::string& path) const {
        size_t n = 0;
        for (const Result& r : seen_.results)
            n += r.path == path;
        return n;
    }

    testsupport::TempRoot root_;
    std::string install_;
    HMODULE lib_ = nullptr;
    void* session_ = nullptr;
    Seen seen_;
};

TEST_F(ScanMailStore, EveryProfileStoreIsWalkedAndInfectedAttachmentsRemoved) {
    // Read before the scan, to compare the clean message byte for byte afterwards.
    std::string hello = Read("Inbox\\hello.eml");
    Open(4); // delete
    EXPECT_EQ(Scan(kMapiProfiles), 0);
    std::map<std::string, uint32_t> expected = {
        {"Inbox\\Invoice\\evil.bin", kDeleted},
        {"Inbox\\Old\\Forward\\Inner\\worm.bin", kDeleted},
    };
    EXPECT_EQ(Found(), expected);
    EXPECT_EQ(Reports("Inbox\\Invoice\\evil.bin"), 1u);
    EXPECT_EQ(Reports("Inbox\\Old\\Forward\\Inner\\worm.bin"), 1u);
    EXPECT_TRUE(seen_.errors.empty());
    // The store holds the messages without the removed attachments; the clean one untouched.
    EXPECT_EQ(AttachmentNames(Read("Inbox\\invoice.eml")), std::vector<std::string>{"notes.txt"});
    std::string forward = Read("Inbox\\Old\\forward.eml");
    EXPECT_EQ(forward.find("worm.bin"), std::string::npos) << forward;
    // The embedded message itself must survive the loss of its attachment. This also shows that
    // the file was really read.
    EXPECT_NE(forward.find("Subject: Inner"), std::string::npos) << forward;
    EXPECT_EQ(Read("Inbox\\hello.eml"), hello);
}

// The attachments are served to the engine from memory (no temporary file exists while they are
// analysed) and written back as their action left them.
TEST_F(ScanMailStore, AttachmentsAreAnalysedInMemoryAndWrittenBackAsTheActionLeftThem) {
    struct Case {
        int action;
        uint32_t state;
        std::vector<std::string> names; // of the invoice's attachments afterwards
        const char* moveFolder;         // option 6: where a moved attachment goes
    };
    const Case cases[] = {
        // Renamed: the attachment keeps its name and content.
        {5, 5, {"evil.bin", "notes.txt"}, nullptr},
        {4, kDeleted, {"notes.txt"}, nullptr}, // deleted: it leaves the message
        {6, 6, {"notes.txt"}, "C:\\Moved"},    // moved: it leaves for that folder
    };
    // Each action changes the message, so every round starts again from this copy.
    std::string invoice = Read("Inbox\\invoice.eml");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        Put("Inbox\\invoice.eml", invoice);
        seen_ = {};
        Open(c.action);
        if (c.moveFolder) {
            fs::create_directories(root_.host(c.moveFolder));
            // The option takes the address of the folder name; it is a string literal, so it stays
            // valid through the scan.
            Set(6, reinterpret_cast<uintptr_t>(c.moveFolder));
        }
        EXPECT_EQ(Scan(kMapiProfiles), 0);
        // A path that was not reported gives 0 here, which equals none of the expected states.
        EXPECT_EQ(Found()["Inbox\\Invoice\\evil.bin"], c.state);
        ASSERT_EQ(seen_.tempEntries.size(), seen_.results.size());
        for (size_t entries : seen_.tempEntries)
            EXPECT_EQ(entries, 0u);
        std::string after = Read("Inbox\\invoice.eml");
        EXPECT_EQ(AttachmentNames(after), c.names);
        // Attachment content is looked for in its Base64 form, as the message holds it.
        EXPECT_NE(after.find(Base64("plain notes")), std::string::npos);
        // Both names remain only after the rename (action 5), so the infected content must be
        // present then and absent after delete and move, where one name is left.
        EXPECT_EQ(after.find(Base64(Infected())) != std::string::npos, c.names.size() == 2);
        if (c.moveFolder) {
            std::ifstream moved(root_.host(std::string(c.moveFolder) + "\\evil.bin"),
                                std::ios::binary);
            std::stringstream bytes;
            bytes << moved.rdbuf();
            // The moved file holds the decoded bytes, not the Base64 text.
            EXPECT_EQ(bytes.str(), Infected());
        }
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalysisSystem")(session_), 0);
        session_ = nullptr;
    }
}

TEST_F(ScanMailStore, AReportedIdentityNamesTheMessageAgain) {
    std::string invoice = Read("Inbox\\invoice.eml");
    Open(1); // report only
    EXPECT_EQ(Scan(kMapiProfiles), 0);
    std::vector<uint8_t> identity;
    for (const Result& r : seen_.results)
        if (r.path == "Inbox\\Invoice\\evil.bin")
            identity = r.identity;
    ASSERT_GT(identity.size(), 44u);
    EXPECT_EQ(Read("Inbox\\invoice.eml"), invoice) << "nothing written back without an action";

    // That message alone, now with delete, in a new session: the mail libraries are loaded
    // into the process again.
    EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalysisSystem")(session_), 0);
    session_ = nullptr;
    seen_ = {};
    Open(4);
    // ids points into the identity vector, which must stay unchanged until Scan returns. For a
    // message item szPath is the profile's name.
    scancore::SerializedIds ids{uint32_t(identity.size()), identity.data()};
    scancore::AnalizableItemData item{};
    item.szPath = "Main";
    item.pData = &ids;
    EXPECT_EQ(Scan(kMapiMessage, item), 0);
    std::map<std::string, uint32_t> expected = {{"Inbox\\Invoice\\evil.bin", kDeleted}};
    EXPECT_EQ(Found(), expected);
    // Found leaves out clean results, so this count is what shows that the other message was not
    // visited at all.
    EXPECT_EQ(Reports("Inbox\\Old\\Forward\\Inner\\worm.bin"), 0u);
    EXPECT_EQ(AttachmentNames(Read("Inbox\\invoice.eml")), std::vector<std::string>{"notes.txt"});
}

TEST_F(ScanMailStore, AFolderByItsEntryIdsAndAForeignOne) {
    Open(4);
    // The folder's entry identifier as the store writes it: flags, provider, store, kind, path.
    std::vector<uint8_t> identity;
    // This scan also deletes the infected attachments already in the store, so the folder scan
    // below can find only the message added after it.
    Scan(kMapiProfiles);
    for (const Result& r : seen_.results)
        if (r.path == "Inbox\\Invoice\\evil.bin")
            identity = r.identity;
    ASSERT_GT(identity.size(), 44u);
    // The folder ids follow the profile name and the message path.
    uint32_t profile = 0, path = 0, entry = 0, store = 0;
    // Each length precedes its data: the profile name's at byte 4, the message path's right after
    // that name. With lengths 4 and 10 the path's length is at byte 12 and the folder ids' header
    // at 12 + 4 + 10 = 26. That header takes 12 bytes, so the entry identifier starts at 38.
    std::memcpy(&profile, identity.data() + 4, 4);
    std::memcpy(&path, identity.data() + 8 + profile, 4);
    size_t at = 12 + profile + path;
    std::memcpy(&entry, identity.data() + at, 4);
    std::memcpy(&store, identity.data() + at + 4, 4);
    std::vector<uint8_t> folder(identity.begin() + at + 12, identity.begin() + at + 12 + entry);
    std::string inner = Message("Later", {Attachment("late.bin", Infected())});
    Put("Inbox\\later.eml", inner);

    seen_ = {};
    scancore::MapiEntryIds ids{folder.data(), uint32_t(folder.size()), nullptr, 0, 0};
    scancore::AnalizableItemData item{};
    item.szPath = "Inbox";
    item.pData = &ids;
    EXPECT_EQ(Scan(kMapiFolder, item), 0);
    std::map<std::string, uint32_t> expected = {{"Inbox\\Later\\late.bin", kDeleted}};
    EXPECT_EQ(Found(), expected);
    EXPECT_TRUE(seen_.errors.empty());

    // Ids of no folder of this store: an error event, and the run completes.
    seen_ = {};
    // As long as the real identifier, so its length alone cannot give it away.
    std::vector<uint8_t> foreign(folder.size(), 0x5A);
    // item.pData still points to ids, so assigning to it is enough to change what the next scan
    // gets.
    ids = {foreign.data(), uint32_t(foreign.size()), nullptr, 0, 0};
    EXPECT_EQ(Scan(kMapiFolder, item), 0);
    EXPECT_TRUE(Found().empty());
    // The system's error code is combined with 0x20000000: ERROR_PATH_NOT_FOUND is 3, so the event
    // carries 0x20000003. The analysis itself still returns 0.
    EXPECT_EQ(seen_.errors, std::vector<uint32_t>{0x20000000u | ERROR_PATH_NOT_FOUND});
}

} // namespace
