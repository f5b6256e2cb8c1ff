// Nkltaur.dll stand-in: the session over the data folder, the listings and their records, the
// checks on handles and records it is given, and the attachment copy.
#include "Nkltaur.h"

#include "platform/win32.h"

#include "standin_control.h"
#include "support/install.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs the built library as a client would: loaded from a temporary machine root, with its exports
// bound by name, over a small data folder. SetUp copies and loads the DLL, binds the exports, then
// lays out two databases and the registry setting that points to them. The tests open the session
// themselves, since one of them expects that to fail, and TearDown closes it if it exists before
// unloading the library.
class NkltaurTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root.host("C:\\Program Files\\Test"));
        fs::copy_file(testsupport::build_bin_dir() + "/Nkltaur.dll",
                      root.host("C:\\Program Files\\Test\\Nkltaur.dll"));
        // The flag makes the loader look for the library's own dependencies beside it first.
        lib = LoadLibraryExA("C:\\Program Files\\Test\\Nkltaur.dll", nullptr,
                             LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(lib, nullptr);
// decltype takes the function type from the header, so the bound pointer cannot drift from the
// declared signature. The name serves as export name and, with an underscore added, as member.
#define BIND(f) f##_ = Bind<decltype(::f)>(#f)
        BIND(NOTES_OpenSession);
        BIND(NOTES_CloseSession);
        BIND(NOTES_GetPrincipalFolders);
        BIND(NOTES_GetSecondaryFolders);
        BIND(NOTES_GetIDtoOBJ);
        BIND(NOTES_CloseFolder);
        BIND(NOTES_GetOBJtoID);
        BIND(NOTES_GetDocumentsFolder);
        BIND(NOTES_CloseDocument);
        BIND(NOTES_GetAttachmentsDocument);
        BIND(NOTES_AttachmentInFile);
        BIND(NOTES_CloseAttachment);
#undef BIND
        Put("C:\\Data\\mail.nsf\\mail.flag", "");
        // The colon and backslash are stored as escapes because Windows file names cannot hold
        // them: %3A is 58, ":", and %5C is 5 * 16 + 12 = 92, "\".
        Put("C:\\Data\\mail.nsf\\Inbox\\Re%3A hello\\a%5Cb.txt", "attached");
        // A document without files. It sorts before "Re%3A hello", since "E" comes before "R".
        fs::create_directories(root.host("C:\\Data\\mail.nsf\\Inbox\\Empty"));
        fs::create_directories(root.host("C:\\Data\\plain.nsf"));
        // The trailing backslash is deliberate input: the library has to strip it before joining
        // paths.
        testsupport::reg_sz("HKLM\\SOFTWARE\\Nkltaur", "DataFolder", "C:\\Data\\");
    }
    void TearDown() override {
        // The close function lives in the library, so it must run before FreeLibrary.
        if (session)
            NOTES_CloseSession_(session);
        if (lib)
            FreeLibrary(lib);
    }
    template <class F> F* Bind(const char* name) {
        auto* p = reinterpret_cast<F*>(GetProcAddress(lib, name));
        // EXPECT instead of ASSERT lets the binding go on, so one run names all missing exports.
        EXPECT_NE(p, nullptr) << name;
        return p;
    }
    // Creates the parent folders too, which is how the databases, folders and documents of the
    // test data come about.
    void Put(const std::string& windows, const std::string& content) {
        fs::path host = root.host(windows);
        fs::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
    }
    std::string Read(const std::string& windows) {
        std::ifstream in(root.host(windows), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    testsupport::TempRoot root;
    HMODULE lib = nullptr;
    // Stays null until a test opens a session; TearDown relies on that.
    void* session = nullptr;
    decltype(&::NOTES_OpenSession) NOTES_OpenSession_;
    decltype(&::NOTES_CloseSession) NOTES_CloseSession_;
    decltype(&::NOTES_GetPrincipalFolders) NOTES_GetPrincipalFolders_;
    decltype(&::NOTES_GetSecondaryFolders) NOTES_GetSecondaryFolders_;
    decltype(&::NOTES_GetIDtoOBJ) NOTES_GetIDtoOBJ_;
    decltype(&::NOTES_CloseFolder) NOTES_CloseFolder_;
    decltype(&::NOTES_GetOBJtoID) NOTES_GetOBJtoID_;
    decltype(&::NOTES_GetDocumentsFolder) NOTES_GetDocumentsFolder_;
    decltype(&::NOTES_CloseDocument) NOTES_CloseDocument_;
    decltype(&::NOTES_GetAttachmentsDocument) NOTES_GetAttachmentsDocument_;
    decltype(&::NOTES_AttachmentInFile) NOTES_AttachmentInFile_;
    decltype(&::NOTES_CloseAttachment) NOTES_CloseAttachment_;
};

// The whole way down: databases in name order with their mail flag, a folder's record, a
// document's decoded title and its attachment copied over a longer file that was there.
TEST_F(NkltaurTest, ListsDownToTheAttachmentAndCopiesIt) {
    ASSERT_EQ(NOTES_OpenSession_(&session), 0);
    NotesObjectRecord* db = nullptr;
    ASSERT_EQ(NOTES_GetPrincipalFolders_(session, &db, 0), 0);
    EXPECT_STREQ(db->name, "mail.nsf");
    EXPECT_EQ(db->mailDatabase, 1u);
    // Only Inbox counts; mail.flag is a file.
    EXPECT_EQ(db->count, 1u);
    NotesObjectRecord* folder = nullptr;
    ASSERT_EQ(NOTES_GetSecondaryFolders_(session, db, &folder, 0), 0);
    NotesObjectRecord record{};
    ASSERT_EQ(NOTES_GetIDtoOBJ_(session, kNotesFolderKind, folder, &record), 0);
    EXPECT_STREQ(record.name, "Inbox");
    // Nobody filled in the database's path, so its name is used instead.
    EXPECT_STREQ(record.path, "mail.nsf");
    EXPECT_EQ(record.count, 2u);
    EXPECT_EQ(record.documentsPresent, 1u);
    // The call clears its output first, so folder is null from here on; the test goes on with the
    // copied record.
    EXPECT_EQ(NOTES_GetSecondaryFolders_(session, db, &folder, 1), kNotesNoMoreEntries);

    NotesObjectRecord* opened = nullptr;
    // Reopens the folder from the record alone, without the handle from the listing.
    ASSERT_EQ(NOTES_GetOBJtoID_(session, &record, &opened), 0);
    NotesDocumentRecord* empty = nullptr;
    ASSERT_EQ(NOTES_GetDocumentsFolder_(session, opened, &empty, 0), 0);
    EXPECT_STREQ(empty->title, "Empty");
    EXPECT_EQ(empty->attachments, 0u);
    NotesDocumentRecord* doc = nullptr;
    ASSERT_EQ(NOTES_GetDocumentsFolder_(session, opened, &doc, 1), 0);
    EXPECT_STREQ(doc->title, "Re: hello");
    EXPECT_EQ(doc->attachments, 1u);
    NotesAttachmentRecord* attachment = nullptr;
    ASSERT_EQ(NOTES_GetAttachmentsDocument_(session, doc, &attachment, 0), 0);
    EXPECT_STREQ(attachment->fileName, "a\\b.txt");
    // The old text has 35 characters and the new one 8, so a copy that failed to shorten the file
    // would show a leftover tail.
    Put("C:\\Temp\\out.tmp", "a longer file that was there before");
    EXPECT_EQ(NOTES_AttachmentInFile_(session, attachment, "C:\\Temp\\out.tmp", 0), 0);
    EXPECT_EQ(Read("C:\\Temp\\out.tmp"), "attached");
    // The target's folder does not exist, and the system's own error code comes through unchanged.
    EXPECT_EQ(NOTES_AttachmentInFile_(session, attachment, "C:\\Nowhere\\out.tmp", 0),
              int(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(NOTES_GetAttachmentsDocument_(session, doc, &attachment, 1), kNotesNoMoreEntries);

    // The session's cursor has kept its place through the listings further down, so step 1 gives
    // the second database.
    ASSERT_EQ(NOTES_GetPrincipalFolders_(session, &db, 1), 0);
    EXPECT_STREQ(db->name, "plain.nsf");
    EXPECT_EQ(db->mailDatabase, 0u);
    EXPECT_EQ(NOTES_GetSecondaryFolders_(session, db, &folder, 0), kNotesNoMoreEntries);
}

// Handles and records that the library did not give, or that are out of form, are refused.
TEST_F(NkltaurTest, RefusesWhatItDidNotGive) {
    // Its zeroed kind equals the database kind, so the refusals below rest on the unknown address,
    // not on the kind.
    NotesObjectRecord fake{};
    EXPECT_EQ(NOTES_GetPrincipalFolders_(&fake, nullptr, 0), kNotesBadHandle);
    ASSERT_EQ(NOTES_OpenSession_(&session), 0);
    NotesObjectRecord* db = nullptr;
    EXPECT_EQ(NOTES_GetSecondaryFolders_(session, &fake, &db, 0), kNotesBadHandle);
    EXPECT_EQ(NOTES_CloseFolder_(&fake), kNotesBadHandle);
    ASSERT_EQ(NOTES_GetPrincipalFolders_(session, &db, 0), 0);
    NotesDocumentRecord* doc = nullptr;
    EXPECT_EQ(NOTES_GetDocumentsFolder_(session, db, &doc, 0), kNotesBadHandle); // not a folder
    EXPECT_EQ(NOTES_CloseFolder_(db), 0);
    EXPECT_EQ(NOTES_CloseFolder_(db), kNotesBadHandle); // closed already

    NotesObjectRecord* opened = nullptr;
    NotesObjectRecord record{};
    // Fills the name to its last byte, leaving no NUL within the field.
    std::memset(record.name, 'x', sizeof record.name);
    EXPECT_EQ(NOTES_GetOBJtoID_(session, &record, &opened), kNotesBadHandle);
    // strcpy adds a NUL after the dots, so the name is well formed now and is refused for its
    // meaning, with another code.
    std::strcpy(record.name, "..");
    EXPECT_EQ(NOTES_GetOBJtoID_(session, &record, &opened), kNotesNotFound);
    // An acceptable name this time, but no such folder exists on disk.
    std::strcpy(record.name, "gone.nsf");
    EXPECT_EQ(NOTES_GetOBJtoID_(session, &record, &opened), kNotesNotFound);
    record.kind = 7;
    EXPECT_EQ(NOTES_GetOBJtoID_(session, &record, &opened), kNotesBadHandle);
    // None of the refused calls may leave a handle behind.
    EXPECT_EQ(opened, nullptr);
}

TEST_F(NkltaurTest, ASessionNeedsItsDataFolder) {
    // The registry setting stays, so this covers a configured folder that is not there.
    fs::remove_all(root.host("C:\\Data"));
    EXPECT_EQ(NOTES_OpenSession_(&session), kNotesNoDataFolder);
    // Shows the output was left null, which also keeps TearDown from closing a session that never
    // opened.
    EXPECT_EQ(session, nullptr);
}

} // namespace
