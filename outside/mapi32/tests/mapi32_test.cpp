// MAPI32.dll stand-in over a folder-backed store written by the test: profiles and logon, the
// store and its folders, message and attachment properties, property streams, compressed RTF,
// RTF synchronisation, folder creation and moves, and the write-back read again with GMime.
#include "mapi32.h"

#include "gmime_reader.h"
#include "standin_control.h"
#include "support/machine_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The key under HKEY_CURRENT_USER that the fixture fills: each profile is a subkey with a
// StoreFolder value, and the key itself carries DefaultProfile.
constexpr char kProfiles[] =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";

// The main message, whose values the tests assert literally, so a change here must be followed
// there. It has three parts under boundary b1: the text body, a file whose base64 decodes to the
// six bytes 0 to 5 and which has a rendering position of 4, and an embedded message. The embedded
// one has neither a file name nor a rendering position, and holds one attachment of its own.
const char kInfected[] = "From: \"Ann Sender\" <ann@example.org>\r\n"
                         "To: Bob <bob@example.org>, carl@example.org\r\n"
                         "Cc: Dee <dee@example.org>\r\n"
                         "Subject: Quarterly report\r\n"
                         "Received: from mx.example.org by mail.example.org\r\n"
                         "Message-ID: <m1@example.org>\r\n"
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
                         "\r\n"
                         "--b1\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\n"
                         "\r\n"
                         "Hello Bob\r\n"
                         "--b1\r\n"
                         "Content-Type: application/octet-stream\r\n"
                         "Content-Disposition: attachment; filename=\"report.bin\"\r\n"
                         "X-Rendering-Position: 4\r\n"
                         "Content-Transfer-Encoding: base64\r\n"
                         "\r\n"
                         "AAECAwQF\r\n"
                         "--b1\r\n"
                         "Content-Type: message/rfc822\r\n"
                         "Content-Disposition: attachment\r\n"
                         "\r\n"
                         "From: inner@example.org\r\n"
                         "Subject: Inner\r\n"
                         "Content-Type: multipart/mixed; boundary=\"b2\"\r\n"
                         "\r\n"
                         "--b2\r\n"
                         "Content-Type: text/plain\r\n"
                         "\r\n"
                         "inner text\r\n"
                         "--b2\r\n"
                         "Content-Type: text/plain\r\n"
                         "Content-Disposition: attachment; filename=\"inner.txt\"\r\n"
                         "\r\n"
                         "inner attachment\r\n"
                         "--b2--\r\n"
                         "--b1--\r\n";

// A message of a single HTML part, used to show that no plain body is answered for it. The final
// CR LF belongs to the body, since no boundary follows to claim it.
const char kHtmlOnly[] = "From: news@example.org\r\n"
                         "To: bob@example.org\r\n"
                         "Subject: Letter\r\n"
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: text/html; charset=utf-8\r\n"
                         "\r\n"
                         "<p>Only HTML</p>\r\n";

// A compressed RTF property in its stored (uncompressed) form.
std::string StoredRtf(const std::string& rtf) {
    // The first size counts everything after its own four bytes: the other three header words (12
    // bytes) plus the text. For the 18 characters of "{\rtf1\ansi Hello}" the words start 30, 18
    // and the result is 34 bytes long. The words are copied in the machine's byte order, which has
    // to be little-endian for this format.
    std::string out(16, '\0');
    uint32_t words[4] = {uint32_t(rtf.size() + 12), uint32_t(rtf.size()), 0x414C454Du, 0};
    std::memcpy(out.data(), words, 16);
    return out + rtf;
}

// Two lower-case digits for each byte, the form in which SetUp puts a binary value into a side
// file. The loop variable is unsigned so that bytes from 0x80 up do not give a negative index: '{'
// is 0x7B, so 7 and 11 pick "7b".
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The file's bytes unchanged, as binary mode leaves CR LF alone. A file that cannot be opened
// gives an empty string, so a caller notices it only through what it then looks for.
std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Releases an interface at the end of a scope.
template <class T> struct Ref {
    // Holds one reference and releases it once. Helpers take a Ref by reference, because a copy
    // would release the same pointer a second time. Those declared in a test body are gone before
    // TearDown runs, so Release is still called while the library is loaded.
    T* p = nullptr;
    ~Ref() {
        if (p)
            p->Release();
    }
    T* operator->() const { return p; }
    // Hands out the address for a call to fill. A pointer already held would be overwritten
    // without a Release, so a Ref is passed here only while it is empty, or again after a call
    // that failed.
    T** out() { return &p; }
    // For OpenEntry and OpenProperty, which answer through an IUnknown**. Nothing is converted:
    // the object returned must already be a T, so the identifier or interface asked for has to
    // match, and the helpers check the object type that OpenEntry reports.
    IUnknown** unknown() { return reinterpret_cast<IUnknown**>(&p); }
};

