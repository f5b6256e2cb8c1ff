// The mail client's store road of the scanning library end to end through its exports over the
// installed build, with the mail-client library stand-in copied into this root's install
// folder only: stores of every family (read message by message, with identities, and folders of
// message files) hold an infected message, a clean one and an infected one in a subfolder. The
// stores are read back through GMime after the scan, and the stand-in's call log tells how
// each message was handed back.
#include "items/items.h"
#include "items/mail_ids.h"
#include "notify/notifier.h"
#include "objects/analizable.h"
#include "session/session.h"
#include "test_patterns.h"

#include "mail_messages.h"

#include "scancore_exports.h"
#include "support/install.h"
#include "support/machine_root.h"
#include "support/tree_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

constexpr char kKey[] = "HKCU\\Software\\KLTOE";
constexpr uint32_t kDeleted = 4, kInfected = 4098;
constexpr uint32_t kComputer = 1, kStore = 4, kNewStore = 10, kFolder = 0x40000, kMessage = 0x40001;
// Tests compare these with the whole value of an error event, so the high bit counts in the match:
// 0x20000000 | 206 is 0x200000CE, and a bare 206 would not be equal.
constexpr uint32_t kTooDeep = 0x20000000u | 206, kStepsFailing = 0x20000000u | 30,
                   kIdentityTooLong = 0x20000000u | 123;

using namespace mailmsg;

struct Result {
    std::string path;
    uint32_t state;
    std::vector<uint8_t> identity; // the mail extra data of the result's detail
};

// What one or more scans told the callback, in order of arrival. The session holds the address of
// the fixture's instance, so tests empty it by assigning {} and never swap the object.
struct Seen {
    std::vector<Result> results;
    std::vector<std::pair<uint32_t, uint32_t>> events;
    // Keeps order and repeats, so a test that expects one error also fails when the same error is
    // raised twice.
    std::vector<uint32_t> Errors() const {
        std::vector<uint32_t> out;
        for (const auto& e : events)
            if (e.first == scancore::event::kError)
                out.push_back(e.second);
        return out;
    }
};

// Runs inside the scan and gets the fixture's Seen as its context. It copies what the tests need
// out of the library's records, so nothing kept here points into library memory afterwards. Other
// message kinds are ignored, and the answer is 0 in every case.
int WINAPI Callback(int message, void* record, void* context) {
    auto& seen = *static_cast<Seen*>(context);
    if (message == scancore::msg::kObjectResult) {
        auto* r = static_cast<scancore::ObjectResultRecord*>(record);
        Result out{r->object->path ? r->object->path : "", r->object->result, {}};
        // The detail starts with 37 fixed bytes, the first 16 being four lengths or flags read
        // here; two blocks of words[1] and words[2] bytes come before the identity. With words 1
        // to 3 being 10, 5 and 24, the identity starts at 37 + 10 + 5 = 52 and the detail must be
        // at least 76 bytes long. Otherwise the identity stays empty.
        if (r->detail && r->detailLength >= 37) {
            uint32_t words[4];
            std::memcpy(words, r->detail, sizeof words);
            size_t at = 37 + size_t(words[1]) + words[2];
            if (words[3] && at + words[3] <= r->detailLength)
                out.identity.assign(r->detail + at, r->detail + at + words[3]);
        }
        seen.results.push_back(std::move(out));
    } else if (message == scancore::msg::kEvent) {
        auto* e = static_cast<scancore::EventRecord*>(record);
        seen.events.emplace_back(e->event, e->value);
    }
    return 0;
}

// Where each family's store lies (one folder per store kind or identity).
const std::map<int, std::string> kStores = {
    {1, "C:\\Mail\\One"},   {4, "C:\\Mail\\Four"},  {7, "C:\\Mail\\Seven"},
    {8, "C:\\Mail\\Eight"}, {50, "C:\\Mail\\Anna"}, {51, "C:\\Mail\\Ben"},
};

