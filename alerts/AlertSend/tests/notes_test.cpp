// Notes modes 16 and 128 over the Notes stand-in and its folder databases: the session a
// mode-16 post opens, the mailbox memo and its "MAIL1.BOX" fallback, the client memo's copies
// and name splitting, translation with and without "OSTranslate", the library probe. The
// documents are read back from their files.
#include "alertsend_fixture.h"

#include "standin_control.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace alerttest;

// Drives the Notes modes of the alert library against a test build of nnotes.dll that keeps each
// database as a folder of .note files. The fixture lays out notes.ini, the mailbox folders, the
// registry values and the DLL, then loads the alert library and binds its exports. Tests send
// through those exports, read the resulting documents back with docs(), and count library calls
// with calls(). Mode 16 depends on a session that an earlier post opened and that lasts until the
// finish, whereas mode 128 opens and closes one for each memo.
constexpr char kNotesKey[] = "HKLM\\Software\\Qimra Software\\nKLtLns";
constexpr char kLibraryFolder[] = "C:\\Program Files\\Notes";

// A document: the values of each item in file order, with their kind.
struct Doc {
    // An item name that occurs on several lines gathers its values here in file order, which is
    // how multi-value items and body lines are compared.
    std::map<std::string, std::vector<std::string>> values;
    // Holds one kind per item, the one from its last line.
    std::map<std::string, std::string> kinds;
    // An absent item gives an empty list rather than an exception, so a comparison fails with a
    // readable message and a test can check that an item is missing.
    std::vector<std::string> operator[](const std::string& item) const {
        auto it = values.find(item);
        return it == values.end() ? std::vector<std::string>{} : it->second;
    }
};

// Undoes the backslash escapes of a .note file. A character without a special meaning stands for
// itself, which is how a doubled backslash becomes one. A lone backslash at the end of the text is
// kept.
std::string Unescape(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        const char c = v[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == '0' ? '\0' : c;
    }
    return out;
}

// Reads a header line and then one line per value: name, tab, kind, tab, value. Malformed lines
// are reported as failures and skipped, so the rest of the document can still be compared.
Doc ReadDoc(const std::string& host_path) {
    std::ifstream in(host_path, std::ios::binary);
    std::string line;
    Doc d;
    std::getline(in, line);
    EXPECT_EQ(line, "NOTESDOC 1") << host_path;
    while (std::getline(in, line)) {
        // With no tab at all a is npos, a + 1 wraps to 0 and the second search fails as well, so
        // testing b covers both missing tabs.
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (b == std::string::npos) {
            ADD_FAILURE() << "bad line " << line;
            continue;
        }
        const std::string name = Unescape(line.substr(0, a));
        d.kinds[name] = line.substr(a + 1, b - a - 1);
        // Unescaped after the split, so an escaped tab inside a value is not taken for a
        // separator. The attachment test relies on this when it looks for the tab in "$FILE".
        d.values[name].push_back(Unescape(line.substr(b + 1)));
    }
    return d;
}