// Gives every test its own root with two profiles, a freshly loaded MAPI32.dll and an initialized
// MAPI. Tests reach the library only through the function pointers bound here, and reach the
// store's files directly through the root, so they can compare what the interfaces answer with
// what is on disk.
class Mapi32Test : public ::testing::Test {
protected:
    void SetUp() override {
        // The library has to be in System32 of the root before LoadLibraryA asks for it by its
        // bare name further down.
        fs::create_directories(root.host("C:\\Windows\\System32"));
        fs::copy_file(testsupport::build_bin_dir() + "/MAPI32.dll",
                      root.host("C:\\Windows\\System32\\MAPI32.dll"));
        fs::create_directories(root.host("C:\\Mail\\Main\\Inbox"));
        fs::create_directories(root.host("C:\\Mail\\Other"));
        // The prefixes a- and b- fix the listing order: tests take the first identifier for the
        // message with attachments and the second for the HTML one.
        WriteHost("C:\\Mail\\Main\\Inbox\\a-infected.eml", kInfected);
        WriteHost("C:\\Mail\\Main\\Inbox\\b-html.eml", kHtmlOnly);
        // The side file beside a message adds properties the internet text does not carry. This
        // one makes a-infected.eml read and gives it compressed RTF; b-html.eml starts without one
        // and therefore counts as unread.
        WriteHost("C:\\Mail\\Main\\Inbox\\a-infected.eml.props",
                  "@RtfCompressed=" + Hex(StoredRtf("{\\rtf1\\ansi Hello}")) + "\r\n@Read=1\r\n");
        AddProfile("Main", "C:\\Mail\\Main");
        AddProfile("Other", "C:\\Mail\\Other");
        SetDefault("Main");
        lib = LoadLibraryA("MAPI32.dll");
        ASSERT_NE(lib, nullptr);
        Bind(initialize, "MAPIInitialize");
        Bind(uninitialize, "MAPIUninitialize");
        Bind(admin, "MAPIAdminProfiles");
        Bind(logon, "MAPILogonEx");
        Bind(freeBuffer, "MAPIFreeBuffer");
        // The @ names are the decorated stdcall exports, where the number is the size of the
        // arguments in bytes: six arguments of four bytes make 24 here, three make 12 for
        // HrGetOneProp. They must be spelled exactly, or GetProcAddress finds nothing.
        Bind(queryAll, "HrQueryAllRows@24");
        Bind(freeRows, "FreeProws@4");
        Bind(getOne, "HrGetOneProp@12");
        Bind(setOne, "HrSetOneProp@8");
        Bind(wrap, "WrapCompressedRTFStream@12");
        Bind(rtfSync, "RTFSync@12");
        Bind(control, "mapi32_TestControl");
        // Sent before MAPIInitialize, so that a setting made by a test, such as max_value_bytes,
        // is reset before the next one begins.
        control(STANDIN_RESET, nullptr, 0, nullptr, 0);
        ASSERT_EQ(initialize(nullptr), S_OK);
    }
    void TearDown() override {
        // gtest runs TearDown even when an assertion in SetUp failed, so the library may not be
        // loaded. Uninitializing balances the MAPIInitialize of SetUp and must come before
        // FreeLibrary, after which none of the bound pointers may be called.
        if (lib) {
            uninitialize();
            FreeLibrary(lib);
        }
    }
    // F is deduced from the member's declared type, so the cast takes its signature from the
    // header. A wrong export name is reported with that name.
    template <class F> void Bind(F*& f, const char* name) {
        f = reinterpret_cast<F*>(GetProcAddress(lib, name));
        ASSERT_NE(f, nullptr) << name;
    }
    void WriteHost(const std::string& windows, const std::string& bytes) {
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before the next call reads it. An existing file is replaced.
        std::ofstream(root.host(windows), std::ios::binary) << bytes;
    }
    void AddProfile(const std::string& name, const std::string& folder) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (std::string(kProfiles) + "\\" + name).c_str(),
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size of a REG_SZ value includes the terminating zero, hence the added one.
        RegSetValueExA(key, "StoreFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       DWORD(folder.size() + 1));
        RegCloseKey(key);
    }
    void SetDefault(const std::string& name) {
        HKEY key = nullptr;
        // RegCreateKeyExA opens the key when it exists, which it does here once a profile has been
        // added below it.
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kProfiles, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "DefaultProfile", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(name.c_str()), DWORD(name.size() + 1));
        RegCloseKey(key);
    }

    // Logs on to the default profile and opens its store.
    void OpenDefaultStore(Ref<IMAPISession>& session, Ref<IMsgStore>& store) {
        // A null profile name together with MAPI_USE_DEFAULT selects the profile that SetDefault
        // wrote.
        ASSERT_EQ(logon(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session.out()),
                  S_OK);
        Ref<IMAPITable> stores;
        ASSERT_EQ(session->GetMsgStoresTable(0, stores.out()), S_OK);
        // The order of the tags is the order of lpProps in each row: index 0 is the entry
        // identifier and index 1 the default-store flag. The sized structure has the layout of
        // SPropTagArray, which is why it can be cast.
        SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_DEFAULT_STORE}};
        LPSRowSet rows = nullptr;
        ASSERT_EQ(queryAll(stores.p, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr,
                           0, &rows),
                  S_OK);
        ASSERT_EQ(rows->cRows, 1u);
        EXPECT_EQ(rows->aRow[0].lpProps[1].Value.b, 1);
        // Only the pointer and length are copied; the bytes stay in the row set. The rows are
        // therefore freed after OpenMsgStore has used the identifier.
        SBinary id = rows->aRow[0].lpProps[0].Value.bin;
        ASSERT_EQ(session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                        MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS, store.out()),
                  S_OK);
        freeRows(rows);
    }
    // The inbox through the receive folder.
    void OpenInbox(IMsgStore* store, Ref<IMAPIFolder>& inbox) {
        ULONG size = 0;
        LPENTRYID id = nullptr;
        // A null message class asks for the folder that receives messages by default. The
        // identifier comes in a buffer of the messaging allocator and is released with
        // MAPIFreeBuffer once the folder is open.
        ASSERT_EQ(store->GetReceiveFolder(nullptr, 0, &size, &id, nullptr), S_OK);
        ULONG type = 0;
        ASSERT_EQ(store->OpenEntry(size, id, nullptr, MAPI_MODIFY, &type, inbox.unknown()), S_OK);
        EXPECT_EQ(type, MAPI_FOLDER);
        freeBuffer(id);
    }
    // The entry identifiers of a folder's messages, in name order.
    std::vector<std::string> Messages(IMAPIFolder* folder) {
        Ref<IMAPITable> contents;
        // EXPECT is used instead of ASSERT because gtest's fatal assertions need a function
        // returning void. The loop below checks rows for the same reason: after a failed query it
        // is still null.
        EXPECT_EQ(folder->GetContentsTable(0, contents.out()), S_OK);
        SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_SUBJECT}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(queryAll(contents.p, reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                           nullptr, 0, &rows),
                  S_OK);
        std::vector<std::string> out;
        for (ULONG i = 0; rows && i < rows->cRows; ++i) {
            SBinary id = rows->aRow[i].lpProps[0].Value.bin;
            // Copied with its length, because an identifier is binary and may contain zeros, and
            // because the row set is freed before returning.
            out.emplace_back(reinterpret_cast<const char*>(id.lpb), id.cb);
        }
        freeRows(rows);
        return out;
    }
    void OpenMessage(IMsgStore* store, const std::string& id, Ref<IMessage>& message) {
        ULONG type = 0;
        // OpenEntry takes a non-const pointer, hence the const_cast; the identifier is only input.
        ASSERT_EQ(store->OpenEntry(ULONG(id.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data())),
                                   nullptr, MAPI_BEST_ACCESS, &type, message.unknown()),
                  S_OK);
        EXPECT_EQ(type, MAPI_MESSAGE);
    }
    // The value as a string: a binary one by its length, so zeros inside are kept, any other as a
    // narrow text up to its terminator. It is meant for narrow and binary tags only; wide texts
    // are read with getOne directly. Every failure gives "<missing>", not just an absent property.
    std::string Text(IMAPIProp* object, ULONG tag) {
        LPSPropValue v = nullptr;
        if (getOne(object, tag, &v) != S_OK)
            return "<missing>";
        std::string out =
            PROP_TYPE(tag) == PT_BINARY
                ? std::string(reinterpret_cast<char*>(v->Value.bin.lpb), v->Value.bin.cb)
                : std::string(v->Value.lpszA);
        freeBuffer(v);
        return out;
    }
    // The 32-bit value, or -12345 on any failure, a number that no test expects, so that a missing
    // property cannot pass for a real 0 or -1.
    LONG Long(IMAPIProp* object, ULONG tag) {
        LPSPropValue v = nullptr;
        if (getOne(object, tag, &v) != S_OK)
            return -12345;
        LONG out = v->Value.l;
        freeBuffer(v);
        return out;
    }
    std::string ReadStream(IStream* stream) {
        std::string out;
        char buffer[256];
        ULONG got = 0;
        // Reading past the end may also answer S_OK with no bytes, so the count ends the loop as
        // well as the result. Longer content arrives in pieces of up to 256 bytes.
        while (stream->Read(buffer, sizeof buffer, &got) == S_OK && got)
            out.append(buffer, got);
        return out;
    }

    // Destroyed with the fixture, after TearDown has freed the library that was loaded from it.
    testsupport::TempRoot root;
    HMODULE lib = nullptr;
    // decltype takes the signatures from the header without calling or linking the functions, so a
    // changed declaration there shows up as a compile error in the tests. The pointers are valid
    // from Bind until FreeLibrary.
    decltype(MAPIInitialize)* initialize = nullptr;
    decltype(MAPIUninitialize)* uninitialize = nullptr;
    decltype(MAPIAdminProfiles)* admin = nullptr;
    decltype(MAPILogonEx)* logon = nullptr;
    decltype(MAPIFreeBuffer)* freeBuffer = nullptr;
    decltype(HrQueryAllRows)* queryAll = nullptr;
    decltype(FreeProws)* freeRows = nullptr;
    decltype(HrGetOneProp)* getOne = nullptr;
    decltype(HrSetOneProp)* setOne = nullptr;
    decltype(WrapCompressedRTFStream)* wrap = nullptr;
    decltype(RTFSync)* rtfSync = nullptr;
    decltype(mapi32_TestControl)* control = nullptr;
};