class ScanMailClient : public ::testing::Test {
protected:
    void SetUp() override {
        install_ = testsupport::install_build();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the library is loaded.
        std::ofstream(root_.host(install_ + "klt.sig"), std::ios::binary)
            << testpatterns::test_sigfile();
        fs::copy_file(KLTOE_STANDIN, root_.host(install_ + "KLTOE.dll"),
                      fs::copy_options::overwrite_existing);
        // The whole-computer walk goes through this root's drives only, not the host's.
        fs::remove(root_.path() + "/drives/z");
        testsupport::reg_sz(kKey, "Store1", kStores.at(1));
        testsupport::reg_sz(kKey, "Store4", kStores.at(4));
        testsupport::reg_sz(kKey, "Store7", kStores.at(7));
        testsupport::reg_sz(kKey, "Store8", kStores.at(8));
        // The keys 50 and 51 of kStores are this test's own labels for the two identities'
        // folders. Anna is also made the default below, which is why the default-identity case
        // expects store 50 alone.
        testsupport::reg_sz(std::string(kKey) + "\\Identities\\Anna", "Store", kStores.at(50));
        testsupport::reg_sz(std::string(kKey) + "\\Identities\\Ben", "Store", kStores.at(51));
        testsupport::reg_sz(kKey, "DefaultIdentity", "Anna");
        // Must name the same file that Log and ClearLog use.
        testsupport::reg_sz(kKey, "Log", "C:\\Mail\\oe.log");
        PutStores();
        lib_ = scancoretest::Load(install_);
        ASSERT_NE(lib_, nullptr) << GetLastError();
        ASSERT_EQ(Api<int(WINAPI*)(unsigned)>("ScanCore_InitializeAPI")(104733), 0);
    }
    // Every store: an infected message, a clean one, an infected one in a subfolder.
    void PutStores() {
        // Put truncates, so calling this again restores these three messages after a deleting
        // scan. Files a test added under other names stay.
        for (const auto& store : kStores) {
            // The second, harmless attachment lets a test tell the removal of the infected part
            // from the loss of all attachments.
            Put(store.second, "Inbox\\invoice.eml",
                Message("Invoice", {Attachment("evil.bin", Infected()),
                                    Attachment("notes.txt", "plain notes")}));
            Put(store.second, "Inbox\\hello.eml", Message("Hello", {}));
            Put(store.second, "Inbox\\Archive\\late.eml",
                Message("Late", {Attachment("late.bin", Infected())}));
        }
    }
    void TearDown() override {
        // The session is freed through an export of the library, so this has to come before
        // FreeLibrary.
        Close();
        if (lib_)
            FreeLibrary(lib_);
    }
    // F is the full function pointer type, calling convention included; nothing checks it against
    // the export, so it must match the library's declaration.
    template <class F> F Api(const char* name) { return scancoretest::Export<F>(lib_, name); }
    void Put(const std::string& store, const std::string& relative, const std::string& content) {
        fs::path host = root_.host(store + "\\" + relative);
        fs::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
    }
    // A file that cannot be opened reads as an empty string.
    std::string Read(const std::string& store, const std::string& relative) {
        std::ifstream in(root_.host(store + "\\" + relative), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The stand-in's log lines that begin with `call`, and the log emptied.
    std::vector<std::string> Log(const std::string& call) {
        // Reading leaves the file as it is, so lines of earlier scans stay until ClearLog removes
        // it. A missing log gives an empty list, which is what the cases that expect no call rely
        // on.
        std::vector<std::string> out;
        std::ifstream in(root_.host("C:\\Mail\\oe.log"));
        // The space after the name keeps a longer function name with the same beginning from
        // matching. For OE_ObtenerCarpetasPrincipales, a line "OE_ObtenerCarpetasPrincipales 1"
        // gives "1".
        for (std::string line; std::getline(in, line);)
            if (line.rfind(call + " ", 0) == 0)
                out.push_back(line.substr(call.size() + 1));
        return out;
    }
    void ClearLog() { fs::remove(root_.host("C:\\Mail\\oe.log")); }
    // Creates the session and sets its options; Set needs session_, so creation comes first. The
    // callback and its context are both in place before any scan. The action goes in as option 1:
    // the tests pass 4 to delete and 1 to report only. Options for a single case are set by the
    // test after this call.
    void Open(int action) {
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
        Set(2, 0);
        Set(1, uintptr_t(action));
    }
    // May be called twice: the pointer is cleared after freeing, so the call from TearDown does
    // nothing when the test has already closed its session.
    void Close() {
        if (session_) {
            EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalysisSystem")(session_), 0);
        }
        session_ = nullptr;
    }
    // The value is pointer-sized because the same export takes numbers as well as the addresses of
    // the callback and its context.
    void Set(unsigned id, uintptr_t value) {
        EXPECT_EQ(Api<int(WINAPI*)(void*, unsigned, uintptr_t)>("ScanCore_ConfigureAnalysis")(
                      session_, id, value),
                  0)
            << "option " << id;
    }
    // The item is taken by value, so the size is filled in on a copy and callers need not set it.
    // Pointers inside it still refer to the caller's data, which must live until the scan is over.
    int Add(void* list, unsigned type, scancore::AnalizableItemData item) {
        item.size = sizeof(item);
        return Api<int(WINAPI*)(void*, unsigned, const void*)>("ScanCore_AddAnalizableItem")(
            list, type, &item);
    }
    // Builds a list of one item, analyses it, frees it and returns the code of the analysis. Tests
    // read seen_ straight after this, so they count on the callbacks having run by the time it
    // returns. The default item is all zeros, for scans that need no more than a type.
    int Scan(unsigned type, scancore::AnalizableItemData item = {}) {
        void* list =
            Api<void*(WINAPI*)(const unsigned*)>("ScanCore_CreateAnalizableItemsList")(nullptr);
        EXPECT_NE(list, nullptr);
        EXPECT_EQ(Add(list, type, item), 0);
        int rc = Api<int(WINAPI*)(void*, void*)>("ScanCore_Analyse")(session_, list);
        EXPECT_EQ(Api<int(WINAPI*)(void*)>("ScanCore_FreeAnalizableItemsList")(list), 0);
        return rc;
    }
    // Keyed by path, so a path reported several times appears once, with its last state. Reports
    // gives the number of times: when two identities are walked, one entry here goes with a count
    // of 2.
    std::map<std::string, uint32_t> Found() const {
        std::map<std::string, uint32_t> out;
        for (const Result& r : seen_.results)
            if (r.state != uint32_t(scancore::state::kClean))
                out[r.path] = r.state;
        return out;
    }
    // Counts results of every state, clean ones too, so zero means that the path was not reported
    // at all.
    size_t Reports(const std::string& path) const {
        size_t n = 0;
        for (const Result& r : seen_.results)
            n += r.path == path;
        return n;
    }
    // The first result with this path decides; without one the identity is empty.
    std::vector<uint8_t> IdentityOf(const std::string& path) const {
        for (const Result& r : seen_.results)
            if (r.path == path)
                return r.identity;
        return {};
    }

    // Declared first, so it is destroyed after the other members; install_ is a path inside this
    // root.
    testsupport::TempRoot root_;
    std::string install_;
    HMODULE lib_ = nullptr;
    void* session_ = nullptr;
    Seen seen_;
};

TEST_F(ScanMailClient, EveryStoreFamilyReportsTheAttachmentOnceAndWritesTheMessageBack) {
    struct Case {
        const char* family;
        // Written to the Version value; each case sets a single bit, so just one family is offered
        // to the walk.
        unsigned bits;
        unsigned item;
        std::vector<int> stores; // stores the walk goes through
        // Zero leaves option 1034 unset. Mode 4 walks both identities, mode 1 the default one
        // only.
        int identityMode;
    } cases[] = {
        {"kind 1", 0x1, kStore, {1}, 0},
        {"kind 4", 0x2, kStore, {4}, 0},
        {"identities of kind 5", 0x4, kStore, {50, 51}, 4},
        {"default identity of kind 6", 0x8, kStore, {50}, 1},
        {"message files of kind 7", 0x10, kStore, {7}, 0},
        {"message files of kind 8", 0x20, kNewStore, {8}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        // Taken before the scan, so that the clean message can be compared byte for byte
        // afterwards in every store.
        std::map<int, std::string> hello;
        for (const auto& store : kStores)
            hello[store.first] = Read(store.second, "Inbox\\hello.eml");
        testsupport::reg_dword(kKey, "Version", c.bits);
        seen_ = {};
        Open(4); // delete
        if (c.identityMode)
            Set(1034, uintptr_t(c.identityMode));
        EXPECT_EQ(Scan(c.item), 0);
        Close();
        // Result paths are made of the folder, the name given to Message and the attachment's
        // name, not of the file name: invoice.eml appears as Inbox\\Invoice. They do not name the
        // store either, so both identities report the same paths.
        std::map<std::string, uint32_t> expected = {
            {"Inbox\\Invoice\\evil.bin", kDeleted},
            {"Inbox\\Archive\\Late\\late.bin", kDeleted},
        };
        EXPECT_EQ(Found(), expected);
        size_t walks = c.stores.size();
        // One report per store walked: two for the identities of kind 5, one for the other
        // families.
        EXPECT_EQ(Reports("Inbox\\Invoice\\evil.bin"), walks);
        EXPECT_EQ(Reports("Inbox\\Archive\\Late\\late.bin"), walks);
        EXPECT_TRUE(seen_.Errors().empty());
        for (const auto& store : kStores) {
            bool walked = std::count(c.stores.begin(), c.stores.end(), store.first) != 0;
            SCOPED_TRACE(store.second);
            // The walked stores hold the messages without the removed attachments; the clean
            // message is untouched and the other stores too.
            using Names = std::vector<std::string>;
            Names invoice = walked ? Names{"notes.txt"} : Names{"evil.bin", "notes.txt"};
            Names late = walked ? Names{} : Names{"late.bin"};
            EXPECT_EQ(AttachmentNames(Read(store.second, "Inbox\\invoice.eml")), invoice);
            EXPECT_EQ(AttachmentNames(Read(store.second, "Inbox\\Archive\\late.eml")), late);
            EXPECT_EQ(Read(store.second, "Inbox\\hello.eml"), hello[store.first]);
        }
        PutStores(); // fresh stores for the next family
    }
}

// When several bits are set, one family is walked: 0x1 | 0x4 lists kind 1 and 0x4 | 0x10 lists
// kind 5. Bit 0x20 counts only for kNewStore, which in turn ignores 0x1. The scans only report, so
// the stores need no refilling between cases.
TEST_F(ScanMailClient, VersionBitsAndScopeChooseTheStores) {
    struct Case {
        unsigned bits;
        unsigned item;
        std::vector<std::string> listed; // kinds whose top folders were listed
    } cases[] = {
        {0x1 | 0x4, kStore, {"1"}},
        {0x4 | 0x10, kStore, {"5"}},
        {0x10, kStore, {"7"}},
        {0x20, kStore, {}},
        {0x20, kNewStore, {"8"}},
        {0x1, kNewStore, {}},
        {0, kStore, {}},
        // The whole computer walks no store of message files.
        {0x10 | 0x20, kComputer, {}},
        {0x2 | 0x20, kComputer, {"4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " item " + std::to_string(c.item));
        testsupport::reg_dword(kKey, "Version", c.bits);
        // Without this, the calls logged for earlier cases would be compared as well.
        ClearLog();
        seen_ = {};
        Open(1);
        Set(1029, 1); // mail stores in whole-computer scans
        EXPECT_EQ(Scan(c.item), 0);
        Close();
        // An exact comparison, so the top folders must also have been listed no more than once.
        EXPECT_EQ(Log("OE_ObtenerCarpetasPrincipales"), c.listed);
    }
}

TEST_F(ScanMailClient, WriteBackModeFollowsTheMessageResult) {
    testsupport::reg_dword(kKey, "Version", 0x1);
    struct Case {
        int action;
        std::set<std::string> lines;
    } cases[] = {
        // Deleted: the new bytes; clean: left as it was.
        {4,
         {"Inbox\\invoice.eml mode=1 replaced=1 bytes=1",
          "Inbox\\hello.eml mode=0 replaced=0 bytes=0",
          "Inbox\\Archive\\late.eml mode=1 replaced=1 bytes=1"}},
        // Reported only: handed back as analysed, without new bytes.
        {1,
         {"Inbox\\invoice.eml mode=1 replaced=1 bytes=0",
          "Inbox\\hello.eml mode=0 replaced=0 bytes=0",
          "Inbox\\Archive\\late.eml mode=1 replaced=1 bytes=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // The deleting case strips the attachments, so the next one needs the messages back.
        PutStores();
        std::string invoice = Read(kStores.at(1), "Inbox\\invoice.eml");
        ClearLog();
        Open(c.action);
        EXPECT_EQ(Scan(kStore), 0);
        Close();
        // A set, because the order in which the messages are handed back is not part of this
        // check.
        std::set<std::string> lines;
        for (std::string line : Log("OE_GuardarMensajeTCP")) {
            // The new length is that of the message as it is now.
            size_t at = line.find(" length="), end = line.find(' ', at + 1);
            ASSERT_NE(at, std::string::npos) << line;
            // For "X mode=1 replaced=1 bytes=1 length=512 kind=1" this cuts " length=512", and the
            // next line cuts from " kind=1" to the end. A line without kind=1 makes that erase
            // throw, so a message handed back for another kind fails the test.
            line.erase(at, end - at);
            line.erase(line.find(" kind=1"));
            lines.insert(line);
        }
        EXPECT_EQ(lines, c.lines);
        // The log shows replaced=1 here too, yet the file has to stay byte for byte the same.
        if (c.action == 1) {
            EXPECT_EQ(Read(kStores.at(1), "Inbox\\invoice.eml"), invoice);
        }
    }
}

TEST_F(ScanMailClient, AReportedIdentityNamesTheMessageAgainAndAFolderByItsData) {
    testsupport::reg_dword(kKey, "Version", 0x1);
    // Reports only, so the infected part is still in the message when the identity is used to ask
    // for it below.
    Open(1);
    EXPECT_EQ(Scan(kStore), 0);
    Close();
    std::vector<uint8_t> identity = IdentityOf("Inbox\\Invoice\\evil.bin");
    ASSERT_EQ(identity.size(), 24u);

    // That message alone, now with delete.
    seen_ = {};
    // This session, with its delete action, serves all the scans down to the end of the test; only
    // seen_ is emptied in between.
    Open(4);
    // Holds a length and a pointer into the vector, so the vector must outlive the scan.
    scancore::SerializedIds ids{uint32_t(identity.size()), identity.data()};
    scancore::AnalizableItemData item{};
    item.szPath = "Inbox";
    item.szName = "Inbox\\Invoice\\evil.bin"; // the part the result was reported for
    item.oeVersion = 1;
    item.pData = &ids;
    EXPECT_EQ(Scan(kMessage, item), 0);
    std::map<std::string, uint32_t> expected = {{"Inbox\\Invoice\\evil.bin", kDeleted}};
    EXPECT_EQ(Found(), expected);
    EXPECT_EQ(Reports("Inbox\\Archive\\Late\\late.bin"), 0u);
    EXPECT_EQ(Reports("Inbox\\Invoice\\part1"), 0u) << "only the part asked for";
    EXPECT_EQ(AttachmentNames(Read(kStores.at(1), "Inbox\\invoice.eml")),
              std::vector<std::string>{"notes.txt"});

    // A foreign identity (a message number of no message): nothing, and the run completes.
    seen_ = {};
    std::vector<uint8_t> foreign = identity;
    // XOR with a non-zero value is sure to change the byte, whatever it was: 0x01 becomes 0x5B.
    foreign[4] ^= 0x5A;
    // The item points at ids, so refilling ids changes what the next scan asks for without
    // touching the item.
    ids = {uint32_t(foreign.size()), foreign.data()};
    EXPECT_EQ(Scan(kMessage, item), 0);
    EXPECT_TRUE(seen_.results.empty());
    EXPECT_TRUE(seen_.Errors().empty());

    // One folder by its data, not recursive; a folder of no store is event 3 with value 2.
    seen_ = {};
    scancore::MailClientFolderRecord folder{};
    std::snprintf(folder.NombreRelativ, sizeof folder.NombreRelativ, "Inbox\\Archive");
    scancore::AnalizableItemData byData{};
    byData.szPath = "Inbox\\Archive";
    byData.oeVersion = 1;
    byData.pData = &folder;
    EXPECT_EQ(Scan(kFolder, byData), 0);
    // The scans by identity left late.eml alone, so its attachment is still there to be found and
    // deleted.
    expected = {{"Inbox\\Archive\\Late\\late.bin", kDeleted}};
    EXPECT_EQ(Found(), expected);
    seen_ = {};
    // szPath still says Inbox\\Archive, so the empty result shows that the record, not the path,
    // chooses the folder.
    std::snprintf(folder.NombreRelativ, sizeof folder.NombreRelativ, "Nowhere");
    EXPECT_EQ(Scan(kFolder, byData), 0);
    EXPECT_TRUE(seen_.results.empty());
    std::vector<uint32_t> folderEvents;
    for (const auto& e : seen_.events)
        if (e.first == 3)
            folderEvents.push_back(e.second);
    EXPECT_EQ(folderEvents, std::vector<uint32_t>{2});
    Close();
}

TEST_F(ScanMailClient, BrokenMessagesLongIdentitiesAndStuckListingsLeaveTheWalkGoingOn) {
    testsupport::reg_dword(kKey, "Version", 0x1);
    // Files that are no internet message, among the others.
    for (int family : {1, 7}) {
        // The length is given because the text starts with a zero byte; without it the string
        // would be empty. The ten bytes are the three control bytes and "garbage".
        Put(kStores.at(family), "Inbox\\broken.eml", std::string("\0\xff\x01garbage", 10));
        Put(kStores.at(family), "Inbox\\empty.eml", "");
    }
    std::map<std::string, uint32_t> expected = {
        {"Inbox\\Invoice\\evil.bin", kInfected},
        {"Inbox\\Archive\\Late\\late.bin", kInfected},
    };
    // A message the library cannot read (held open without sharing): its step fails and the
    // walk goes on with the next one.
    Put(kStores.at(1), "Inbox\\held.eml", Message("Held", {Attachment("held.bin", Infected())}));
    // A share mode of 0 makes every other attempt to open the file fail until the handle is
    // closed.
    HANDLE held = CreateFileA((kStores.at(1) + "\\Inbox\\held.eml").c_str(), GENERIC_READ, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    for (unsigned bits : {0x1u, 0x10u}) {
        SCOPED_TRACE(bits);
        testsupport::reg_dword(kKey, "Version", bits);
        seen_ = {};
        Open(1);
        EXPECT_EQ(Scan(kStore), 0);
        Close();
        // The held message exists only in the store of kind 1 and must be absent here; the broken
        // and empty files are in both stores and add nothing.
        EXPECT_EQ(Found(), expected);
        EXPECT_TRUE(seen_.Errors().empty());
    }
    CloseHandle(held);
    testsupport::reg_dword(kKey, "Version", 0x1);
    seen_ = {};
    Open(1);
    EXPECT_EQ(Scan(kStore), 0);
    Close();
    // Shows that held.bin was absent before because of the lock and not because of the message
    // itself.
    EXPECT_EQ(Found().count("Inbox\\Held\\held.bin"), 1u) << "readable again";

    // An identity whose name passes what the walk hands back to the library: reported and
    // passed over, the other identities walked.
    testsupport::reg_sz(std::string(kKey) + "\\Identities\\Long", "Name", std::string(3000, 'n'));
    // This store holds infected messages, so walking it would raise the count of invoice reports
    // from 2 to 3.
    testsupport::reg_sz(std::string(kKey) + "\\Identities\\Long", "Store", kStores.at(4));
    testsupport::reg_dword(kKey, "Version", 0x4);
    seen_ = {};
    Open(1);
    Set(1034, 4);
    EXPECT_EQ(Scan(kStore), 0);
    Close();
    EXPECT_EQ(Found(), expected);
    EXPECT_EQ(Reports("Inbox\\Invoice\\evil.bin"), 2u);
    EXPECT_EQ(seen_.Errors(), std::vector<uint32_t>{kIdentityTooLong});

    // A library whose message steps all fail: each folder's walk gives up after a bounded
    // number of them, and the run ends.
    testsupport::reg_dword(kKey, "Version", 0x1);
    // Stays set from here on, so any check that needs readable messages belongs above it.
    testsupport::reg_dword(kKey, "FailMessageSteps", 1);
    seen_ = {};
    Open(1);
    EXPECT_EQ(Scan(kStore), 0);
    Close();
    EXPECT_TRUE(Found().empty());
    // One error for each of the store's two folders, Inbox and Inbox\\Archive.
    EXPECT_EQ(seen_.Errors(), (std::vector<uint32_t>{kStepsFailing, kStepsFailing}));
}

TEST_F(ScanMailClient, FoldersBeyondTheDepthLimitAreAnErrorEvent) {
    testsupport::reg_dword(kKey, "Version", 0x1);
    std::string deep = "Inbox";
    // One message lies three folders below Inbox and one seventy below, on either side of the
    // limit. One-letter names keep the deepest folder's relative path at 5 + 70 * 2 = 145
    // characters.
    for (int i = 0; i < 70; ++i) {
        deep += "\\d";
        if (i == 2)
            Put(kStores.at(1), deep + "\\near.eml",
                Message("Near", {Attachment("near.bin", Infected())}));
    }
    Put(kStores.at(1), deep + "\\far.eml", Message("Far", {Attachment("far.bin", Infected())}));
    Open(1);
    EXPECT_EQ(Scan(kStore), 0);
    Close();
    std::map<std::string, uint32_t> found = Found();
    EXPECT_EQ(found.count("Inbox\\d\\d\\d\\Near\\near.bin"), 1u);
    for (const auto& f : found)
        EXPECT_EQ(f.first.find("far.bin"), std::string::npos) << f.first;
    // The folders form a single chain, so the walk is cut at one place and raises one event.
    EXPECT_EQ(seen_.Errors(), std::vector<uint32_t>{kTooDeep});
}

} // namespace