class AlertNotes : public AlertSendFixture {
protected:
    // The base class comes first because the paths below are resolved through its root. The files
    // and registry values are in place before load() and the binds.
    void SetUp() override {
        AlertSendFixture::SetUp();
        library(testsupport::build_bin_dir() + "/nnotes.dll");
        // MAILFILE names the database that receives the sender's own copy of a client memo; the
        // tests look for it under mail\admin.nsf.
        put("C:\\Notes\\Data\\notes.ini",
            "Directory=C:\\Notes\\Data\r\nMAILSERVER=CN=Mail/O=Site\r\n"
            "MAILFILE=mail\\admin.nsf\r\n");
        // A database exists when its folder does, so tests remove or recreate these folders to
        // take a mailbox away or to empty it.
        fs::create_directories(root_.host("C:\\Notes\\Data\\MAIL.BOX"));
        fs::create_directories(root_.host("C:\\Notes\\Data\\mail\\admin.nsf"));
        testsupport::reg_sz(kNotesKey, "PathNotesini", "C:\\Notes\\Data\\notes.ini");
        put("C:\\Data\\report.txt", "report\r\nbytes\r\n");
        load();
        send = ALERT_BIND(KLTALERT_SendAlert);
        send2 = ALERT_BIND(KLTALERT_SendAlert2);
        post = ALERT_BIND(KLTALERT_PostAlert);
        finish = ALERT_BIND(KLTALERT_FinishAlert);
    }
    void TearDown() override {
        // The pointer is still null if SetUp stopped before the binds. The session is closed
        // before the test gives up its own reference to the Notes library and before the base
        // class tears down.
        if (finish)
            finish(); // closes a session a post opened
        if (notes)
            FreeLibrary(notes);
        AlertSendFixture::TearDown();
    }
    // Installs a build of the library where "PathnServer" names it.
    void library(const std::string& build) {
        // Overwriting lets a test swap in another build at the same path halfway through, without
        // touching the registry value's meaning.
        const std::string folder = root_.host(kLibraryFolder);
        fs::create_directories(folder);
        fs::copy_file(build, folder + "/nnotes.dll", fs::copy_options::overwrite_existing);
        testsupport::reg_sz(kNotesKey, "PathnServer", kLibraryFolder);
    }
    // Asks the Notes library how often one of its functions was called. The first use takes a
    // reference that is held until TearDown, so the library stays loaded and its counters survive
    // when the alert library lets go of it. Gives -1 if the control export is missing.
    long long calls(const char* name) {
        if (!notes)
            notes = LoadLibraryExA((std::string(kLibraryFolder) + "\\nnotes.dll").c_str(), nullptr,
                                   LOAD_WITH_ALTERED_SEARCH_PATH);
        auto control = reinterpret_cast<int (*)(int, const char*, long long, char*, unsigned)>(
            GetProcAddress(notes, "nnotes_TestControl"));
        return control ? control(STANDIN_CALL_COUNT, name, 0, nullptr, 0) : -1;
    }
    // A missing folder gives an empty list, the same as an empty one. Directory order is
    // unspecified, so a test that expects several documents has to search for the one it means.
    std::vector<Doc> docs(const std::string& folder) {
        std::vector<Doc> out;
        const std::string host = root_.host(folder);
        if (fs::exists(host))
            for (const auto& e : fs::directory_iterator(host))
                if (e.path().extension() == ".note")
                    out.push_back(ReadDoc(e.path().string()));
        return out;
    }
    // Mode 16 through KLTALERT_SendAlert, with the recipients in the first parameter and the
    // attachment in the eighth argument. The settings file argument stays null, as the session
    // comes from a post.
    int mailbox_memo(const char* subject, const char* to, const char* text, const char* file) {
        return send(16, subject, text, 0, to, nullptr, nullptr, file, 0, nullptr, nullptr, nullptr);
    }

    // The test's own reference, null until calls() is first used.
    HMODULE notes = nullptr;
    decltype(&KLTALERT_SendAlert) send = nullptr;
    decltype(&KLTALERT_SendAlert2) send2 = nullptr;
    decltype(&KLTALERT_PostAlert) post = nullptr;
    decltype(&KLTALERT_FinishAlert) finish = nullptr;
};