TEST_F(Mapi32Test, ProfileTableAndLogonChoices) {
    Ref<IProfAdmin> profiles;
    ASSERT_EQ(admin(0, profiles.out()), S_OK);
    Ref<IMAPITable> table;
    ASSERT_EQ(profiles->GetProfileTable(0, table.out()), S_OK);
    // The default profile found by a restriction on PR_DEFAULT_PROFILE.
    SPropValue yes{};
    yes.ulPropTag = PR_DEFAULT_PROFILE;
    yes.Value.b = 1;
    SRestriction r{};
    r.rt = RES_PROPERTY;
    // Matches rows whose PR_DEFAULT_PROFILE equals the value in `yes`. The restriction only points
    // at it, so `yes` must live until FindRow has returned.
    r.res.resProperty = {RELOP_EQ, PR_DEFAULT_PROFILE, &yes};
    ASSERT_EQ(table->FindRow(&r, BOOKMARK_BEGINNING, 0), S_OK);
    LPSRowSet rows = nullptr;
    // FindRow leaves the cursor on the row it found, so a query for one row returns that one, not
    // simply the first of the table.
    ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    EXPECT_STREQ(rows->aRow[0].lpProps[0].Value.lpszA, "Main");
    freeRows(rows);
    ULONG count = 0;
    ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
    // Both profiles are counted: the restriction served FindRow alone and did not filter the
    // table.
    EXPECT_EQ(count, 2u);

    // A profile is chosen either by name or by the default flag. With neither, logon fails even
    // though a default exists, and an unknown name does not fall back to it.
    struct {
        const char* profile;
        ULONG flags;
        HRESULT result;
    } cases[] = {
        {nullptr, MAPI_USE_DEFAULT, S_OK},
        {"other", 0, S_OK}, // names compare without case
        {nullptr, 0, MAPI_E_LOGON_FAILED},
        {"Missing", 0, MAPI_E_LOGON_FAILED},
    };
    for (const auto& c : cases) {
        Ref<IMAPISession> session;
        EXPECT_EQ(
            logon(0, const_cast<LPSTR>(c.profile), nullptr, c.flags | MAPI_EXTENDED, session.out()),
            c.result)
            << (c.profile ? c.profile : "(default)");
        // The session pointer has to agree with the result: set on success and still null after a
        // refusal.
        EXPECT_EQ(session.p != nullptr, c.result == S_OK);
    }
    // Before MAPIInitialize (balanced here) nothing logs on.
    uninitialize();
    Ref<IMAPISession> session;
    EXPECT_EQ(logon(0, nullptr, nullptr, MAPI_USE_DEFAULT, session.out()), MAPI_E_NOT_INITIALIZED);
    // Restores the initialization that was given up above, so that the uninitialize in TearDown
    // has its counterpart.
    ASSERT_EQ(initialize(nullptr), S_OK);
}

TEST_F(Mapi32Test, MessagePropertiesAttachmentsAndStreams) {
    Ref<IMAPISession> session;
    Ref<IMsgStore> store;
    OpenDefaultStore(session, store);
    Ref<IMAPIFolder> inbox;
    OpenInbox(store.p, inbox);
    std::vector<std::string> ids = Messages(inbox.p);
    ASSERT_EQ(ids.size(), 2u);
    Ref<IMessage> message;
    OpenMessage(store.p, ids[0], message);

    EXPECT_EQ(Text(message.p, PR_SUBJECT), "Quarterly report");
    EXPECT_EQ(Text(message.p, PR_SENDER_NAME), "Ann Sender");
    EXPECT_EQ(Text(message.p, PR_SENDER_EMAIL_ADDRESS), "ann@example.org");
    EXPECT_EQ(Text(message.p, PR_SENDER_ADDRTYPE), "SMTP");
    EXPECT_EQ(Text(message.p, PR_DISPLAY_TO), "Bob; carl@example.org");
    EXPECT_EQ(Text(message.p, PR_DISPLAY_CC), "Dee");
    EXPECT_EQ(Text(message.p, PR_BODY), "Hello Bob");
    EXPECT_NE(Text(message.p, PR_TRANSPORT_MESSAGE_HEADERS).find("Received: from mx.example.org"),
              std::string::npos);
    // The code page of UTF-8, from the charset of the text part.
    EXPECT_EQ(Long(message.p, PR_INTERNET_CPID), 65001);
    // The read flag comes from @Read=1 in the side file, the attachment flag from the parts of the
    // message. The comparison is exact, so a further flag would fail it.
    EXPECT_EQ(Long(message.p, PR_MESSAGE_FLAGS), LONG(MSGFLAG_READ | MSGFLAG_HASATTACH));
    // Identifiers are compared byte for byte: the message must name its folder and its store
    // exactly as those objects name themselves.
    EXPECT_EQ(Text(message.p, PR_PARENT_ENTRYID), Text(inbox.p, PR_ENTRYID));
    EXPECT_EQ(Text(message.p, PR_STORE_ENTRYID), Text(store.p, PR_ENTRYID));
    LPSPropValue missing = nullptr;
    // The reverse of the HTML message: with only a plain text body, no HTML is made up from it.
    EXPECT_EQ(getOne(message.p, PR_BODY_HTML, &missing), MAPI_E_NOT_FOUND);

    // Wide texts: the property and its stream (UTF-16 bytes, no terminator).
    LPSPropValue wide = nullptr;
    // The same property asked for with another type in its tag, which converts the stored text to
    // UTF-16.
    ASSERT_EQ(getOne(message.p, CHANGE_PROP_TYPE(PR_SUBJECT, PT_UNICODE), &wide), S_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wide->Value.lpszW)),
              u"Quarterly report");
    freeBuffer(wide);
    Ref<IStream> body;
    ASSERT_EQ(message->OpenProperty(CHANGE_PROP_TYPE(PR_BODY, PT_UNICODE), &IID_IStream, 0, 0,
                                    body.unknown()),
              S_OK);
    STATSTG stat{};
    ASSERT_EQ(body->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 18u); // 9 characters

    // A value over the inline limit answers "not enough memory" and reads as a stream.
    control(STANDIN_SET, "max_value_bytes", 8, nullptr, 0);
    // The limit is tried on a second session with its own copy of the message. The message opened
    // before is still used below and is expected to give values longer than 8 bytes, such as
    // "report.bin" with 10, so the two must not be merged.
    Ref<IMAPISession> small;
    Ref<IMsgStore> smallStore;
    OpenDefaultStore(small, smallStore);
    Ref<IMessage> same;
    OpenMessage(smallStore.p, ids[0], same);
    LPSPropValue big = nullptr;
    EXPECT_EQ(getOne(same.p, PR_TRANSPORT_MESSAGE_HEADERS, &big), MAPI_E_NOT_ENOUGH_MEMORY);
    Ref<IStream> headers;
    // The same tag that was just refused inline is readable in full through a stream, which is how
    // a caller is meant to go on after that error.
    ASSERT_EQ(
        same->OpenProperty(PR_TRANSPORT_MESSAGE_HEADERS, &IID_IStream, 0, 0, headers.unknown()),
        S_OK);
    EXPECT_NE(ReadStream(headers.p).find("Subject: Quarterly report"), std::string::npos);

    // Attachments: a file with its MIME tag and rendering position, and an embedded message
    // whose own attachment is reached through PR_ATTACH_DATA_OBJ.
    Ref<IMAPITable> attachments;
    ASSERT_EQ(message->GetAttachmentTable(0, attachments.out()), S_OK);
    // The rows below are read by position in this list: 0 is the attachment number, 1 the method,
    // 2 the file name, 3 the MIME tag and 4 the rendering position.
    SizedSPropTagArray(5, columns) = {5,
                                      {PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME,
                                       PR_ATTACH_MIME_TAG, PR_RENDERING_POSITION}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(queryAll(attachments.p, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr,
                       0, &rows),
              S_OK);
    ASSERT_EQ(rows->cRows, 2u);
    EXPECT_EQ(rows->aRow[0].lpProps[1].Value.l, LONG(ATTACH_BY_VALUE));
    EXPECT_STREQ(rows->aRow[0].lpProps[2].Value.lpszA, "report.bin");
    EXPECT_STREQ(rows->aRow[0].lpProps[3].Value.lpszA, "application/octet-stream");
    EXPECT_EQ(rows->aRow[0].lpProps[4].Value.l, 4);
    EXPECT_EQ(rows->aRow[1].lpProps[1].Value.l, LONG(ATTACH_EMBEDDED_MSG));
    EXPECT_STREQ(rows->aRow[1].lpProps[3].Value.lpszA, "message/rfc822");
    // The embedded message has no X-Rendering-Position header, and an attachment without a
    // position answers -1.
    EXPECT_EQ(rows->aRow[1].lpProps[4].Value.l, -1);
    // OpenAttach wants the attachment number, not the row index, so both numbers are copied out
    // before the rows are freed.
    ULONG fileNum = ULONG(rows->aRow[0].lpProps[0].Value.l);
    ULONG innerNum = ULONG(rows->aRow[1].lpProps[0].Value.l);
    freeRows(rows);

    Ref<IAttach> file;
    ASSERT_EQ(message->OpenAttach(fileNum, nullptr, MAPI_BEST_ACCESS, file.out()), S_OK);
    Ref<IStream> data;
    ASSERT_EQ(file->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, data.unknown()), S_OK);
    // The length is given because the content begins with a zero byte, where a plain C string
    // would end at once.
    EXPECT_EQ(ReadStream(data.p), std::string("\0\1\2\3\4\5", 6));

    Ref<IAttach> holder;
    ASSERT_EQ(message->OpenAttach(innerNum, nullptr, MAPI_BEST_ACCESS, holder.out()), S_OK);
    Ref<IMessage> inner;
    // An embedded message has no bytes to stream here: it is opened as an object, with the
    // IMessage interface asked for explicitly.
    ASSERT_EQ(
        holder->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_MODIFY, inner.unknown()),
        S_OK);
    EXPECT_EQ(Text(inner.p, PR_SUBJECT), "Inner");
    Ref<IMAPITable> innerAttachments;
    ASSERT_EQ(inner->GetAttachmentTable(0, innerAttachments.out()), S_OK);
    ULONG innerCount = 0;
    innerAttachments->GetRowCount(0, &innerCount);
    // Only inner.txt counts; the text part before it is the inner message's body.
    EXPECT_EQ(innerCount, 1u);

    // Compressed RTF through the wrapper; a lying header is refused.
    Ref<IStream> compressed;
    ASSERT_EQ(message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, compressed.unknown()),
              S_OK);
    Ref<IStream> plain;
    // The wrapper reads the property's stream and answers a second one with the plain RTF. Here it
    // must give back exactly the text that SetUp stored in the side file.
    ASSERT_EQ(wrap(compressed.p, 0, plain.out()), S_OK);
    EXPECT_EQ(ReadStream(plain.p), "{\\rtf1\\ansi Hello}");
    std::string lying = StoredRtf("{\\rtf1}");
    // The text has 7 characters, so the first word is 19 and its low byte comes first. Changing
    // that to 0x7F claims 127 bytes where only 19 follow.
    lying[0] = char(0x7F); // a compressed size past the property
    SPropValue value{};
    value.ulPropTag = PR_RTF_COMPRESSED;
    value.Value.bin = {ULONG(lying.size()), reinterpret_cast<LPBYTE>(lying.data())};
    // Setting the property checks nothing: the damaged header is accepted here and found only when
    // the wrapper reads it. The message is not saved, so its files keep the good value.
    ASSERT_EQ(setOne(message.p, &value), S_OK);
    Ref<IStream> bad;
    ASSERT_EQ(message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, bad.unknown()), S_OK);
    Ref<IStream> none;
    EXPECT_EQ(wrap(bad.p, 0, none.out()), MAPI_E_CORRUPT_DATA);
}