TEST_F(AlertNotes, MailboxMemoThroughTheSessionAPostOpened) {
    // Without a mode-16 post there is no session: nothing is sent, the result is 0.
    EXPECT_EQ(mailbox_memo("Alert", "Ann", "text", nullptr), 0);
    EXPECT_TRUE(docs("C:\\Notes\\Data\\MAIL.BOX").empty());
    // The post opens the session on this thread (settings file from the registry).
    ASSERT_EQ(post(16, "Alert", "text", 0, "Ann", nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                   nullptr),
              0);
    EXPECT_EQ(calls("NotesInitExtended"), 1);
    ASSERT_EQ(mailbox_memo("Virus found", "  Ann Admin;Bob Builder;Carl\t", "line one\nline two",
                           "C:\\Data\\report.txt"),
              0);
    const auto box = docs("C:\\Notes\\Data\\MAIL.BOX");
    ASSERT_EQ(box.size(), 1u);
    const Doc& d = box[0];
    EXPECT_EQ(d["Form"], std::vector<std::string>{"Memo"});
    // SendTo keeps the list as one string with the outer blanks and the tab trimmed, while
    // Recipients holds the same names split at ";".
    EXPECT_EQ(d["SendTo"], std::vector<std::string>{"Ann Admin;Bob Builder;Carl"});
    EXPECT_EQ(d["Recipients"], (std::vector<std::string>{"Ann Admin", "Bob Builder", "Carl"}));
    EXPECT_EQ(d["From"], std::vector<std::string>{"Qimra Security for Notes Servers"});
    EXPECT_EQ(d["Subject"], std::vector<std::string>{"Virus found"});
    EXPECT_EQ(d["DeliveryPriority"], std::vector<std::string>{"Normal"});
    EXPECT_EQ(d["DeliveryReport"], std::vector<std::string>{"Basic"});
    EXPECT_EQ(d["ReturnReceipt"], std::vector<std::string>{"No"});
    EXPECT_EQ(d.kinds.at("ComposedDate"), "TIME");
    // Both items carry the same time value, so a memo counts as posted at the moment it was
    // composed.
    EXPECT_EQ(d["ComposedDate"], d["PostedDate"]);
    EXPECT_EQ(d.kinds.at("Body"), "RICHTEXT");
    EXPECT_EQ(d["Body"], (std::vector<std::string>{"line one", "line two"}));
    // No item of this name may be left in the delivered document.
    EXPECT_TRUE(d["TempBody"].empty());
    ASSERT_EQ(d["$FILE"].size(), 1u);
    // The value starts with the file name, without its folder, and a tab ends it.
    EXPECT_EQ(d["$FILE"][0].substr(0, d["$FILE"][0].find('\t')), "report.txt");
    // The worker's thread initialisation is made and ended around each memo.
    EXPECT_EQ(calls("NotesInitThread"), calls("NotesTermThread"));
    // KLTALERT_SendAlert2 binds the library itself and uses the same session.
    ASSERT_EQ(send2(16, "Second", "text", 0, nullptr, "Dee", nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(docs("C:\\Notes\\Data\\MAIL.BOX").size(), 2u);
    // The finish closes the session: the next memo finds none.
    ASSERT_EQ(finish(), 0);
    // The one session opened above is closed once, and the memo that follows still answers 0
    // without adding a document.
    EXPECT_EQ(calls("NotesTerm"), 1);
    EXPECT_EQ(mailbox_memo("Alert", "Ann", "text", nullptr), 0);
    EXPECT_EQ(docs("C:\\Notes\\Data\\MAIL.BOX").size(), 2u);
}

TEST_F(AlertNotes, MailboxFallbackAndRefusedSessions) {
    // Leaves MAIL1.BOX as the one mailbox, so a delivery there proves the fallback.
    fs::remove_all(root_.host("C:\\Notes\\Data\\MAIL.BOX"));
    fs::create_directories(root_.host("C:\\Notes\\Data\\MAIL1.BOX"));
    // A settings file that does not exist: no session, the post is dropped.
    ASSERT_EQ(post(16, "Alert", "text", 0, "Ann", nullptr, "C:\\Notes\\missing.ini", nullptr, 0,
                   nullptr, nullptr, nullptr),
              0);
    // The post above returned 0 as well, so the missing session shows in the empty mailbox and not
    // in a result code.
    EXPECT_EQ(mailbox_memo("Alert", "Ann", "text", nullptr), 0);
    EXPECT_TRUE(docs("C:\\Notes\\Data\\MAIL1.BOX").empty());
    ASSERT_EQ(post(16, "Alert", "text", 0, "Ann", nullptr, "C:\\Notes\\Data\\notes.ini", nullptr, 0,
                   nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(mailbox_memo("Alert", "Ann", "text", nullptr), 0);
    EXPECT_EQ(docs("C:\\Notes\\Data\\MAIL1.BOX").size(), 1u);
    // Neither mailbox: the memo is abandoned, the mode still answers 0.
    fs::remove_all(root_.host("C:\\Notes\\Data\\MAIL1.BOX"));
    EXPECT_EQ(mailbox_memo("Alert", "Ann", "text", nullptr), 0);
    // One note in the whole test: the memos without a session or without a mailbox did not get as
    // far as creating one.
    EXPECT_EQ(calls("NSFNoteCreate"), 1);
}

TEST_F(AlertNotes, ClientMemoSplitsNamesAndKeepsTheSentCopy) {
    // The recipient string and the names expected from it. "Ann;Bob;Carl" gives two names, because
    // after the first ";" a further one no longer separates.
    struct Row {
        const char* to;
        std::vector<std::string> names;
    } rows[] = {
        {"Ann;Bob;Carl", {"Ann", "Bob;Carl"}},      // the first ";", then "," only
        {"Ann; Bob, Carl", {"Ann", "Bob", "Carl"}}, // leading blanks skipped
    };
    ASSERT_EQ(calls("NotesInitExtended"), 0); // the test's reference keeps the counts
    int sent = 0;
    for (const Row& r : rows) {
        ASSERT_EQ(send(128, "Client alert", "first line\nsecond line", 0, r.to, nullptr, nullptr,
                       nullptr, 0, nullptr, nullptr, nullptr),
                  0)
            << r.to;
        ++sent;
        // The router mailbox gets the memo to deliver and the mail file gets the sender's copy, so
        // both grow by one document per row.
        const auto router = docs("C:\\Notes\\Data\\MAIL.BOX");
        const auto own = docs("C:\\Notes\\Data\\mail\\admin.nsf");
        ASSERT_EQ(router.size(), size_t(sent)) << r.to;
        ASSERT_EQ(own.size(), size_t(sent)) << r.to;
        bool found = false;
        // Searched by recipients because the documents of earlier rows are still in the folder and
        // come in no fixed order.
        for (const Doc& d : router)
            if (d["SendTo"] == r.names) {
                found = true;
                EXPECT_EQ(d["Recipients"], r.names);
                EXPECT_EQ(d["From"], std::vector<std::string>{"Qimra Antivirus"});
                EXPECT_EQ(d["Form"], std::vector<std::string>{"Memo"});
                // The client memo writes the short forms "N" and "B" where the mailbox memo writes
                // "Normal" and "Basic".
                EXPECT_EQ(d["DeliveryPriority"], std::vector<std::string>{"N"});
                EXPECT_EQ(d["DeliveryReport"], std::vector<std::string>{"B"});
                EXPECT_EQ(d["Body"], (std::vector<std::string>{"first line", "second line"}));
            }
        EXPECT_TRUE(found) << r.to;
    }
    // Each memo opened and closed a session of its own.
    EXPECT_EQ(calls("NotesInitExtended"), 2);
    EXPECT_EQ(calls("NotesTerm"), 2);
}

TEST_F(AlertNotes, TextsAreCutToTheirLimits) {
    // Both are longer than their limits: 1100 characters of text, and 4 + 300 = 304 characters of
    // names.
    const std::string long_text(1100, 'x'), long_names = "Ann;" + std::string(300, 'b');
    // The client memo: body 1023 characters, recipients 256.
    ASSERT_EQ(send(128, "Cut", long_text.c_str(), 0, long_names.c_str(), nullptr, nullptr, nullptr,
                   0, nullptr, nullptr, nullptr),
              0);
    auto own = docs("C:\\Notes\\Data\\mail\\admin.nsf");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0]["Body"], std::vector<std::string>{long_text.substr(0, 1023)});
    // The cut comes before the split: 256 characters less the 4 of "Ann;" leave 252 for the second
    // name.
    EXPECT_EQ(own[0]["SendTo"], (std::vector<std::string>{"Ann", std::string(252, 'b')}));
    // The client memo also left a document in this mailbox, so it is emptied to make the mailbox
    // memo the single one below.
    fs::remove_all(root_.host("C:\\Notes\\Data\\MAIL.BOX"));
    fs::create_directories(root_.host("C:\\Notes\\Data\\MAIL.BOX"));
    // The mailbox memo: subject and recipients 1023 characters each.
    ASSERT_EQ(post(16, "Alert", "text", 0, "Ann", nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                   nullptr),
              0);
    ASSERT_EQ(mailbox_memo(long_text.c_str(), long_text.c_str(), "text", nullptr), 0);
    const auto box = docs("C:\\Notes\\Data\\MAIL.BOX");
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0]["Subject"], std::vector<std::string>{long_text.substr(0, 1023)});
    // Without a separator the 1100 characters are one name, cut at 1023 like the subject.
    EXPECT_EQ(box[0]["SendTo"], std::vector<std::string>{long_text.substr(0, 1023)});
}