TEST_F(Mapi32Test, NoticeInsertionWritesBodyPositionsRtfAndNamedMarkBack) {
    Ref<IMAPISession> session;
    Ref<IMsgStore> store;
    OpenDefaultStore(session, store);
    Ref<IMAPIFolder> inbox;
    OpenInbox(store.p, inbox);
    std::string id = Messages(inbox.p)[0];
    {
        // The block releases the message and its attachment before the files are read back and the
        // message is opened anew.
        Ref<IMessage> message;
        OpenMessage(store.p, id, message);
        // The notice goes in front of the body; the attachment's position moves by its length.
        const std::string notice = "NOTICE: report.bin was deleted\r\n";
        SPropValue body{};
        body.ulPropTag = PR_BODY;
        // Text returns a copy, so the old body is still intact when the new one is set. `text`
        // must live until setOne returns, as the property value only points into it.
        std::string text = notice + Text(message.p, PR_BODY);
        body.Value.lpszA = text.data();
        ASSERT_EQ(setOne(message.p, &body), S_OK);
        Ref<IAttach> file;
        ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_MODIFY, file.out()), S_OK);
        SPropValue position{};
        position.ulPropTag = PR_RENDERING_POSITION;
        // The notice is 32 characters with its CR LF, so position 4 becomes 36, the number looked
        // for in the written file.
        position.Value.l = LONG(4 + notice.size());
        ASSERT_EQ(setOne(file.p, &position), S_OK);
        // In MAPI an attachment's changes go to its message first and reach the store only with
        // the message's own SaveChanges, so the order of the two saves matters.
        ASSERT_EQ(file->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        BOOL updated = FALSE;
        // Tells the library that the plain body is the newer one, so the RTF follows it. Without
        // this step the stored RTF would still say "Hello", and the last check of this test looks
        // for the notice there.
        ASSERT_EQ(rtfSync(message.p, RTF_SYNC_BODY_CHANGED, &updated), S_OK);
        EXPECT_TRUE(updated);
        // A named boolean mark, made on first use.
        std::u16string markName = u"QimraViewMark";
        MAPINAMEID name{const_cast<GUID*>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
        name.Kind.lpwstrName = reinterpret_cast<LPWSTR>(markName.data());
        MAPINAMEID* names[] = {&name};
        LPSPropTagArray tags = nullptr;
        // Without MAPI_CREATE an unknown name is a warning, not an error. The tag array is
        // returned all the same and has to be freed before the pointer is used again.
        EXPECT_EQ(message->GetIDsFromNames(1, names, 0, &tags), MAPI_W_ERRORS_RETURNED);
        freeBuffer(tags);
        ASSERT_EQ(message->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
        SPropValue mark{};
        // The lookup yields an identifier without a usable type, so the caller puts the type in.
        // The tag is read before its array is freed.
        mark.ulPropTag = CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_BOOLEAN);
        mark.Value.b = 1;
        freeBuffer(tags);
        ASSERT_EQ(setOne(message.p, &mark), S_OK);
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    // Read back as internet text and through a second logon.
    std::string bytes = ReadHost(root.host("C:\\Mail\\Main\\Inbox\\a-infected.eml"));
    mailtest::MimeView view;
    ASSERT_TRUE(mailtest::ReadMime(bytes, view));
    ASSERT_FALSE(view.parts.empty());
    // rfind with position 0 can match only at the very start, so this checks that the part begins
    // with the notice.
    EXPECT_EQ(view.parts[0].second.rfind("NOTICE: report.bin was deleted", 0), 0u);
    EXPECT_NE(view.parts[0].second.find("Hello Bob"), std::string::npos);
    EXPECT_NE(bytes.find("X-Rendering-Position: 36"), std::string::npos);
    std::string side = ReadHost(root.host("C:\\Mail\\Main\\Inbox\\a-infected.eml.props"));
    // The internet text has no place for a named property, so it is written to the side file under
    // its name, with 1 for true.
    EXPECT_NE(side.find("QimraViewMark=1"), std::string::npos);

    Ref<IMessage> again;
    OpenMessage(store.p, id, again);
    // No line break follows "Hello Bob": in a multipart message the CR LF before the boundary
    // belongs to the boundary, not to the text.
    EXPECT_EQ(Text(again.p, PR_BODY), "NOTICE: report.bin was deleted\r\nHello Bob");
    Ref<IStream> compressed;
    ASSERT_EQ(again->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, compressed.unknown()),
              S_OK);
    Ref<IStream> rtf;
    ASSERT_EQ(wrap(compressed.p, 0, rtf.out()), S_OK);
    // The CR LF that ends the notice has become a \par in the RTF, which shows that the saved RTF
    // was rebuilt from the new body.
    EXPECT_NE(ReadStream(rtf.p).find("NOTICE: report.bin was deleted\\par"), std::string::npos);
}