TEST_F(AlertNotes, TranslationWithAndWithoutOSTranslate) {
    ASSERT_EQ(post(16, "Alert", "text", 0, "Ann", nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                   nullptr),
              0);
    ASSERT_EQ(mailbox_memo("\xE8t\xE9", "Ann", "\xE8", nullptr), 0);
    auto box = docs("C:\\Notes\\Data\\MAIL.BOX");
    ASSERT_EQ(box.size(), 1u);
    // The bytes E8 and E9 are one character each in the ANSI code page and arrive as two-byte
    // UTF-8 sequences.
    EXPECT_EQ(box[0]["Subject"], std::vector<std::string>{"\xC3\xA8t\xC3\xA9"}); // from ANSI
    // Closes the session so that the next post opens one with the replaced library. calls() is not
    // used in this test, as its reference would keep the first build loaded.
    ASSERT_EQ(finish(), 0);
    fs::remove_all(root_.host("C:\\Notes\\Data\\MAIL.BOX"));
    fs::create_directories(root_.host("C:\\Notes\\Data\\MAIL.BOX"));
    // The build without OSTranslate: the texts as given.
    library(testsupport::tests_bin_dir() + "/standin-lacking/OSTranslate/nnotes.dll");
    ASSERT_EQ(post(16, "Alert", "text", 0, "Ann", nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                   nullptr),
              0);
    ASSERT_EQ(mailbox_memo("\xE8t\xE9", "Ann", "\xE8", nullptr), 0);
    box = docs("C:\\Notes\\Data\\MAIL.BOX");
    ASSERT_EQ(box.size(), 1u);
    // Same input as before, now stored byte for byte: a missing export means no translation, not a
    // failed memo.
    EXPECT_EQ(box[0]["Subject"], std::vector<std::string>{"\xE8t\xE9"});
}

TEST_F(AlertNotes, ProbeAndMissingLibrary) {
    auto nexch = ALERT_BIND(KLTALERT_GetAlertServices_NEXCH);
    // Bit 16 of the service mask reports the Notes library as usable.
    EXPECT_EQ(nexch() & 16, 16);
    // Changed after the alert library is loaded. The next probe already answers differently, so
    // the path is read again on each call and not remembered.
    testsupport::reg_sz(kNotesKey, "PathnServer", "C:\\Program Files\\Nowhere");
    EXPECT_EQ(nexch() & 16, 0);
    EXPECT_EQ(
        send(128, "s", "m", 0, "Ann", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
        256);
    // KLTALERT_SendAlert2 reports the missing library in mode 16 because it binds the library
    // itself. KLTALERT_SendAlert answers 0 below, as it merely finds no session.
    EXPECT_EQ(send2(16, "s", "m", 0, nullptr, "Ann", nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr),
              256);
    // A post cannot open a session without the library; mode 16 then sends nothing.
    EXPECT_EQ(post(16, "s", "m", 0, "Ann", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(send(16, "s", "m", 0, "Ann", nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
              0);
}

} // namespace