TEST_F(Mapi32Test, HtmlBodyAttachmentChangesAndDeletion) {
    Ref<IMAPISession> session;
    Ref<IMsgStore> store;
    OpenDefaultStore(session, store);
    Ref<IMAPIFolder> inbox;
    OpenInbox(store.p, inbox);
    std::vector<std::string> ids = Messages(inbox.p);
    {
        Ref<IMessage> html;
        OpenMessage(store.p, ids[1], html);
        // The plain body of an HTML-only message is reported as absent, not derived from the HTML.
        EXPECT_EQ(Text(html.p, PR_BODY), "<missing>");
        EXPECT_EQ(Text(html.p, PR_BODY_HTML), "<p>Only HTML</p>\r\n");
        // A stream written with MAPI_MODIFY sets the property on Commit.
        Ref<IStream> stream;
        ASSERT_EQ(html->OpenProperty(PR_BODY_HTML, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE,
                                     stream.unknown()),
                  S_OK);
        // Without a final line break, unlike the body it replaces, so the comparison with the
        // saved file shows that none is added.
        std::string replaced = "<p>&lt;notice&gt;</p><p>Only HTML</p>";
        ULONG put = 0;
        ASSERT_EQ(stream->Write(replaced.data(), ULONG(replaced.size()), &put), S_OK);
        EXPECT_EQ(Text(html.p, PR_BODY_HTML), "<p>Only HTML</p>\r\n"); // not before Commit
        ASSERT_EQ(stream->Commit(0), S_OK);
        EXPECT_EQ(Text(html.p, PR_BODY_HTML), replaced);
        ASSERT_EQ(html->SaveChanges(0), S_OK);
    }
    {
        Ref<IMessage> message;
        OpenMessage(store.p, ids[0], message);
        ASSERT_EQ(message->DeleteAttach(0, 0, nullptr, 0), S_OK);
        // Attachment numbers do not move up: the embedded message is still there, yet number 0
        // stays empty after the deletion.
        EXPECT_EQ(message->DeleteAttach(0, 0, nullptr, 0), MAPI_E_NOT_FOUND);
        ULONG number = 0;
        Ref<IAttach> added;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, added.out()), S_OK);
        SPropValue props[2] = {};
        props[0].ulPropTag = PR_ATTACH_LONG_FILENAME;
        props[0].Value.lpszA = const_cast<LPSTR>("notice.txt");
        props[1].ulPropTag = PR_ATTACH_MIME_TAG;
        props[1].Value.lpszA = const_cast<LPSTR>("text/plain");
        // The texts are only pointed to, and a null last argument means that problems with single
        // properties are not asked for.
        ASSERT_EQ(added->SetProps(2, props, nullptr), S_OK);
        Ref<IStream> data;
        ASSERT_EQ(added->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0,
                                      MAPI_MODIFY | MAPI_CREATE, data.unknown()),
                  S_OK);
        ASSERT_EQ(data->Write("kept", 4, nullptr), S_OK);
        // Only Commit hands the written bytes to the attachment. The attachment itself is not
        // saved separately here; the message's SaveChanges alone is expected to write it.
        ASSERT_EQ(data->Commit(0), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    mailtest::MimeView view;
    ASSERT_TRUE(mailtest::ReadMime(ReadHost(root.host("C:\\Mail\\Main\\Inbox\\b-html.eml")), view));
    ASSERT_EQ(view.parts.size(), 1u);
    EXPECT_EQ(view.parts[0].first, "text/html");
    EXPECT_EQ(view.parts[0].second, "<p>&lt;notice&gt;</p><p>Only HTML</p>");
    std::string body;
    std::vector<std::string> names;
    ASSERT_TRUE(mailtest::ReadBackMessage(
        ReadHost(root.host("C:\\Mail\\Main\\Inbox\\a-infected.eml")), body, names));
    // report.bin is gone and notice.txt is there. The embedded message was not deleted, but it has
    // no file name and is not expected in the list.
    EXPECT_EQ(names, (std::vector<std::string>{"notice.txt"}));
}

TEST_F(Mapi32Test, SpamFolderUnderIpmSubtreeMoveAndMoveBack) {
    Ref<IMAPISession> session;
    Ref<IMsgStore> store;
    OpenDefaultStore(session, store);
    // The subtree is the store's own folder: what is created in it appears beside Inbox, under
    // C:\Mail\Main.
    std::string subtree = Text(store.p, PR_IPM_SUBTREE_ENTRYID);
    Ref<IMAPIFolder> top;
    ULONG type = 0;
    ASSERT_EQ(store->OpenEntry(ULONG(subtree.size()), reinterpret_cast<LPENTRYID>(subtree.data()),
                               nullptr, MAPI_MODIFY, &type, top.unknown()),
              S_OK);
    Ref<IMAPIFolder> spam;
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("SPAM"), nullptr, nullptr, 0,
                                spam.out()),
              S_OK);
    Ref<IMAPIFolder> twice;
    EXPECT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("SPAM"), nullptr, nullptr, 0,
                                twice.out()),
              MAPI_E_COLLISION);
    // `twice` is still empty, as the call before was refused, so it can be filled now. The flag
    // turns the collision into opening the folder that exists.
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("SPAM"), nullptr, nullptr,
                                OPEN_IF_EXISTS, twice.out()),
              S_OK);
    Ref<IMAPIFolder> escape;
    // A folder name becomes a directory name, so one with a separator or a step upwards is refused
    // and nothing is made outside the parent.
    EXPECT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("..\\x"), nullptr, nullptr, 0,
                                escape.out()),
              MAPI_E_INVALID_PARAMETER);

    Ref<IMAPIFolder> inbox;
    OpenInbox(store.p, inbox);
    std::string id = Messages(inbox.p)[0];
    // The list holds pointers only: ENTRYLIST to the SBinary, and that to the bytes of `id`. All
    // three must outlive the call.
    SBinary bin{ULONG(id.size()), reinterpret_cast<LPBYTE>(id.data())};
    ENTRYLIST list{1, &bin};
    ASSERT_EQ(inbox->CopyMessages(&list, nullptr, spam.p, 0, nullptr, MESSAGE_MOVE), S_OK);
    EXPECT_TRUE(fs::exists(root.host("C:\\Mail\\Main\\SPAM\\a-infected.eml")));
    // The side file has to travel with its message, or the read mark and the RTF would be lost by
    // a move.
    EXPECT_TRUE(fs::exists(root.host("C:\\Mail\\Main\\SPAM\\a-infected.eml.props")));
    EXPECT_FALSE(fs::exists(root.host("C:\\Mail\\Main\\Inbox\\a-infected.eml")));
    // The hierarchy shows the new folder; the moved message is found there and moves back.
    Ref<IMAPITable> hierarchy;
    ASSERT_EQ(top->GetHierarchyTable(0, hierarchy.out()), S_OK);
    SPropValue name{};
    name.ulPropTag = PR_DISPLAY_NAME;
    name.Value.lpszA = const_cast<LPSTR>("SPAM");
    SRestriction r{};
    r.rt = RES_PROPERTY;
    r.res.resProperty = {RELOP_EQ, PR_DISPLAY_NAME, &name};
    EXPECT_EQ(hierarchy->FindRow(&r, BOOKMARK_BEGINNING, 0), S_OK);
    // Listed again from the new folder, because the identifier names where the message lies and
    // the old one does not serve after the move.
    std::vector<std::string> moved = Messages(spam.p);
    ASSERT_EQ(moved.size(), 1u);
    SBinary back{ULONG(moved[0].size()), reinterpret_cast<LPBYTE>(moved[0].data())};
    ENTRYLIST again{1, &back};
    // The folder on which the method is called must be the one holding the messages. This message
    // now lies in SPAM, so the inbox refuses it as a source.
    EXPECT_EQ(inbox->CopyMessages(&again, nullptr, spam.p, 0, nullptr, MESSAGE_MOVE),
              MAPI_E_INVALID_PARAMETER); // not a message of the inbox
    ASSERT_EQ(spam->CopyMessages(&again, nullptr, inbox.p, 0, nullptr, MESSAGE_MOVE), S_OK);
    EXPECT_TRUE(fs::exists(root.host("C:\\Mail\\Main\\Inbox\\a-infected.eml")));
    // An entry identifier naming a path outside the store is refused.
    std::string outside = moved[0].substr(0, 37) + "..\\..\\Other\\x.eml";
    Ref<IMessage> none;
    EXPECT_EQ(store->OpenEntry(ULONG(outside.size()), reinterpret_cast<LPENTRYID>(outside.data()),
                               nullptr, 0, &type, none.unknown()),
              MAPI_E_INVALID_ENTRYID);
    // Deleting a message removes its side file too.
    std::string first = Messages(inbox.p)[0];
    SBinary gone{ULONG(first.size()), reinterpret_cast<LPBYTE>(first.data())};
    ENTRYLIST doomed{1, &gone};
    ASSERT_EQ(inbox->DeleteMessages(&doomed, 0, nullptr, 0), S_OK);
    EXPECT_FALSE(fs::exists(root.host("C:\\Mail\\Main\\Inbox\\a-infected.eml")));
    EXPECT_FALSE(fs::exists(root.host("C:\\Mail\\Main\\Inbox\\a-infected.eml.props")));
}

TEST_F(Mapi32Test, NewMessageIsWrittenOnSave) {
    Ref<IMAPISession> session;
    Ref<IMsgStore> store;
    OpenDefaultStore(session, store);
    Ref<IMAPIFolder> inbox;
    OpenInbox(store.p, inbox);
    Ref<IMessage> message;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, message.out()), S_OK);
    SPropValue props[3] = {};
    props[0].ulPropTag = PR_SUBJECT;
    props[0].Value.lpszA = const_cast<LPSTR>("Alert");
    props[1].ulPropTag = PR_BODY;
    props[1].Value.lpszA = const_cast<LPSTR>("Virus found");
    props[2].ulPropTag = PR_SENDER_EMAIL_ADDRESS;
    props[2].Value.lpszA = const_cast<LPSTR>("av@example.org");
    ASSERT_EQ(message->SetProps(3, props, nullptr), S_OK);
    // A message made here is unsent, with neither the read nor the attachment flag. The comparison
    // is exact.
    EXPECT_EQ(Long(message.p, PR_MESSAGE_FLAGS), LONG(MSGFLAG_UNSENT));
    // Until it is saved the new message exists only as an object, so the folder still lists the
    // two from SetUp.
    EXPECT_EQ(Messages(inbox.p).size(), 2u);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    std::vector<std::string> ids = Messages(inbox.p);
    ASSERT_EQ(ids.size(), 3u);
    // Saving gives the message its identifier, and KEEP_OPEN_READWRITE leaves the object usable to
    // ask for it. The new message is expected last in the listing.
    EXPECT_EQ(Text(message.p, PR_ENTRYID), ids[2]);
    Ref<IMessage> back;
    OpenMessage(store.p, ids[2], back);
    EXPECT_EQ(Text(back.p, PR_SUBJECT), "Alert");
    // Bodies come back with CR LF line ends, as the store's text ends with a line break.
    EXPECT_EQ(Text(back.p, PR_BODY), "Virus found\r\n");
    EXPECT_EQ(Text(back.p, PR_SENDER_EMAIL_ADDRESS), "av@example.org");
}

} // namespace

namespace {

// The contents table's columns come from what was read before while the message file and its
// side file stay the same, and from the files again once either changed or the message was saved.
TEST_F(Mapi32Test, ListedColumnsFollowTheMessageFiles) {
    Ref<IMAPISession> session;
    Ref<IMsgStore> store;
    OpenDefaultStore(session, store);
    Ref<IMAPIFolder> inbox;
    OpenInbox(store.p, inbox);
    // Opens a new contents table on each call, so a result shows the folder as it is now. Each
    // message gives its subject, " read" if the flag is set, and a semicolon; at first that is
    // "Quarterly report read;Letter;".
    auto listed = [&] {
        Ref<IMAPITable> contents;
        EXPECT_EQ(inbox->GetContentsTable(0, contents.out()), S_OK);
        SizedSPropTagArray(2, columns) = {2, {PR_SUBJECT, PR_MESSAGE_FLAGS}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(queryAll(contents.p, reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                           nullptr, 0, &rows),
                  S_OK);
        std::string out;
        for (ULONG i = 0; rows && i < rows->cRows; ++i)
            out += std::string(rows->aRow[i].lpProps[0].Value.lpszA) +
                   ((rows->aRow[i].lpProps[1].Value.l & MSGFLAG_READ) ? " read" : "") + ";";
        freeRows(rows);
        return out;
    };
    const std::string first = listed();
    // Nothing changed in between, so whether the columns were kept or read again must make no
    // difference.
    EXPECT_EQ(listed(), first);
    WriteHost("C:\\Mail\\Main\\Inbox\\b-html.eml",
              std::string(kHtmlOnly).replace(std::string(kHtmlOnly).find("Subject: "), 9,
                                             "Subject: Changed "));
    const std::string changed = listed();
    EXPECT_NE(changed.find("Changed "), std::string::npos) << changed;
    // Only the side file is new here and the message file stays as it was, so its appearance alone
    // has to refresh the columns.
    WriteHost("C:\\Mail\\Main\\Inbox\\b-html.eml.props", "@Read=1\r\n");
    EXPECT_NE(listed().find("Changed Letter read;"), std::string::npos) << listed();

    // Saved through its message object: listed as saved.
    const std::vector<std::string> ids = Messages(inbox.p);
    ASSERT_EQ(ids.size(), 2u);
    Ref<IMessage> message;
    OpenMessage(store.p, ids[1], message);
    SPropValue subject{};
    subject.ulPropTag = PR_SUBJECT;
    subject.Value.lpszA = const_cast<char*>("Saved");
    ASSERT_EQ(setOne(message.p, &subject), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // The new subject is listed together with " read": the mark from the side file has survived
    // the save.
    EXPECT_NE(listed().find("Saved read;"), std::string::npos) << listed();
}

// A folder listing reads no side file it did not find; one written after the listing still
// outlives a save of the message opened through that folder. The unread count reads the side
// files there are.
TEST_F(Mapi32Test, ASideFileWrittenAfterTheListingOutlivesASave) {
    Ref<IMAPISession> session;
    Ref<IMsgStore> store;
    OpenDefaultStore(session, store);
    Ref<IMAPIFolder> inbox;
    OpenInbox(store.p, inbox);
    EXPECT_EQ(Long(inbox.p, PR_CONTENT_COUNT), 2);
    // a-infected.eml is marked read by its side file, which leaves one unread message of the two.
    EXPECT_EQ(Long(inbox.p, PR_CONTENT_UNREAD), 1) << "b-html.eml has no side file";
    const std::vector<std::string> ids = Messages(inbox.p);
    ASSERT_EQ(ids.size(), 2u);
    // Written after Messages has listed the folder, which is the order this test is about: the
    // listing saw no side file for b-html.eml.
    WriteHost("C:\\Mail\\Main\\Inbox\\b-html.eml.props", "@Read=1\r\n");
    Ref<IMessage> message;
    ULONG type = 0;
    // Opened through the folder and not with OpenMessage, which goes through the store, because
    // the listing belongs to this folder object.
    ASSERT_EQ(inbox->OpenEntry(ULONG(ids[1].size()),
                               reinterpret_cast<LPENTRYID>(const_cast<char*>(ids[1].data())),
                               nullptr, MAPI_BEST_ACCESS, &type, message.unknown()),
              S_OK);
    SPropValue subject{};
    subject.ulPropTag = PR_SUBJECT;
    subject.Value.lpszA = const_cast<char*>("Saved");
    ASSERT_EQ(setOne(message.p, &subject), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // Compared as a whole: the save may neither drop the file nor add to it, although a property
    // was changed in the meantime.
    EXPECT_EQ(ReadHost(root.host("C:\\Mail\\Main\\Inbox\\b-html.eml.props")), "@Read=1\r\n");
    EXPECT_NE(ReadHost(root.host("C:\\Mail\\Main\\Inbox\\b-html.eml")).find("Subject: Saved"),
              std::string::npos);
    // The count follows the side file written since, on the same folder object that answered 1
    // before.
    EXPECT_EQ(Long(inbox.p, PR_CONTENT_UNREAD), 0);
}

// The folder helpers: a folder by its Windows path in the store of the profile that holds it
// (else in a store of the folder above), the folder of an opened message, and their refusals.
TEST_F(Mapi32Test, FolderByPathAndTheFolderOfAMessage) {
    // Bound here and not in SetUp, since only this test uses them.
    decltype(HrOpenFolderByPath)* byPath = nullptr;
    decltype(HrOpenMessageFolder)* ofMessage = nullptr;
    Bind(byPath, "HrOpenFolderByPath@8");
    Bind(ofMessage, "HrOpenMessageFolder@8");
    Ref<IMAPISession> session;
    Ref<IMsgStore> store;
    OpenDefaultStore(session, store);
    Ref<IMAPIFolder> inbox;
    OpenInbox(store.p, inbox);
    const std::vector<std::string> listed = Messages(inbox.p);
    ASSERT_EQ(listed.size(), 2u);

    Ref<IMAPIFolder> byItsPath;
    // The path ends in a backslash on purpose: it must name the same folder as without one.
    ASSERT_EQ(byPath("C:\\Mail\\Main\\Inbox\\", byItsPath.out()), S_OK);
    EXPECT_EQ(Messages(byItsPath.p), listed) << "the profile's store: the same identifiers";

    Ref<IMessage> message;
    OpenMessage(store.p, listed[0], message);
    Ref<IMAPIFolder> holder;
    ASSERT_EQ(ofMessage(message.p, holder.out()), S_OK);
    // The same identifiers again, so the folder reached from the message belongs to the same store
    // as the one listed above.
    EXPECT_EQ(Messages(holder.p), listed);

    // Outside every profile: the folder above serves as the store.
    fs::create_directories(root.host("C:\\Loose\\Box"));
    WriteHost("C:\\Loose\\Box\\m.eml", kHtmlOnly);
    Ref<IMAPIFolder> loose;
    // No profile's StoreFolder contains this path, so C:\Loose takes the part of the store and Box
    // is a folder in it.
    ASSERT_EQ(byPath("C:\\Loose\\Box", loose.out()), S_OK);
    auto ids = Messages(loose.p);
    ASSERT_EQ(ids.size(), 1u);
    Ref<IMessage> found;
    ULONG type = 0;
    // No store object is at hand for a folder opened by path, so its messages have to open through
    // the folder itself.
    ASSERT_EQ(loose->OpenEntry(ULONG(ids[0].size()),
                               reinterpret_cast<LPENTRYID>(const_cast<char*>(ids[0].data())),
                               nullptr, MAPI_BEST_ACCESS, &type, found.unknown()),
              S_OK);
    EXPECT_EQ(type, MAPI_MESSAGE);

    // Starts as a non-null value so that the check after the call proves the refusal cleared it.
    // It is a plain pointer and not a Ref, because releasing this made-up address would crash.
    IMAPIFolder* none = reinterpret_cast<IMAPIFolder*>(1);
    EXPECT_EQ(byPath(nullptr, &none), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);
    // The path lies inside a profile's store but no such folder exists, which is answered as not
    // found; the folder is not created.
    EXPECT_EQ(byPath("C:\\Mail\\Main\\Missing", &none), MAPI_E_NOT_FOUND);
    EXPECT_EQ(ofMessage(nullptr, &none), MAPI_E_INVALID_OBJECT);
    EXPECT_EQ(none, nullptr);
}

} // namespace
